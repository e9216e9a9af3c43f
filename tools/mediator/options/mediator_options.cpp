// The mediator's command line: every option, and the lists it reads.
#include "options/mediator_options.h"

#include "command_line.h"
#include "options/option_lists.h"
#include "program.h"
#include "table/frame_table.h"

namespace quorlane::tools {
namespace {

// An option check answers with an empty string to accept and with the error text to refuse. The
// parsed filter is dropped here; applyLists() parses the text again.
std::string checkAllowList(const std::string& text) {
    std::string error;
    return PeerFilter::parse(text, &error) ? std::string() : error;
}

}  // namespace

// The options are bound by reference, so options and lists must outlive the parsing of app.
// Defaults come from the initial values in MediatorOptions, and capture_default_str() shows those
// in --help.
void addMediatorOptions(CLI::App& app, MediatorOptions& options, OptionLists& lists) {
    app.add_option("--port", options.port, "TCP port to listen on, 0 for one the system picks")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    app.add_option("--listen", options.listenAddress,
                   "listen on this local IPv4 address only (default: every one)");
    addCommonOptions(app, options.log);
    // The range runs from 1 ms to one hour; zero is refused.
    app.add_option("--timeout-ms", options.timeoutMs,
                   "deadline on each whole frame, command and reply, in milliseconds")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600000));
    app.add_option("--hello-timeout-ms", options.helloTimeoutMs,
                   "deadline on a new connection's whole hello, in milliseconds")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600000));
    app.add_option("--device-silence-ms", options.deviceSilenceMs,
                   "drop a device that sends no frame for this many milliseconds after its "
                   "hello or its last frame")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600000));
    // Zero is refused, as it would make a status line due on every turn of the main loop.
    app.add_option("--status-interval", options.statusSeconds, "seconds between status lines")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    // Kept as text in lists and converted by applyLists() once parsing is over.
    app.add_option("--allow", lists.allow,
                   "take clients only from these IPv4 ranges, CIDR[,CIDR...]")
        ->check(checkAllowList);
    app.add_option("--allow-sn", lists.allowSN,
                   std::string("take only devices with these SNs, SN[,SN...]: each SN ") + kSNRule +
                       ", no comma")
        ->check(checkSNList);
    app.add_option("--max-per-address", options.rules.maxPerAddress,
                   "most clients from one IPv4 address, 0 for no cap")
        ->capture_default_str()
        ->check(CLI::Range(0, 100000));
    // Unlike --max-per-address, the help gives 0 no special meaning here.
    app.add_option("--max-renders", options.rules.maxRenders, "most render clients at once")
        ->capture_default_str()
        ->check(CLI::Range(0, 100000));
    app.add_option("--acceptors", options.acceptors,
                   "processes that accept new connections (Linux; ignored on Windows)")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    app.add_option("--hold-ms", options.holdMs,
                   "hold a fetch until a device it carries has a frame the client was not "
                   "sent, for at most this many milliseconds; 0 answers at once")
        ->capture_default_str()
        ->check(CLI::Range(0, 60000));
    // Also receives one of the admission rules, maxRelayed, beside the upstreams themselves.
    addUpstreamOptions(app, options.upstreams, options.rules.maxRelayed);
    addRecordOptions(app, options.record);
    addPlatformOptions(app, options);
}

void applyLists(MediatorOptions& options, const OptionLists& lists) {
    std::string error;
    // Dereferenced without a test, because checkAllowList() has already accepted the same text.
    // Without --allow the filter stays empty, which admits every address.
    if (!lists.allow.empty()) options.allowed = *PeerFilter::parse(lists.allow, &error);
    // "A,B" appends two entries, each brought to the fixed length first, since rawSN() reads
    // exactly KINECT_SN_LENGTH bytes.
    if (!lists.allowSN.empty())
        for (const std::string& sn : splitList(lists.allowSN))
            options.rules.allowedSNs.push_back(rawSN(PaddedSN(sn).bytes));
}

}  // namespace quorlane::tools
