// quorlane-record: records a mediator's frames into an MCAP file as a render
// client, and looks into recordings: --info, --export to PLY, --recover.
#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "convert.h"
#include "extrinsics.h"
#include "fetch_recorder.h"
#include "info_and_export.h"
#include "output_paths.h"
#include "program.h"
#include "quorlane.h"
#include "recording_writer.h"
#include "recovery.h"
#include "render_extension.h"

namespace {

using namespace quorlane::tools;
using quorlane::recording::RecordingError;

// The command line as parsed. An empty string means that the option was not given, which is how
// checkMode and runMode tell the modes apart. The other defaults hold when an option is left out.
struct Options {
    std::string server;
    std::string out;
    std::vector<std::string> bind;
    double seconds = 0;
    std::uint64_t frames = 0;
    double fps = 0;
    bool plain = false;
    std::string exportPath;
    std::string plyDir;
    std::optional<std::string> sn;
    std::uint64_t every = 1;
    std::uint64_t maxFiles = kDefaultExportFiles;
    std::string infoPath;
    std::string recoverPath;
    std::string convertPath;
    std::string format = "quorlane";
    std::string extrinsics;
    LogOptions log;
    int timeoutMs = 3000;
};

// A check returns an empty string to accept the value and a message to refuse it, as CLI11
// expects. The address is parsed again in record, which relies on this check having passed.
std::string checkServer(const std::string& text) {
    return parseServerAddress(text) ? std::string() : "wants HOST:PORT, got " + text;
}

// Declares the options and the checks that concern one value or one pair of options. needs()
// refuses an option whose partner is absent; rules over several options, such as the three modes
// that --out may go with, are left to checkMode. The options write straight into the given object,
// so it must outlive the parse.
void addOptions(CLI::App& app, Options& options) {
    CLI::Option* server =
        app.add_option("--server", options.server, "record from the mediator at HOST:PORT")
            ->check(checkServer);
    app.add_option("--out", options.out,
                   "with --server or --convert: the recording to write, FILE.mcap; with "
                   "--recover: the mended copy (default FILE.recovered.mcap)");
    app.add_option("--bind", options.bind, "with --server: record only these SNs (repeat it)")
        ->needs(server)
        ->check([](const std::string& sn) { return checkDeviceSN(sn); });
    app.add_option("--seconds", options.seconds,
                   "with --server: stop after S seconds (0: when stopped)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--frames", options.frames,
                   "with --server: stop after N frames (0: when stopped)");
    app.add_option("--fps", options.fps,
                   "with --server: fetches per second at most (0: each as soon as a camera has "
                   "a new frame, every frame kept)")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 1000.0));
    addPlainOption(app, options.plain);
    app.add_option("--extrinsics", options.extrinsics,
                   "with --server: the cameras' placements (JSON), kept in the recording")
        ->needs(server)
        ->check([](const std::string& path) {
            std::string error;
            // The file is read here just to judge it, so a bad one is a usage error before
            // recording starts. aboutRecording reads its text again for the metadata.
            return readExtrinsics(path, error) ? std::string() : error;
        });
    app.add_option("--timeout-ms", options.timeoutMs,
                   "with --server: give up a connect or fetch that takes longer (0: wait for ever)")
        ->capture_default_str()
        ->check(CLI::Range(0, 3600000));
    CLI::Option* exportOption =
        app.add_option("--export", options.exportPath, "write the frames of FILE.mcap as PLY files")
            ->check(CLI::ExistingFile);
    app.add_option("--ply", options.plyDir, "with --export: the directory of the PLY files")
        ->needs(exportOption);
    app.add_option("--sn", options.sn, "with --export: only this camera's frames")
        ->needs(exportOption);
    // Zero is refused because exportPly takes a remainder by this number.
    app.add_option("--every", options.every, "with --export: every K-th frame of each camera")
        ->needs(exportOption)
        ->check(CLI::PositiveNumber);
    app.add_option("--max-files", options.maxFiles,
                   "with --export: write at most N PLY files, and fail if more were due")
        ->needs(exportOption)
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--info", options.infoPath,
                   "print the cameras, frames, duration and rate of FILE.mcap")
        ->check(CLI::ExistingFile);
    app.add_option("--recover", options.recoverPath,
                   "mend FILE.mcap cut short or damaged: its whole chunks go into a new file, "
                   "FILE.mcap is left as it is")
        ->check(CLI::ExistingFile);
    app.add_option("--convert", options.convertPath,
                   "write the frames of FILE.mcap into --out in the --format given")
        ->check(CLI::ExistingFile);
    // record compares this text and convert parses it, so the names accepted here must stay those
    // that both understand.
    app.add_option("--format", options.format,
                   "with --server or --convert: what the recording holds: quorlane (our point "
                   "frames), ros2 (PointCloud2 and /tf_static, drawn by robotics viewers) or both")
        ->capture_default_str()
        ->check(CLI::IsMember({"quorlane", "ros2", "both"}));
    addCommonOptions(app, options.log);
}

