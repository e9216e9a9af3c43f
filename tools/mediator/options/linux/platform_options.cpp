// Linux forks the relay's processes, so no option starts one.
#include "options/mediator_options.h"

namespace quorlane::tools {

void addPlatformOptions(CLI::App& /*app*/, MediatorOptions& /*options*/) {}

}  // namespace quorlane::tools
