#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "program.h"
#include "render_clients.h"
#include "render_session.h"

namespace quorlane::tools {
namespace {

// In a client's process: every descriptor but the standard ones and the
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

// A client's process: its commands until it leaves or a stop is asked for.
void serveClient(KinectSocketHandle socket, FrameTable& table) {
    RenderSession session(socket, table);
    std::vector<SocketWait> waits{{socket}};
    while (!stopRequested()) {
        if (waitForSockets(waits, 200) < 0) break;
        if (waits[0].ready && !session.serveCommand()) break;
    }
}

}  // namespace

void* mapTableMemory(std::size_t size) {
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("cannot map memory for the frame table");
    return memory;
}

void unmapTableMemory(void* memory, std::size_t size) {
    if (memory != nullptr) (void)munmap(memory, size);
}

struct RenderClients::State {
    FrameTable& table;
    std::vector<pid_t> pids;
};

RenderClients::RenderClients(FrameTable& table) : mState(new State{table, {}}) {}

RenderClients::~RenderClients() { stopAll(); }

bool RenderClients::add(KinectSocketHandle socket) {
    const int fd = static_cast<int>(socket);
    const pid_t parent = getpid();
    (void)std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = fork();
    if (pid == 0) {
        // The process ends with the mediator, even when the mediator is killed.
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() == parent) {
            keepOnly(fd);
            serveClient(socket, mState->table);
        }
        (void)close(fd);
        _exit(0);
    }
    (void)close(fd);
    if (pid < 0) return false;
    mState->pids.push_back(pid);
    return true;
}

void RenderClients::addWaits(std::vector<SocketWait>&) const {}

void RenderClients::serveReady(const std::vector<SocketWait>&) {}

void RenderClients::reap() {
    for (;;) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid <= 0) break;
        std::vector<pid_t>& pids = mState->pids;
        pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
    }
}

std::size_t RenderClients::count() const { return mState->pids.size(); }

void RenderClients::stopAll() {
    for (pid_t pid : mState->pids) (void)kill(pid, SIGTERM);
    for (pid_t pid : mState->pids) (void)waitpid(pid, nullptr, 0);
    mState->pids.clear();
}

}  // namespace quorlane::tools
