/*
 * Builds the ROS and DDS names of a camera from its SN, and reads the SN back from the camera
 * name. cameraName and snFromCameraName share keptAsIs, so both directions agree on which bytes
 * need an escape.
 */
#include "ros_names.h"

#include <cstddef>

#include "quorlane.h"

namespace quorlane::tools::ros {
namespace {

constexpr const char* kPrefix = "sn_";
constexpr const char* kHexDigits = "0123456789abcdef";

bool keptAsIs(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9');
}

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

// Removes zeros at the end only; one inside the SN stays and is written as _00.
std::string withoutPadding(const std::string& sn) {
    std::size_t end = sn.size();
    while (end > 0 && sn[end - 1] == '\0') --end;
    return sn.substr(0, end);
}

}  // namespace

std::string cameraName(const std::string& sn) {
    std::string name = kPrefix;
    for (const char c : withoutPadding(sn)) {
        // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7f too.
        const auto byte = static_cast<unsigned char>(c);
        if (keptAsIs(byte)) {
            name += c;
        } else {
            name += '_';
            name += kHexDigits[byte >> 4];
            name += kHexDigits[byte & 0x0f];
        }
    }
    return name;
}

std::optional<std::string> snFromCameraName(const std::string& name) {
    const std::string prefix = kPrefix;
    if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string sn;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (keptAsIs(byte)) {
            sn += name[i];
            continue;
        }
        // Both digits must exist: "sn_a_2" ends too early and is refused.
        if (name[i] != '_' || i + 2 >= name.size()) return std::nullopt;
        const int high = hexValue(name[i + 1]);
        const int low = hexValue(name[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        const auto value = static_cast<unsigned char>(high * 16 + low);
        // Without this, "sn_a" and "sn__61" would both give the SN "a".
        if (keptAsIs(value)) return std::nullopt;
        sn += static_cast<char>(value);
        i += 2;
    }
    // An SN ending in an escaped zero is refused too, as cameraName drops such zeros and would
    // give another name.
    if (sn.size() > KINECT_SN_LENGTH || withoutPadding(sn) != sn) return std::nullopt;
    return sn;
}

std::string pointsTopic(const std::string& sn) { return "/quorlane/" + cameraName(sn) + "/points"; }

std::string ddsTopic(const std::string& rosTopic) { return "rt" + rosTopic; }

}  // namespace quorlane::tools::ros
