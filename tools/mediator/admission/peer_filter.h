// Peer addresses and the --allow list: IPv4 ranges in CIDR notation that a
// peer's address must fall into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::tools {

// An IPv4 address (host byte order) and port, as getpeername reports it.
struct PeerAddress {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;

    std::string host() const;  // "a.b.c.d"
    std::string text() const;  // "a.b.c.d:port"
};

// "a.b.c.d" with each part a decimal number of 0..255; nothing otherwise.
std::optional<std::uint32_t> parseIPv4(const std::string& text);

class PeerFilter {
public:
    // "CIDR[,CIDR...]", each "a.b.c.d/n" (n of 0..32) or "a.b.c.d" (a single
    // address). Host bits under the prefix are ignored. Nothing, with the
    // reason in *error, when an element is malformed.
    static std::optional<PeerFilter> parse(const std::string& list, std::string* error);

    // An empty filter allows every address.
    bool allows(std::uint32_t ip) const;
    bool empty() const { return mRanges.empty(); }

private:
    struct Range {
        std::uint32_t network;
        std::uint32_t mask;
    };
    std::vector<Range> mRanges;
};

}  // namespace quorlane::tools
