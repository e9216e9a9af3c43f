// The process helper: children that end with their parent, and memory that a
// parent shares with its children.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "child_process.h"

namespace quorlane::tools {
namespace {

// A hang guard: a child that outlives its parent this long never ends.
constexpr auto kGuard = std::chrono::seconds(10);

// True once every writer of fd has closed it, false after kGuard.
bool closedByAllWriters(int fd) {
    const auto giveUpAt = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            giveUpAt - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        char byte;
        const ssize_t got = read(fd, &byte, 1);
        if (got == 0) return true;
        if (got < 0 && errno != EINTR) return false;
    }
}

struct DeathCase {
    const char* name;
    int deathSignal;
    bool childIgnoresTerm;
};

// A parent forks its child through the helper and is killed once the child
// runs; the child, which only waits, must end with it. The child holds the
// write end of a pipe, so its end shows as the pipe's end.
TEST(ForkChild, ChildEndsWhenItsParentIsKilled) {
    const DeathCase cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGKILL, to a child that ignores SIGTERM", SIGKILL, true},
    };
    for (const DeathCase& c : cases) {
        SCOPED_TRACE(c.name);
        int alive[2], pids[2];
        ASSERT_EQ(pipe(alive), 0);
        ASSERT_EQ(pipe(pids), 0);
        const pid_t parent = fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            const pid_t child = forkChild(c.deathSignal);
            if (child < 0) _exit(1);  // the test reads no pid and fails
            if (child == 0) {
                if (c.childIgnoresTerm) (void)signal(SIGTERM, SIG_IGN);
                const pid_t self = getpid();
                (void)!write(pids[1], &self, sizeof self);
            }
            for (;;) pause();
        }
        (void)close(alive[1]);
        (void)close(pids[1]);
        pid_t child = -1;
        ASSERT_EQ(read(pids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        (void)kill(parent, SIGKILL);
        (void)waitpid(parent, nullptr, 0);
        const bool ended = closedByAllWriters(alive[0]);
        if (!ended) (void)kill(child, SIGKILL);
        EXPECT_TRUE(ended) << "the child outlived its parent";
        (void)close(alive[0]);
        (void)close(pids[0]);
    }
}

TEST(SharedMemory, IsZeroFilledAndWhatAChildWritesTheParentReads) {
    constexpr std::size_t kSize = 3 * 4096;
    auto* const memory = static_cast<std::uint8_t*>(mapSharedMemory(kSize));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory[0], 0u);
    EXPECT_EQ(memory[kSize - 1], 0u);
    const pid_t child = forkChild(SIGKILL);
    ASSERT_GE(child, 0);
    if (child == 0) {
        memory[kSize - 1] = 0x5A;
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(memory[kSize - 1], 0x5A);
    unmapSharedMemory(memory, kSize);
}

}  // namespace
}  // namespace quorlane::tools
