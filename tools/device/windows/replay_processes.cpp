// The processes of --replay --all on Windows, which has no fork: the program
// starts itself again per camera, with the camera's SN in hex
// (--replay-sn-hex, hidden from --help), in a job object that ends them with
// this process however it ends.
#include <windows.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "command_line.h"
#include "own_path.h"
#include "recording_format.h"
#include "replay_processes.h"

namespace quorlane::tools {

namespace {

std::wstring widened(const std::string& text) {
    if (text.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    (void)MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                              size);
    return wide;
}

std::wstring quoted(const std::string& text) { return L" \"" + widened(text) + L"\""; }

// The command line of one camera's process: the replay's options, the
// camera, and the log's route.
std::wstring commandFor(const ReplayOptions& options, const std::string& sn) {
    std::wstring line = L"\"" + ownProgramPath() + L"\" --server" +
                        quoted(addressText(options.server)) + L" --replay" + quoted(options.path) +
                        L" --replay-sn-hex " + widened(recording::snHex(sn)) + L" --speed " +
                        widened(std::to_string(options.speed));
    if (options.loop) line += L" --loop";
    if (options.raw) line += L" --raw";
    if (options.log.quiet) line += L" --quiet";
    if (!options.log.path.empty()) line += L" --log" + quoted(options.log.path);
    return line;
}

HANDLE startProcess(const ReplayOptions& options, const std::string& sn, HANDLE job) {
    std::wstring line = commandFor(options, sn);
    // The standard handles only: this process has opened nothing else yet.
    STARTUPINFOW info{};
    info.cb = sizeof info;
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    info.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    info.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &info, &started))
        return nullptr;
    if (!AssignProcessToJobObject(job, started.hProcess) ||
        ResumeThread(started.hThread) == static_cast<DWORD>(-1)) {
        (void)TerminateProcess(started.hProcess, 1);
        (void)CloseHandle(started.hThread);
        (void)CloseHandle(started.hProcess);
        return nullptr;
    }
    (void)CloseHandle(started.hThread);
    return started.hProcess;
}

HANDLE makeJob() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return job;
    (void)CloseHandle(job);
    return nullptr;
}

}  // namespace

int replayInProcesses(const ReplayOptions& options, const std::vector<std::string>& sns) {
    HANDLE job = makeJob();
    if (job == nullptr) {
        std::cerr << "quorlane-device: cannot make the job object of the replay's processes"
                  << std::endl;
        return kExitFailure;
    }
    std::vector<HANDLE> children;
    for (const std::string& sn : sns) {
        if (HANDLE child = startProcess(options, sn, job))
            children.push_back(child);
        else
            std::cerr << "quorlane-device: cannot start a process for " << printableSN(sn.c_str())
                      << std::endl;
    }
    int worst = children.size() == sns.size() ? kExitSuccess : kExitFailure;
    // A console's Ctrl+C reaches the children too; they get half a second.
    auto giveUpAt = std::chrono::steady_clock::time_point::max();
    while (!children.empty() && std::chrono::steady_clock::now() < giveUpAt) {
        if (stopRequested() && giveUpAt == std::chrono::steady_clock::time_point::max())
            giveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        for (auto child = children.begin(); child != children.end();) {
            DWORD status = 0;
            if (WaitForSingleObject(*child, 0) != WAIT_OBJECT_0 ||
                !GetExitCodeProcess(*child, &status)) {
                ++child;
                continue;
            }
            if (status != 0) worst = kExitFailure;
            (void)CloseHandle(*child);
            child = children.erase(child);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (HANDLE child : children) (void)CloseHandle(child);
    (void)CloseHandle(job);  // ends the children still running
    return worst;
}

}  // namespace quorlane::tools
