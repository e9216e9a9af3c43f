// The part of the platform layer that is the same on every platform: name
// resolution and reading a socket's local port.
#include "native_socket.h"

namespace quorlane::platform {
namespace {

// The result is getaddrinfo's own code, 0 or an EAI_ value, not an errno.
int resolve(const char* host, const char* service, const addrinfo& hints, addrinfo** out) {
    int result = ::getaddrinfo(host, service, &hints, out);
    // getaddrinfo does not promise what out holds after a failure; with null there, freeAddresses
    // on it does nothing.
    if (result != 0) *out = nullptr;
    return result;
}

}  // namespace

int resolveClient(const char* host, const char* service, addrinfo** out) {
    addrinfo hints{};
    // One list may mix IPv4 and IPv6 entries, which nextAddress steps through.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return resolve(host, service, hints, out);
}

int resolveServer(const char* host, const char* service, addrinfo** out) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return resolve(host, service, hints, out);
}

void freeAddresses(addrinfo* list) {
    if (list != nullptr) ::freeaddrinfo(list);
}

const addrinfo* nextAddress(const addrinfo* address) { return address->ai_next; }

std::uint16_t localPort(SocketHandle socket) {
    // Large enough for either family; ss_family then tells which layout to read.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    // The port is stored high byte first: bytes 0x1F 0x90 become 8080.
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    return 0;
}

}  // namespace quorlane::platform
