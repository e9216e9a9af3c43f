/*
 * Holds the two process-wide timeouts as separate atomics, so threads set and read them without a
 * lock; a reader may meet one new and one old value.
 */
#include "timeouts.h"

#include <algorithm>
#include <atomic>

namespace quorlane::timeouts {
namespace {

std::atomic<std::int32_t> gReceiveMs{0};
std::atomic<std::int32_t> gSendMs{0};

}  // namespace

void set(std::int32_t receiveMs, std::int32_t sendMs) {
    gReceiveMs.store(std::max(receiveMs, 0), std::memory_order_relaxed);
    gSendMs.store(std::max(sendMs, 0), std::memory_order_relaxed);
}

std::int32_t receiveMs() { return gReceiveMs.load(std::memory_order_relaxed); }

std::int32_t sendMs() { return gSendMs.load(std::memory_order_relaxed); }

}  // namespace quorlane::timeouts
