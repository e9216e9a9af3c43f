// The processes of --replay --all on Linux: forked, one per camera.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "child_process.h"
#include "command_line.h"
#include "replay_processes.h"

namespace quorlane::tools {

int replayInProcesses(const ReplayOptions& options, const std::vector<std::string>& sns) {
    std::vector<pid_t> children;
    for (const std::string& sn : sns) {
        const pid_t pid = forkChild(SIGTERM);
        // The child must not return into the loop, where it would fork for the remaining cameras.
        // _exit also skips the exit handlers and buffers inherited from the parent.
        if (pid == 0) {
            const int status = replayCamera(options, sn);
            std::cerr.flush();
            _exit(status);
        }
        if (pid > 0)
            children.push_back(pid);
        else
            std::cerr << "quorlane-device: cannot start a process for " << printableSN(sn.c_str())
                      << std::endl;
    }
    // A failed fork spoils the result even if the rest succeed: 3 cameras with 2 children start at
    // kExitFailure.
    int worst = children.size() == sns.size() ? kExitSuccess : kExitFailure;
    bool stopping = false;
    while (!children.empty()) {
        // SIGTERM goes out once; the loop then goes on collecting the children until none is left.
        if (stopRequested() && !stopping) {
            for (const pid_t pid : children) (void)kill(pid, SIGTERM);
            stopping = true;
        }
        int status = 0;
        // WNOHANG keeps the loop turning, so a stop request is noticed within about 20 ms.
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        children.erase(std::remove(children.begin(), children.end(), ended), children.end());
        // A child ended by a signal has no exit status and counts as failed.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) worst = kExitFailure;
    }
    return worst;
}

}  // namespace quorlane::tools
