#include "dump_file_name.h"

#include <cstdint>
#include <cstdio>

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
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return digits;
}

}  // namespace

std::string fitting(const std::string& name, const std::string& extension) {
    if (name.size() + extension.size() <= kMaxLength) return name + extension;
    // The hash tells apart long names that share their start.
    const std::string tail = "_" + hexDigits(fnv1a(name + extension)) + extension;
    return name.substr(0, kMaxLength - tail.size()) + tail;
}

}  // namespace quorlane::dump_file_name
