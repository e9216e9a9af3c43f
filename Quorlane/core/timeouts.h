// The process-wide deadlines of kinect_set_timeouts, read by every receive,
// send, connect and accept when it starts.
#pragma once

#include <cstdint>

namespace quorlane::timeouts {

// Milliseconds; a negative value is taken as 0, which waits for ever.
void set(std::int32_t receiveMs, std::int32_t sendMs);
std::int32_t receiveMs();
std::int32_t sendMs();

}  // namespace quorlane::timeouts
