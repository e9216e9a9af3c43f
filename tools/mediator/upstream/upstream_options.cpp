/*
 * Fills the list of upstreams while the command line is being read, so the order of the options
 * matters. With "--upstream a:1 --upstream-bind X --upstream b:2", a:1 is limited to X and b:2
 * relays every device. The callbacks keep references to the caller's list, which must live until
 * parsing is over.
 */
#include "upstream/upstream_options.h"

#include "options/option_lists.h"
#include "table/frame_table.h"

namespace quorlane::tools {

void addUpstreamOptions(CLI::App& app, std::vector<UpstreamOption>& upstreams, int& maxRelayed) {
    // Both callbacks run as each occurrence is read, in command-line order, so
    // that a --upstream-bind finds the --upstream it follows.
    app.add_option_function<std::string>(
           "--upstream",
           [&upstreams](const std::string& text) {
               // The result is used without a test because the check below runs before this
               // callback and has turned away text that does not parse.
               upstreams.push_back({*parseServerAddress(text), {}});
           },
           "also relay the devices of the mediator at HOST:PORT (repeatable; Linux)")
        ->type_name("HOST:PORT")
        ->check(checkUpstream)
        ->trigger_on_parse()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option_function<std::string>(
           "--upstream-bind",
           [&upstreams](const std::string& text) {
               if (upstreams.empty())
                   throw CLI::ValidationError("--upstream-bind",
                                              "follows the --upstream it limits");
               // Added to the SNs already there, so a repeated --upstream-bind widens the limit.
               for (const std::string& sn : splitList(text))
                   upstreams.back().boundSNs.push_back(sn);
           },
           std::string("relay only these SNs of the --upstream before it, SN[,SN...]: each SN ") +
               kSNRule + ", no comma")
        ->type_name("SN[,SN...]")
        ->check(checkSNList)
        ->trigger_on_parse()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--max-relayed", maxRelayed, "most devices relayed from each upstream")
        ->capture_default_str()
        ->check(CLI::Range(1, static_cast<int>(kMaxDevices)));
}

}  // namespace quorlane::tools
