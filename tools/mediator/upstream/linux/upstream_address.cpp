/*
 * Compares the ports first, then resolves both hosts to IPv4 addresses and looks for one in
 * common, or, when the listener covers every address, for one that this machine can bind.
 */
#include "upstream/linux/upstream_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorlane::tools {
namespace {

// The IPv4 addresses of a host name or numeric address, in network order.
std::vector<std::uint32_t> resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::uint32_t> addresses;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        sockaddr_in address{};
        std::memcpy(&address, a->ai_addr, sizeof address);
        addresses.push_back(address.sin_addr.s_addr);
    }
    freeaddrinfo(found);
    return addresses;
}

// An address of this machine is one a socket can be bound to (0.0.0.0 and
// every loopback address included).
bool isLocal(std::uint32_t address) {
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    // The port is left 0, so the kernel picks a free one and a port already in use cannot fail the
    // probe.
    const bool bound = bind(probe, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    (void)close(probe);
    return bound;
}

}  // namespace

bool isOwnAddress(const ServerAddress& upstream, const std::string& listenAddress, int listenPort) {
    if (upstream.port != listenPort) return false;
    std::vector<std::uint32_t> listening = resolve(listenAddress);
    const bool everyAddress = listenAddress.empty() || listening == std::vector<std::uint32_t>{0};
    for (const std::uint32_t address : resolve(upstream.host)) {
        if (everyAddress
                ? isLocal(address)
                : std::find(listening.begin(), listening.end(), address) != listening.end())
            return true;
    }
    return false;
}

}  // namespace quorlane::tools
