/*
 * Bounds the SN field's text, then parses it into a number.
 */
#include "sn.h"

#include <sstream>

#include "wire.h"

namespace quorlane {

std::string snText(const char* sn) {
    std::size_t length = 0;
    while (length < wire::kSnLength && sn[length] != '\0') ++length;
    return std::string(sn, length);
}

// "0042Z" gives 42; text with no leading number gives 0.
std::uint64_t snKey(const char* sn) {
    std::istringstream stream(snText(sn));
    std::uint64_t key = 0;
    if (!(stream >> key)) key = 0;
    return key;
}

}  // namespace quorlane
