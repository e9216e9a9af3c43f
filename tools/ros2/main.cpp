// quorlane-ros2: Quorlane cameras on ROS 2's DDS bus and ROS 2 point clouds
// into Quorlane. "publish" puts a mediator's cameras on DDS as ROS 2 topics;
// "ingest" uploads a ROS 2 topic to a mediator as a device.
#include <CLI/CLI.hpp>
#include <string>

#include "command_line.h"
#include "dds_bus.h"
#include "extrinsics.h"
#include "ingest.h"
#include "library_log.h"
#include "program.h"
#include "publish.h"
#include "quorlane.h"
#include "render_extension.h"
#include "ros2_options.h"

namespace {

using namespace quorlane::tools;
using namespace quorlane::tools::ros2;

// A ROS 2 topic name as ROS 2 takes it: absolute, its names of letters,
// digits and underscores, none empty or starting with a digit.
std::string checkTopic(const std::string& topic) {
    // CLI11 takes a returned text as the error to show and an empty one as acceptance.
    constexpr const char* rule = "a topic is /name[/name...], names of letters, digits and _";
    // Refuses the empty string and a lone "/", so the loop starts with at least one character
    // after the slash.
    if (topic.size() < 2 || topic.front() != '/') return rule;
    std::size_t nameStart = 1;
    for (std::size_t i = 1; i <= topic.size(); ++i) {
        // One step past the end reads as '/', so the last name is checked like the others. For
        // "/a/" nameStart becomes 3 at the second slash, and the step at i = 3 finds an empty name
        // and refuses it.
        const char c = i < topic.size() ? topic[i] : '/';
        const bool digit = c >= '0' && c <= '9';
        const bool word = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (c == '/') {
            if (i == nameStart) return rule;
            nameStart = i + 1;
        } else if (!word || (digit && i == nameStart)) {
            // A digit is refused only as a name's first character: "/2d" fails at i = 1, "/cam2"
            // passes.
            return rule;
        }
    }
    return {};
}

// CLI11 keeps references to bus and timeoutMs and writes them while parsing, so both must outlive
// the parse. Their values at this point become the defaults shown in the help.
void addBusOptions(CLI::App& app, BusChoice& bus, int& timeoutMs) {
    app.add_option("--domain", bus.domain,
                   "DDS domain id (Cyclone's network configuration comes from CYCLONEDDS_URI)")
        ->capture_default_str()
        ->check(CLI::Range(0, 232));
    app.add_flag("--reliable", bus.reliable,
                 "reliable point clouds instead of best effort (keep last 1 either way)");
    // The upper bound is one hour in milliseconds.
    app.add_option("--timeout-ms", timeoutMs,
                   "give up a connect, fetch or upload that takes longer (0: wait for ever)")
        ->capture_default_str()
        ->check(CLI::Range(0, 3600000));
}

void addPublish(CLI::App& app, PublishOptions& options) {
    CLI::App* publish = app.add_subcommand(
        "publish", "publish a mediator's cameras as ROS 2 topics /quorlane/<name>/points");
    addServerOption(*publish, options.server);
    // Each SN given is checked on its own; without the option the list stays empty, which means
    // every camera.
    publish
        ->add_option("--bind", options.bind,
                     std::string("publish only these SNs (") + kSNRule + ")")
        ->check([](const std::string& sn) { return checkDeviceSN(sn); });
    // The lower bound keeps the rate above zero; 0.1 is one fetch every ten seconds.
    publish->add_option("--fps", options.fps, "fetches per second")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 1000.0));
    publish->add_option("--extrinsics", options.extrinsicsPath,
                        "JSON file of a 4x4 row-major matrix per SN: published on /tf_static as "
                        "transforms from the world frame to each camera");
    addPlainOption(*publish, options.plain);
    publish->add_option("--world-frame", options.worldFrame, "the frame_id of the world")
        ->capture_default_str()
        ->check([](const std::string& frame) {
            return frame.empty() ? std::string("the world frame needs a name") : std::string();
        });
}

void addIngest(CLI::App& app, IngestOptions& options) {
    CLI::App* ingest = app.add_subcommand(
        "ingest", "upload a ROS 2 PointCloud2 topic to a mediator as the frames of a device");
    addServerOption(*ingest, options.server);
    // Required only when ingest is the chosen subcommand, so publish runs without a topic or an
    // SN.
    ingest->add_option("--topic", options.topic, "the ROS 2 topic, as /some/points")
        ->required()
        ->check(checkTopic);
    ingest->add_option("--sn", options.sn, std::string("the device's SN: ") + kSNRule)
        ->required()
        ->check([](const std::string& sn) { return checkDeviceSN(sn); });
    ingest->add_flag("--raw", options.raw, "upload frames uncompressed instead of LZ4");
}

// Everything that can fail without the network, that is the command line, the extrinsics and the
// log, is settled before the DDS domain is joined. The mediator is first contacted inside
// runPublish or runIngest.
int run(int argc, char** argv) {
    CLI::App app{
        "quorlane-ros2: a mediator's cameras as ROS 2 point-cloud topics on DDS (publish), or a\n"
        "ROS 2 point-cloud topic as a mediator's device (ingest).\n"
        "Status goes to standard error, the library's log lines to standard output.\n"
        "Exit status: 0 success, 1 failure, 2 usage error."};
    app.name("quorlane-ros2");
    // Exactly one subcommand, so after a successful parse anything other than publish is ingest.
    app.require_subcommand(1);
    // Lets the common options also stand after the subcommand, as in "publish --domain 5".
    // Subcommands inherit this when they are created, so it has to come before addPublish and
    // addIngest.
    app.fallthrough();
    LogOptions log;
    BusChoice bus;
    int timeoutMs = 3000;
    PublishOptions publish;
    IngestOptions ingest;
    addCommonOptions(app, log);
    addBusOptions(app, bus, timeoutMs);
    addPublish(app, publish);
    addIngest(app, ingest);
    // A status here means the program ends now, before anything is opened.
    if (const std::optional<int> status = parseCommandLine(app, argc, argv)) return *status;

    std::string error;
    const std::optional<Extrinsics> extrinsics = readExtrinsics(publish.extrinsicsPath, error);
    if (!extrinsics) {
        report("cannot read the extrinsics: " + error);
        return kExitFailure;
    }
    // Not startClientProgram: shutting down every socket on a stop would cut
    // DDS's sockets under Cyclone's threads. A library call blocked on a
    // stalled mediator ends at its deadline instead.
    if (const std::string failure = routeLibraryLog(log); !failure.empty()) {
        report("cannot write " + failure);
        return kExitFailure;
    }
    startProgram();
    // One value serves both timeouts and must be set before either direction connects. With 0 a
    // blocked call has no deadline, so a stop waits for the call to return.
    kinect_set_timeouts(timeoutMs, timeoutMs);
    // Owned here and lent by reference; it outlives the publisher or ingester, which is gone
    // before run returns.
    const std::unique_ptr<DdsBus> dds = DdsBus::open(bus.domain, error);
    if (!dds) {
        report("cannot join DDS domain " + std::to_string(bus.domain) + ": " + error);
        return kExitFailure;
    }
    if (app.got_subcommand("publish")) return runPublish(publish, bus, *dds, *extrinsics);
    return runIngest(ingest, bus, *dds);
}

}  // namespace

int main(int argc, char** argv) {
    return quorlane::tools::runReportingErrors("quorlane-ros2", run, argc, argv);
}
