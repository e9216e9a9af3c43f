// Both sides of a render client's handover: the main process's RenderWorkers
// and the worker's serveHandedOverRender.
#include "render_workers_windows.h"

#include <io.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frame_table.h"
#include "library_log.h"
#include "mediator_log.h"
#include "own_path_windows.h"
#include "program.h"
#include "relay.h"
#include "render_session.h"
#include "shared_table_windows.h"
#include "socket_wait.h"

namespace quorlane::tools {
namespace {

// How long workers have to end by themselves on a stop before they are
// terminated.
constexpr DWORD kStopGraceMs = 500;
// How long a terminated worker is waited for.
constexpr DWORD kTerminateWaitMs = 5000;

// What the main process writes to a worker's standard input.
struct Handover {
    WSAPROTOCOL_INFOW socket;
    std::int32_t timeoutMs;
    std::int32_t holdMs;
    wchar_t mapping[64];  // the frame table's mapping, zero-terminated
};

bool writeAll(HANDLE pipe, const void* data, DWORD size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(pipe, bytes, size, &written, nullptr) || written == 0) return false;
        bytes += written;
        size -= written;
    }
    return true;
}

bool readAll(HANDLE pipe, void* data, DWORD size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        DWORD read = 0;
        if (!ReadFile(pipe, bytes, size, &read, nullptr) || read == 0) return false;
        bytes += read;
        size -= read;
    }
    return true;
}

// An inheritable copy of the handle under a C stream, so that a worker
// writes where this process writes; null when there is no stream (--quiet)
// or it has no handle.
HANDLE inheritableHandleOf(FILE* stream) {
    if (stream == nullptr) return nullptr;
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    if (handle == -1 || handle == -2) return nullptr;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(handle), GetCurrentProcess(),
                         &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

// Starts this program, suspended, with the standard handles as the only
// handles it inherits: the sockets of other clients stay out of it. Below
// the main process's priority, which receives the devices' frames: when CPU
// is short, render clients slow down first.
bool startSuspended(HANDLE input, HANDLE output, HANDLE error, PROCESS_INFORMATION* started) {
    std::vector<HANDLE> inherited{input};
    if (output != nullptr) inherited.push_back(output);
    if (error != nullptr) inherited.push_back(error);
    SIZE_T size = 0;
    (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> buffer(size);
    auto* const attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return false;
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = input;
    info.StartupInfo.hStdOutput = output;
    info.StartupInfo.hStdError = error;
    info.lpAttributeList = attributes;
    std::wstring commandLine = L"\"" + ownProgramPath() + L"\" --render-worker";
    const bool ok = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                              inherited.data(), inherited.size() * sizeof(HANDLE),
                                              nullptr, nullptr) &&
                    CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                   CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                                       BELOW_NORMAL_PRIORITY_CLASS,
                                   nullptr, nullptr, &info.StartupInfo, started);
    DeleteProcThreadAttributeList(attributes);
    return ok;
}

// Starts a worker in job, running, its standard input a pipe whose write end
// *toWorker is this process's; false, with nothing left over, when it cannot.
bool launchWorker(HANDLE job, HANDLE* toWorker, PROCESS_INFORMATION* started) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE fromMain = nullptr;
    if (!CreatePipe(&fromMain, toWorker, &inheritable, 0)) return false;
    (void)SetHandleInformation(*toWorker, HANDLE_FLAG_INHERIT, 0);
    // The worker's library lines go to its standard output, the stream that
    // receives this process's.
    const HANDLE output = inheritableHandleOf(libraryLogStream());
    const HANDLE error = inheritableHandleOf(stderr);
    bool ok = startSuspended(fromMain, output, error, started);
    for (const HANDLE handle : {fromMain, output, error})
        if (handle != nullptr) (void)CloseHandle(handle);
    if (!ok) {
        (void)CloseHandle(*toWorker);
        return false;
    }
    // In the job before it runs, so that it never outlives this process.
    ok = AssignProcessToJobObject(job, started->hProcess) &&
         ResumeThread(started->hThread) != static_cast<DWORD>(-1);
    (void)CloseHandle(started->hThread);
    if (!ok) {
        (void)TerminateProcess(started->hProcess, 1);
        (void)CloseHandle(started->hProcess);
        (void)CloseHandle(*toWorker);
    }
    return ok;
}

