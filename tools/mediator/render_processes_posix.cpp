#include "render_processes.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace quorlane::tools {
namespace {

// In the new process: every descriptor but the standard ones and the
// client's goes, so that closing a device or another client in the main
// process really ends that connection.
void keepOnly(int socket) {
    const auto fd = static_cast<unsigned>(socket);
    if (close_range(3, fd - 1, 0) == 0 && close_range(fd + 1, ~0U, 0) == 0) return;
    const long most = sysconf(_SC_OPEN_MAX);
    for (int other = 3; other < (most > 0 ? most : 1024); ++other) {
        if (other != socket) (void)close(other);
    }
}

}  // namespace

void* mapSharedMemory(std::size_t size) {
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void unmapSharedMemory(void* memory, std::size_t size) {
    if (memory != nullptr) (void)munmap(memory, size);
}

bool RenderProcesses::start(KinectSocketHandle socket, const std::function<void()>& serve) {
    const int fd = static_cast<int>(socket);
    const pid_t parent = getpid();
    (void)std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = fork();
    if (pid == 0) {
        // The process ends with the mediator, even when the mediator is killed.
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() == parent) {
            keepOnly(fd);
            serve();
        }
        (void)close(fd);
        _exit(0);
    }
    (void)close(fd);
    if (pid < 0) return false;
    mPids.push_back(pid);
    return true;
}

int RenderProcesses::reap() {
    int ended = 0;
    for (;;) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid <= 0) break;
        mPids.erase(std::remove(mPids.begin(), mPids.end(), pid), mPids.end());
        ++ended;
    }
    return ended;
}

void RenderProcesses::stopAll() {
    for (pid_t pid : mPids) (void)kill(pid, SIGTERM);
    for (pid_t pid : mPids) (void)waitpid(pid, nullptr, 0);
    mPids.clear();
}

}  // namespace quorlane::tools