// One mode exactly, with what it needs.
std::string checkMode(const Options& options) {
    // Each comparison counts as 0 or 1. --server with --info gives 2 and no mode at all gives 0;
    // both are refused. The checks below can then rely on a single mode being set.
    const int modes = !options.server.empty() + !options.exportPath.empty() +
                      !options.infoPath.empty() + !options.recoverPath.empty() +
                      !options.convertPath.empty();
    if (modes != 1) return "give one of --server, --export, --info, --recover and --convert";
    if (!options.server.empty() && options.out.empty()) return "--server needs --out FILE.mcap";
    if (!options.convertPath.empty() && options.out.empty())
        return "--convert needs --out FILE.mcap";
    // --recover may come with --out or without it, since it has a default name of its own. With
    // --info or --export there is no recording to write, so --out is refused.
    if (!options.out.empty() && options.server.empty() && options.recoverPath.empty() &&
        options.convertPath.empty())
        return "--out goes with --server, --recover or --convert";
    // The text is compared with the default, so --format quorlane passes in any mode, as if it had
    // not been given.
    if (options.format != "quorlane" && options.server.empty() && options.convertPath.empty())
        return "--format goes with --server or --convert";
    if (!options.exportPath.empty() && options.plyDir.empty()) return "--export needs --ply DIR";
    return {};
}

// The metadata a new recording starts with: what made it and where the frames came from. The
// extrinsics are added as the file's own text, and the form only when it differs from the default.
quorlane::recording::Metadata aboutRecording(const Options& options) {
    quorlane::recording::Metadata about{"quorlane.recording",
                                        {{"program", "quorlane-record"},
                                         {"version", QUORLANE_TOOLS_VERSION},
                                         {"library_version", kinect_version()},
                                         {"source", options.server},
                                         {"body_param", "not carried by a fetch: written as 0"}}};
    if (!options.extrinsics.empty())
        about.entries["extrinsics"] = quorlane::recording::fileText(options.extrinsics);
    if (options.format != "quorlane") about.entries[quorlane::recording::kFormKey] = options.format;
    return about;
}

// Records until the recorder ends, then reports the totals. Success means that the writer
// finished; frames missed or cameras refused do not change the exit status.
int record(const Options& options) {
    // The output path is checked before the client program starts, so a path that cannot be
    // written is told before anything is fetched.
    if (const std::string failure =
            startClientProgram(checkOutputFile(options.out), options.log, options.timeoutMs);
        !failure.empty()) {
        report("cannot write " + failure);
        return kExitFailure;
    }
    // The values follow the order of the fields in FetchRecorderOptions. seconds and fps are both
    // doubles, so swapping them would still compile.
    FetchRecorderOptions fetch{*parseServerAddress(options.server),
                               options.bind,
                               options.seconds,
                               options.frames,
                               options.fps,
                               options.plain};
    // A RecordingError thrown here, before the try block, is reported by run, and no totals are
    // printed. The recorder keeps references to fetch and writer, so both are declared before it
    // and outlive it.
    quorlane::recording::RecordingWriter writer(options.out, aboutRecording(options));
    FetchRecorder recorder(fetch, writer);
    int status = kExitSuccess;
    // An error while recording is caught here rather than in run, so that the totals below are
    // still reported for what did reach the disk. finish is skipped when run throws.
    try {
        recorder.run();
        writer.finish();
    } catch (const RecordingError& error) {
        report(error.what());
        status = kExitFailure;
    }
    // As an example, 100 frames taken by the writer with 97 of them on disk are reported as 97
    // recorded and 3 lost. Refused cameras are named only when there are some.
    const std::uint64_t refused = recorder.camerasRefused();
    // Recorded: the frames in the file; lost: those fetched that are not;
    // missed: those the cameras sent between two recorded ones that no fetch brought.
    report("recorded " + std::to_string(writer.framesOnDisk()) + " frames into " + options.out +
           " (" + std::to_string(writer.bytesWritten()) + " bytes), " +
           std::to_string(recorder.framesTaken() - writer.framesOnDisk()) + " lost, " +
           std::to_string(recorder.framesMissed()) + " missed" +
           (refused > 0 ? ", " + std::to_string(refused) + " cameras not recorded" : ""));
    return status;
}

