// Windows takes no --upstream (the option is refused as a usage error), so
// there is never a link to start, serve or stop.
#include "upstream/upstream_links.h"

namespace quorlane::tools {

struct UpstreamLinks::State {};

UpstreamLinks::UpstreamLinks(const RelayParts& /*parts*/) : mState(std::make_unique<State>()) {}
UpstreamLinks::~UpstreamLinks() = default;
bool UpstreamLinks::start() { return true; }
void UpstreamLinks::serve() {}
std::vector<std::string> UpstreamLinks::statusLines() { return {}; }
void UpstreamLinks::stopAll() {}

}  // namespace quorlane::tools
