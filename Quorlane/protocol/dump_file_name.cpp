/*
 * Joins a name and its extension, replacing the end of an overlong name with a hash, so equal
 * inputs give equal file names.
 */
#include "dump_file_name.h"

#include <cstdint>

namespace quorlane::dump_file_name {
namespace {

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string hexDigits(std::uint64_t value) {
    std::string digits(16, '0');
    for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit, value >>= 4) {
        *digit = "0123456789abcdef"[value & 0xF];
    }
    return digits;
}

}  // namespace

std::string fitting(const std::string& name, const std::string& extension) {
    if (name.size() + extension.size() <= kMaxLength) return name + extension;
    // The hash tells apart long names that share their start.
    const std::string tail = "_" + hexDigits(fnv1a(name + extension)) + extension;
    // With ".txt" the tail takes 1 + 16 + 4 = 21 bytes, so 234 bytes of the name remain and the
    // result is exactly 255.
    return name.substr(0, kMaxLength - tail.size()) + tail;
}

}  // namespace quorlane::dump_file_name
