/*
 * Registers the shared options on a CLI11 app, parses the arguments and starts a client program.
 * The two add functions bind options to the caller's variables, which app.parse fills, so those
 * must outlive the parse. Failures travel as values: an exit status, or text that is empty on
 * success.
 */
#include "command_line.h"

#include <iostream>

#include "program.h"
#include "quorlane.h"

namespace quorlane::tools {

void addCommonOptions(CLI::App& app, LogOptions& log) {
    app.add_option("--log", log.path, "append the library's log lines to FILE instead");
    // excludes() looks --log up by name, so that option must already be registered.
    app.add_flag("--quiet", log.quiet, "drop the library's log lines")->excludes("--log");
    app.set_version_flag("--version", std::string(app.get_name()) + " " + QUORLANE_TOOLS_VERSION +
                                          ", library " + kinect_version());
}

void addServerOption(CLI::App& app, std::string& server) {
    app.add_option("--server", server,
                   "the mediator, HOST:PORT: an IPv4 address or a host name, and a port")
        ->required()
        ->check([](const std::string& text) {
            // CLI11 takes an empty string as acceptance and other text as the error message.
            return parseServerAddress(text) ? std::string()
                                            : "wants HOST:PORT, got " + printableText(text);
        });
}

std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::Success& done) {
        // CLI11 throws for --help and --version too. Success derives from ParseError, so it must
        // be caught first.
        return app.exit(done);
    } catch (const CLI::ParseError& error) {
        std::cerr << app.get_name() << ": " << printableText(error.what()) << "\n"
                  << "Run with --help for more information." << std::endl;
        return kExitUsage;
    }
}

std::string startClientProgram(const std::string& outputFailure, const LogOptions& log,
                               int timeoutMs) {
    if (!outputFailure.empty()) return outputFailure;
    if (std::string failure = routeLibraryLog(log); !failure.empty()) return failure;
    startProgram();
    endBlockedCallsOnStop();
    kinect_set_timeouts(timeoutMs, timeoutMs);
    return {};
}

}  // namespace quorlane::tools
