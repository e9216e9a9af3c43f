// The frame table's memory, shared with the clients' processes, and what the
// table does with it that each platform does its own way: giving the pages
// of a frame buffer back to the system, and waking and waiting on a word
// that other processes bump.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorlane::tools {

// Zero-filled memory that processes started later share with this one.
// Throws std::runtime_error when it cannot be mapped.
void* mapTableMemory(std::size_t size);
void unmapTableMemory(void* memory, std::size_t size);  // null: nothing to do

// Whether this platform can give a shared frame buffer's pages back while
// the mapping lives; where it cannot, the table never tries.
bool sharedPagesReleasable();
// Gives the pages back, for every process that maps them; false when it
// could not.
bool releaseSharedPages(void* pages, std::size_t size);

// Wakes the processes that wait in waitWhileUnchanged on word.
void wakeWordWaiters(std::atomic<std::uint32_t>& word);
// Returns once word is no longer seen, or after ms.
void waitWhileUnchanged(std::atomic<std::uint32_t>& word, std::uint32_t seen, int ms);

}  // namespace quorlane::tools