// Mends a recording into a new file, saying what was wrong and what was kept.
int recover(const Options& options) {
    // A recording that was complete already is a success too, reported without the name of a
    // mended copy. A RecordingError from the recovery passes to run, which turns it into a
    // failure.
    const std::string& path = options.recoverPath;
    const std::string out =
        options.out.empty() ? quorlane::recording::recoveredPath(path) : options.out;
    const auto recovered = quorlane::recording::recoverRecording(path, out);
    if (recovered.complete) {
        report(path + ": complete already, " + std::to_string(recovered.framesKept) + " frames");
        return kExitSuccess;
    }
    report(path + ": " + recovered.fault);
    report("mended into " + out + ": " + std::to_string(recovered.framesKept) + " frames kept, " +
           std::to_string(recovered.framesSkipped) + " skipped" +
           (recovered.cutShort ? " (and those of the chunk the cut went through)" : "") + "; " +
           path + " is left as it was");
    return kExitSuccess;
}

// The output path is checked first, then the whole conversion runs in one call. Errors while
// reading or writing are thrown to run, so the line with the totals appears only after a finished
// conversion.
int convert(const Options& options) {
    if (const std::string failure = checkOutputFile(options.out); !failure.empty()) {
        report("cannot write " + failure);
        return kExitFailure;
    }
    // parseForm's result is used without a test because --format accepts only the three listed
    // names.
    const Converted converted = convertRecording(options.convertPath, options.out,
                                                 *quorlane::recording::parseForm(options.format));
    report("converted " + std::to_string(converted.frames) + " frames of " + options.convertPath +
           " into " + options.out + " (" + std::to_string(converted.bytes) + " bytes, " +
           options.format + ")");
    return kExitSuccess;
}

// Picks the mode by which path is filled in. checkMode has made sure that there is exactly one, so
// the order of the tests does not matter, and what is left at the end must be --export.
int runMode(const Options& options) {
    if (!options.server.empty()) return record(options);
    if (!options.convertPath.empty()) return convert(options);
    if (!options.infoPath.empty()) {
        printInfo(options.infoPath);
        return kExitSuccess;
    }
    if (!options.recoverPath.empty()) return recover(options);
    // The directory is prepared before the recording is opened, so a bad --ply ends the export
    // before any frame is read.
    if (const std::string failure = prepareOutputDirectory(options.plyDir); !failure.empty()) {
        report("cannot write " + failure);
        return kExitFailure;
    }
    const ExportCount files =
        exportPly(options.exportPath, options.plyDir, options.sn, options.every, options.maxFiles);
    report("wrote " + std::to_string(files.written) + " PLY files into " + options.plyDir);
    // Reaching the cap with nothing left over is a success. With 12000 frames due and a cap of
    // 10000, the files written stay, 2000 are reported as not exported and the status is failure,
    // so that a script notices the incomplete export.
    if (files.beyondCap == 0) return kExitSuccess;
    report("stopped at --max-files " + std::to_string(options.maxFiles) + ": " +
           std::to_string(files.beyondCap) +
           " more frames not exported (pick fewer with --sn or --every, or raise --max-files)");
    return kExitFailure;
}

// Parses, checks the combination of options, then runs the mode. A status from parseCommandLine
// ends the program at once, before checkMode could complain that no mode was given.
int run(int argc, char** argv) {
    Options options;
    CLI::App app{
        "quorlane-record: records a mediator's frames into an MCAP file, and shows,\n"
        "exports and mends recordings. Status goes to standard error.\n"
        "Exit status: 0 success, 1 failure, 2 usage error."};
    app.name("quorlane-record");
    addOptions(app, options);
    if (const std::optional<int> status = parseCommandLine(app, argc, argv)) return *status;
    // Written straight to standard error with a hint at --help, and ended with the usage status,
    // so a wrong combination of options can be told from a mode that failed.
    if (const std::string error = checkMode(options); !error.empty()) {
        std::cerr << "quorlane-record: " << error << "\nRun with --help for more information.\n";
        return kExitUsage;
    }
    try {
        return runMode(options);
    } catch (const RecordingError& error) {
        report(error.what());
        return kExitFailure;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // run is handed over rather than called here, so exceptions it does not catch surface inside
    // runReportingErrors.
    return quorlane::tools::runReportingErrors("quorlane-record", run, argc, argv);
}
