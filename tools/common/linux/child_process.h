// Child processes that end with the process that forked them, and memory
// that a process shares with the children it forks afterwards.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace quorlane::tools {

// fork() for a child that is sent deathSignal when its parent ends, even
// when the parent is killed. A child whose parent ended before the signal
// was set up exits with 0 at once, since it would never get the signal.
// Buffered stdio output is flushed first, so that nothing is written twice.
// Returns as fork() does: 0 in the child, the child's pid in the parent, -1
// when no process could be made.
pid_t forkChild(int deathSignal);

// size bytes of zero-filled memory shared with the children forked after
// this; its pages are taken as they are first touched. nullptr when none can
// be mapped.
void* mapSharedMemory(std::size_t size);
// Gives memory from mapSharedMemory back; nullptr is passed over.
void unmapSharedMemory(void* memory, std::size_t size);

}  // namespace quorlane::tools
