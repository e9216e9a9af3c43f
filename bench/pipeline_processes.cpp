// The host programs of the build as child processes, and what they report:
// their CPU from /proc, the mediator's port and trouble lines from its
// standard error, and the rates in their summary files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "pipeline_harness.h"

// Spawns programs, samples their CPU and memory through /proc and turns their text output into
// numbers. startProgram hands out bare pids, which Children or MediatorProgram then keep, end and
// reap. measureWindow brackets a sleep with readings of running totals, so that the differences
// leave out whatever happened during warm-up. A summary file is ready to read once Children::end
// has waited for the program that writes it, while the mediator's standard error is drained by a
// thread for as long as the mediator runs.
extern char** environ;

namespace quorlane::bench {
namespace {

// Fields of /proc/<pid>/stat behind the command name, from field 3 (state)
// on; empty when the process is gone.
std::vector<std::string> statFields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces or a ')', so the split starts behind the last one.
    // That shifts the numbering: fields[1] is the parent's pid, fields[11] and fields[12] are user
    // and system ticks, and fields[13] and fields[14] are the same for children already waited
    // for.
    const std::size_t close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream words(text.substr(close + 2));
    for (std::string word; words >> word;) fields.push_back(word);
    return fields;
}

double ticksToSeconds(double ticks) { return ticks / static_cast<double>(sysconf(_SC_CLK_TCK)); }

}  // namespace

// Adds up the process, the children it has reaped and its direct children still running. A child
// that is reaped moves from the /proc walk into its parent's waited-for ticks, so its time is not
// lost between two readings. The result is 0 once the process is gone, so read it before the pid
// is reaped.
double cpuSeconds(pid_t pid) {
    const std::vector<std::string> own = statFields(pid);
    if (own.size() < 15) return 0;
    double ticks =
        std::stod(own[11]) + std::stod(own[12]) + std::stod(own[13]) + std::stod(own[14]);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::vector<std::string> fields = statFields(static_cast<pid_t>(std::stol(name)));
        // A process can end between the directory listing and this read, which leaves no fields.
        if (fields.size() < 13 || std::stol(fields[1]) != pid) continue;
        ticks += std::stod(fields[11]) + std::stod(fields[12]);
    }
    return ticksToSeconds(ticks);
}

namespace {

// The kernel reports kB, so a line "Pss: 20480 kB" gives 20. The colon in the prefix keeps out
// longer names such as Pss_Anon. An unreadable file counts as 0.
double pssOfOneMB(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        if (line.rfind("Pss:", 0) == 0) return std::stod(line.substr(4)) / 1024.0;
    }
    return 0;
}

}  // namespace

// Pss splits each shared page among the processes that map it, so parent and children can be added
// without counting a page twice.
double pssMiB(pid_t pid) {
    double megabytes = pssOfOneMB(pid);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto child = static_cast<pid_t>(std::stol(name));
        const std::vector<std::string> fields = statFields(child);
        if (fields.size() >= 2 && std::stol(fields[1]) == pid) megabytes += pssOfOneMB(child);
    }
    return megabytes;
}

double cpuSecondsOf(const std::vector<pid_t>& pids) {
    double seconds = 0;
    for (const pid_t pid : pids) seconds += cpuSeconds(pid);
    return seconds;
}

