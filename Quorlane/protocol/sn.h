// The device SN as the protocol carries it: 12 bytes, padded with zeros.
#pragma once

#include <cstdint>
#include <string>

namespace quorlane {

// The 12 SN bytes as text: up to the first zero byte, at most 12 characters.
std::string snText(const char* sn);
// An SN text read as an unsigned decimal number, as stream extraction reads it.
std::uint64_t snKey(const char* sn);

}  // namespace quorlane
