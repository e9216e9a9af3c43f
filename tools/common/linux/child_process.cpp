/*
 * Wraps fork and anonymous mmap so that children are signalled when their parent ends and can
 * share memory with it.
 */
#include "child_process.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

namespace quorlane::tools {

pid_t forkChild(int deathSignal) {
    // Read before the fork: afterwards getppid in the child may already name the process that
    // adopted it.
    const pid_t parent = getpid();
    (void)std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        (void)prctl(PR_SET_PDEATHSIG, deathSignal);
        // A parent that ended before prctl has handed the child on already.
        if (getppid() != parent) _exit(0);
    }
    return pid;
}

void* mapSharedMemory(std::size_t size) {
    void* const memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null.
    return memory == MAP_FAILED ? nullptr : memory;
}

void unmapSharedMemory(void* memory, std::size_t size) {
    if (memory != nullptr) (void)munmap(memory, size);
}

}  // namespace quorlane::tools
