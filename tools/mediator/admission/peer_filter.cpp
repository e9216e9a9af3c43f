/*
 * Parses the allow list into pairs of network and mask, and tests addresses against them. Parsing
 * is all or nothing: one malformed element rejects the whole list, so a typing error cannot
 * quietly narrow or widen it.
 */
#include "admission/peer_filter.h"

#include <charconv>

namespace quorlane::tools {
namespace {

// A decimal number of at most three digits and no more than most.
std::optional<unsigned> parseSmallNumber(const std::string& text, unsigned most) {
    // Three digits at most keep from_chars from overflowing, and signs and spaces are refused.
    // Leading zeros stay decimal: "010" is 10.
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > most) return std::nullopt;
    return value;
}

// Keeps empty parts, so "1.2..4" and a trailing comma fail in parseSmallNumber instead of being
// skipped. An empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

std::string PeerAddress::host() const {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
           std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

std::string PeerAddress::text() const { return host() + ":" + std::to_string(port); }

std::optional<std::uint32_t> parseIPv4(const std::string& text) {
    const std::vector<std::string> parts = split(text, '.');
    if (parts.size() != 4) return std::nullopt;
    std::uint32_t address = 0;
    for (const std::string& part : parts) {
        const std::optional<unsigned> value = parseSmallNumber(part, 255);
        if (!value) return std::nullopt;
        address = address << 8 | *value;
    }
    return address;
}

std::optional<PeerFilter> PeerFilter::parse(const std::string& list, std::string* error) {
    PeerFilter filter;
    for (const std::string& element : split(list, ',')) {
        const std::size_t slash = element.find('/');
        const std::optional<std::uint32_t> address = parseIPv4(element.substr(0, slash));
        const std::optional<unsigned> bits =
            slash == std::string::npos ? 32U : parseSmallNumber(element.substr(slash + 1), 32);
        if (!address || !bits) {
            *error = "\"" + element + "\" is not an IPv4 address or CIDR range (a.b.c.d/n)";
            return std::nullopt;
        }
        // Shifting 32 bits by 32 is undefined, so /0 gets its mask of 0 separately; /24 gives
        // 0xFFFFFF00.
        const std::uint32_t mask = *bits == 0 ? 0 : ~std::uint32_t{0} << (32 - *bits);
        filter.mRanges.push_back({*address & mask, mask});
    }
    return filter;
}

bool PeerFilter::allows(std::uint32_t ip) const {
    if (mRanges.empty()) return true;
    for (const Range& range : mRanges)
        if ((ip & range.mask) == range.network) return true;
    return false;
}

}  // namespace quorlane::tools
