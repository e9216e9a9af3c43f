// The relay starts this program again for each client it takes, with one of
// these flags (see relay/windows/client_workers.h); an empty group hides them.
#include "options/mediator_options.h"
#include "relay/windows/client_workers.h"

namespace quorlane::tools {

void addPlatformOptions(CLI::App& app, MediatorOptions& options) {
    app.add_flag_callback(
           "--render-worker", [&options] { options.handedOver = serveHandedOverRender; },
           "internal")
        ->group("");
    app.add_flag_callback(
           "--device-worker", [&options] { options.handedOver = serveHandedOverDevice; },
           "internal")
        ->group("");
}

}  // namespace quorlane::tools