// A role that cannot connect exits without counting itself, so the 10 s deadline is what turns
// that into an exception instead of an endless wait.
void waitForConnections(const std::atomic<int>& connected, int expected, const char* failure) {
    const std::int64_t deadline = nowNs() + 10 * std::int64_t{1000000000};
    while (connected.load() < expected) {
        if (nowNs() > deadline) throw std::runtime_error(failure);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::int64_t Window::sentInAll() const {
    return std::accumulate(sent.begin(), sent.end(), std::int64_t{0});
}

// The array behind sent needs at least run.devices counters. Rates are divided by the time that
// really passed, as the sleep can overrun: 2.1 CPU seconds over 10.5 s give 0.2.
Window measureWindow(const Run& run, pid_t server, const std::vector<pid_t>& receivers,
                     std::atomic<bool>& measuring, const std::atomic<std::int64_t>* sent) {
    std::vector<std::int64_t> sentBefore(static_cast<std::size_t>(run.devices));
    for (int d = 0; d < run.devices; ++d) sentBefore[d] = sent[d].load();
    const double cpuBefore = cpuSeconds(server);
    const double receiversBefore = cpuSecondsOf(receivers);
    const std::int64_t start = nowNs();
    measuring.store(true);
    sleepSeconds(run.seconds);
    // Frames sent late in the window are still on their way: they are
    // counted as sent, and a receiver that lags shows as frames missing.
    measuring.store(false);
    Window window{};
    window.seconds = static_cast<double>(nowNs() - start) * 1e-9;
    window.serverCpuPerSecond = (cpuSeconds(server) - cpuBefore) / window.seconds;
    window.receiversCpuPerSecond = (cpuSecondsOf(receivers) - receiversBefore) / window.seconds;
    window.serverPssMiB = pssMiB(server);
    window.sent.resize(sentBefore.size());
    for (int d = 0; d < run.devices; ++d) window.sent[d] = sent[d].load() - sentBefore[d];
    return window;
}

// The first argument is used as a path, without a search of PATH. A negative stderrFd sends the
// program's standard error to /dev/null.
pid_t startProgram(const std::vector<std::string>& args, int stderrFd) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stderrFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and need not set errno.
    if (error != 0)
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
    return pid;
}

// Everyone is told to stop before anyone is waited for, so the children wind down side by side.
// Clearing the list makes a second call do nothing.
void Children::end() {
    if (mPids.empty()) return;
    if (mStopFlag != nullptr) {
        mStopFlag->store(true);
    } else {
        for (pid_t pid : mPids) kill(pid, SIGTERM);
    }
    for (pid_t pid : mPids) waitpid(pid, nullptr, 0);
    mPids.clear();
}

MediatorProgram::MediatorProgram(int holdMs) {
    int fds[2];
    // Close-on-exec keeps both ends out of programs spawned later; the copy that dup2 makes for
    // the mediator is not marked and survives its exec.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // No cap on clients: the shedding run has 80 from one address.
    std::vector<std::string> args{QUORLANE_MEDIATOR_PROGRAM,
                                  "--port",
                                  "0",
                                  "--log",
                                  "/dev/null",
                                  "--status-interval",
                                  "3600",
                                  "--max-per-address",
                                  "0",
                                  "--max-renders",
                                  "1000"};
    if (holdMs >= 0) args.insert(args.end(), {"--hold-ms", std::to_string(holdMs)});
    mPid = startProgram(args, fds[1]);
    // While this process held a write end, readLine would never see the end of the stream, and a
    // mediator that died early would hang the loop below.
    close(fds[1]);
    mErr = fdopen(fds[0], "r");
    const std::string listening = "listening on port ";
    std::string line;
    while (mPort == 0 && readLine(line)) {
        const std::size_t at = line.find(listening);
        if (at != std::string::npos) mPort = std::stoi(line.substr(at + listening.size()));
    }
    if (mPort == 0) {
        stop();
        throw std::runtime_error("quorlane-mediator did not report its port");
    }
    // The thread starts after the port loop is done, so mErr has one reader at a time. It must
    // keep reading, since a full pipe would block the mediator in its next write.
    mReader = std::thread([this] {
        std::string rest;
        while (readLine(rest)) {
            const std::lock_guard<std::mutex> lock(mLinesMutex);
            mLines.push_back(rest);
        }
    });
}

// Picks lines by keyword from those read so far, under the lock because the reader thread may be
// adding more. Lines up to the one with the port are not among them.
std::vector<std::string> MediatorProgram::trouble() {
    const std::lock_guard<std::mutex> lock(mLinesMutex);
    std::vector<std::string> found;
    for (const std::string& line : mLines) {
        if (line.find("dropped") != std::string::npos || line.find("fail") != std::string::npos ||
            line.find("did not") != std::string::npos || line.find("error") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// The order matters: the mediator's exit ends the stream, which ends the reader thread, and only
// then may mErr be closed. When the constructor fails there is no thread to join yet.
void MediatorProgram::stop() {
    if (mPid <= 0) return;
    kill(mPid, SIGTERM);
    waitpid(mPid, nullptr, 0);
    mPid = -1;
    if (mReader.joinable()) mReader.join();
    std::fclose(mErr);
}

// Blocks until a line or the end of the stream. A line longer than 511 characters comes back in
// pieces.
bool MediatorProgram::readLine(std::string& line) {
    char buffer[512];
    if (std::fgets(buffer, sizeof buffer, mErr) == nullptr) return false;
    line.assign(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return true;
}
void printTrouble(std::ostream& out, const std::vector<std::string>& trouble) {
    for (const std::string& line : trouble) out << "  mediator said: " << line << "\n";
}

namespace {

// The number after "key=" in a summary line, or 0.
double summaryField(const std::string& line, const std::string& key) {
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        if (word.rfind(key + "=", 0) == 0) return std::stod(word.substr(key.size() + 1));
    }
    return 0;
}

std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Frames are summed over the "sn=" lines, while seconds and fetches come from the line starting
// with secondsLine. Four "sn=" lines of 300 frames and a total of 10 seconds give 120 frames/s. A
// missing file or summary throws, so a program that ended early does not pass as a rate of 0.
SummaryRates readSummary(const std::string& path, const std::string& secondsLine) {
    double frames = 0, fetches = 0, seconds = 0;
    for (const std::string& line : fileLines(path)) {
        if (line.rfind("sn=", 0) == 0) frames += summaryField(line, "frames");
        if (line.rfind(secondsLine, 0) == 0) {
            seconds = summaryField(line, "seconds");
            fetches = summaryField(line, "fetches");
        }
    }
    if (seconds <= 0) throw std::runtime_error(path + " holds no summary");
    return {frames / seconds, fetches / seconds};
}

// The file names render0, render1 and so on are what callers pass to readSummary later, so dir has
// to outlive the programs.
void startRenderPrograms(const Run& run, int count, int port, const TempDir& dir,
                         Children& renders) {
    const std::string server = "127.0.0.1:" + std::to_string(port);
    for (int r = 0; r < count; ++r) {
        renders.add(startProgram(
            {QUORLANE_RENDER_PROGRAM, "--server", server, "--fps", std::to_string(run.renderFps),
             "--plain", "--log", "/dev/null", "--summary", dir.file("render" + std::to_string(r))},
            -1));
    }
}

}  // namespace quorlane::bench
