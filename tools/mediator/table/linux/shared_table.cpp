// The frame table's memory on Linux: an anonymous shared mapping that forked
// processes inherit, whose pages madvise gives back, and a futex on the
// publish word.
#include "table/shared_table.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <stdexcept>

#include "child_process.h"

namespace quorlane::tools {

void* mapTableMemory(std::size_t size) {
    void* const memory = mapSharedMemory(size);
    if (memory == nullptr) throw std::runtime_error("cannot map memory for the frame table");
    return memory;
}

void unmapTableMemory(void* memory, std::size_t size) { unmapSharedMemory(memory, size); }

bool sharedPagesReleasable() { return true; }

// Punches the pages out of the shared memory, for every process.
bool releaseSharedPages(void* pages, std::size_t size) {
    return madvise(pages, size, MADV_REMOVE) == 0;
}

// Not FUTEX_PRIVATE: the waiters are other processes sharing the word.
void wakeWordWaiters(std::atomic<std::uint32_t>& word) {
    (void)syscall(SYS_futex, &word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

// Returns at once when the word is no longer seen, which closes the race
// with a bump between the caller's check and the sleep.
void waitWhileUnchanged(std::atomic<std::uint32_t>& word, std::uint32_t seen, int ms) {
    const timespec timeout{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    (void)syscall(SYS_futex, &word, FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

}  // namespace quorlane::tools