// The worker's body once it holds the client's socket.
int serveClient(KinectSocketHandle socket, const Handover& handover, MediatorLog& log) {
    void* const memory = mapNamedTable(handover.mapping);
    {
        FrameTable table = FrameTable::attachedTo(memory);
        std::uint32_t ip = 0;
        std::uint16_t port = 0;
        (void)peerIPv4(socket, &ip, &port);
        RenderSession session(socket, table, [&log, ip](LogKind kind, const std::string& line) {
            log.report(kind, ip, line);
        });
        session.holdFetches(handover.holdMs);
        session.serveUntilGone();
    }
    log.summarize();
    unmapNamedTable(memory);
    return 0;
}

}  // namespace

RenderWorkers::~RenderWorkers() {
    (void)stopAll();
    if (mJob != nullptr) (void)CloseHandle(mJob);
}

bool RenderWorkers::prepare() {
    mJob = CreateJobObjectW(nullptr, nullptr);
    if (mJob == nullptr) return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    return SetInformationJobObject(mJob, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) != 0;
}

bool RenderWorkers::start(ConnectionId id, KinectSocketHandle socket, int timeoutMs, int holdMs) {
    HANDLE toWorker = nullptr;
    PROCESS_INFORMATION started{};
    if (!launchWorker(mJob, &toWorker, &started)) {
        closeSocket(socket);
        return false;
    }
    Handover handover{};
    handover.timeoutMs = timeoutMs;
    handover.holdMs = holdMs;
    (void)tableMappingName().copy(handover.mapping, std::size(handover.mapping) - 1);
    bool handed = WSADuplicateSocketW(static_cast<SOCKET>(socket), started.dwProcessId,
                                      &handover.socket) == 0;
    closeSocket(socket);
    handed = handed && writeAll(toWorker, &handover, sizeof handover);
    (void)CloseHandle(toWorker);
    if (!handed) {
        (void)TerminateProcess(started.hProcess, 1);
        (void)CloseHandle(started.hProcess);
        return false;
    }
    mWorkers.push_back({id, started.hProcess});
    return true;
}

std::vector<ConnectionId> RenderWorkers::reap() {
    std::vector<ConnectionId> ended;
    for (auto worker = mWorkers.begin(); worker != mWorkers.end();) {
        if (WaitForSingleObject(worker->process, 0) != WAIT_OBJECT_0) {
            ++worker;
            continue;
        }
        (void)CloseHandle(worker->process);
        ended.push_back(worker->id);
        worker = mWorkers.erase(worker);
    }
    return ended;
}

std::vector<ConnectionId> RenderWorkers::stopAll() {
    std::vector<ConnectionId> ended;
    const ULONGLONG graceEnds = GetTickCount64() + kStopGraceMs;
    for (const Worker& worker : mWorkers) {
        const ULONGLONG now = GetTickCount64();
        const DWORD grace = now < graceEnds ? static_cast<DWORD>(graceEnds - now) : 0;
        if (WaitForSingleObject(worker.process, grace) != WAIT_OBJECT_0) {
            (void)TerminateProcess(worker.process, 1);
            (void)WaitForSingleObject(worker.process, kTerminateWaitMs);
        }
        (void)CloseHandle(worker.process);
        ended.push_back(worker.id);
    }
    mWorkers.clear();
    return ended;
}

int serveHandedOverRender(MediatorLog& log) {
    Handover handover{};
    if (!readAll(GetStdHandle(STD_INPUT_HANDLE), &handover, sizeof handover)) {
        log.report("render worker: no client was handed over");
        return 1;
    }
    handover.mapping[std::size(handover.mapping) - 1] = L'\0';
    // The library's mediator calls first check its connection object for a
    // pending error, so the worker needs one of its own: a listener on a
    // loopback port of its own, idle and never accepted.
    KinectSocketHandle unused = KINECT_INVALID_SOCKET;
    const std::int32_t result = kinect_init_mediator_at("127.0.0.1", &unused, 0);
    int status = 1;
    if (result != KINECT_OK) {
        log.report("render worker: cannot start the library: " + describeResult(result));
    } else {
        (void)kinect_set_timeouts(handover.timeoutMs, handover.timeoutMs);
        const SOCKET client = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                         &handover.socket, 0, WSA_FLAG_OVERLAPPED);
        if (client == INVALID_SOCKET) {
            log.report("render worker: cannot take over the client's socket");
        } else {
            const auto socket = static_cast<KinectSocketHandle>(client);
            status = serveClient(socket, handover, log);
            closeSocket(socket);
        }
    }
    (void)kinect_disconnect();
    return status;
}

}  // namespace quorlane::tools
