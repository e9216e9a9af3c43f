/*
 * Holds the schema text and the small conversions that recordings need: camera SNs to and from
 * hex, a file's text, and the clock as nanoseconds. The functions share no state.
 */
#include "recording_format.h"

#include <chrono>
#include <fstream>
#include <iterator>

namespace quorlane::recording {

const char* const kSchemaText =
    "A point frame, little-endian, unaligned:\n"
    "  uint32 headNum; uint8 programOwn[4];\n"
    "  headNum points;\n"
    "  uint32 bodyNum; float32 bodyParam;\n"
    "  bodyNum points;\n"
    "a point is int16 x, y, z (millimetres; x right, y up, z forward) and uint8 colour[3].\n"
    "Bytes after the last point are carried unread.\n";

std::string snHex(const std::string& sn) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const char byte : sn) {
        // Made unsigned first, since a negative char would index before kDigits. The byte 0xAF
        // becomes "af".
        const auto value = static_cast<unsigned char>(byte);
        text += kDigits[value >> 4];
        text += kDigits[value & 15];
    }
    return text;
}

bool snFromHex(const std::string& text, std::string& sn) {
    constexpr std::size_t kSnBytes = 12;
    if (text.size() != 2 * kSnBytes) return false;
    const auto digit = [](char c) {
        // Accepts lower case only, which is what snHex writes.
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        // For "af" this is 10 * 16 + 15 = 175.
        bytes += static_cast<char>(high * 16 + low);
    }
    // Assigned only once all digits have passed, so a failed call leaves the caller's sn
    // unchanged.
    sn = bytes;
    return true;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream that did not open yields no characters, hence the empty text.
    return {std::istreambuf_iterator<char>(in), {}};
}

std::uint64_t logTimeNow() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace quorlane::recording
