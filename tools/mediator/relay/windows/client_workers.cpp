// Both sides of a client's handover: the main process's ClientWorkers and
// the worker's serveHandedOverRender or serveHandedOverDevice.
#include "relay/windows/client_workers.h"

#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library_log.h"
#include "log/mediator_log.h"
#include "own_path.h"
#include "program.h"
#include "relay/relay.h"
#include "session/device_session.h"
#include "session/render_session.h"
#include "socket_wait.h"
#include "table/frame_table.h"
#include "table/windows/shared_table.h"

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
    std::int32_t silenceMs;
    std::int64_t admittedAtNs;  // steady clock, the same in every process
    std::int32_t entry;
    std::uint8_t dataType;
    char sn[KINECT_SN_LENGTH];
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

// Starts this program in a worker's mode, suspended, with the standard
// handles as the only handles it inherits: the sockets of other clients stay
// out of it. A render worker runs below the priority of the device workers,
// which receive the frames: when CPU is short, render clients slow down
// first.
bool startSuspended(bool device, HANDLE input, HANDLE output, HANDLE error,
                    PROCESS_INFORMATION* started) {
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
    std::wstring commandLine =
        L"\"" + ownProgramPath() + (device ? L"\" --device-worker" : L"\" --render-worker");
    const DWORD priority = device ? 0 : BELOW_NORMAL_PRIORITY_CLASS;
    const bool ok = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                              inherited.data(), inherited.size() * sizeof(HANDLE),
                                              nullptr, nullptr) &&
                    CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                   CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | priority,
                                   nullptr, nullptr, &info.StartupInfo, started);
    DeleteProcThreadAttributeList(attributes);
    return ok;
}

// Starts a worker in job, running, its standard input a pipe whose write end
// *toWorker is this process's; false, with nothing left over, when it cannot.
bool launchWorker(HANDLE job, bool device, HANDLE* toWorker, PROCESS_INFORMATION* started) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE fromMain = nullptr;
    if (!CreatePipe(&fromMain, toWorker, &inheritable, 0)) return false;
    (void)SetHandleInformation(*toWorker, HANDLE_FLAG_INHERIT, 0);
    // The worker's library lines go to its standard output, the stream that
    // receives this process's.
    const HANDLE output = inheritableHandleOf(libraryLogStream());
    const HANDLE error = inheritableHandleOf(stderr);
    bool ok = startSuspended(device, fromMain, output, error, started);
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

using PeerLog = std::function<void(LogKind, const std::string&)>;

PeerLog peerLog(MediatorLog& log, KinectSocketHandle socket) {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    (void)peerIPv4(socket, &ip, &port);
    return [&log, ip](LogKind kind, const std::string& line) { log.report(kind, ip, line); };
}

void answerRenderClient(KinectSocketHandle socket, const Handover& handover, FrameTable& table,
                        MediatorLog& log) {
    RenderSession session(socket, table, peerLog(log, socket),
                          renderOptionsAsked(handover.dataType, rawSN(handover.sn)));
    session.holdFetches(handover.holdMs);
    session.serveUntilGone();
}

void receiveDevice(KinectSocketHandle socket, const Handover& handover, FrameTable& table,
                   MediatorLog& log) {
    // Not zero-filled: its pages take memory only once a frame lands in them.
    const std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[KINECT_FRAME_CAPACITY]);
    DeviceSession session(socket, handover.entry, rawSN(handover.sn), handover.dataType, table,
                          scratch.get(), peerLog(log, socket));
    const auto admittedAt = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(handover.admittedAtNs)));
    session.serveUntilGone(handover.silenceMs, admittedAt);
}

using ClientBody = void (*)(KinectSocketHandle, const Handover&, FrameTable&, MediatorLog&);

// The worker's body once it holds the client's socket.
int serveClient(KinectSocketHandle socket, const Handover& handover, ClientBody body,
                MediatorLog& log) {
    void* const memory = mapNamedTable(handover.mapping);
    {
        FrameTable table = FrameTable::attachedTo(memory);
        body(socket, handover, table, log);
    }
    log.summarize();
    unmapNamedTable(memory);
    return 0;
}

// A worker's whole life: the handover, a connection object of its own for
// the library's calls, the client's socket, then body.
int serveHandedOver(const char* what, ClientBody body, MediatorLog& log) {
    const std::string worker = std::string(what) + " worker: ";
    Handover handover{};
    if (!readAll(GetStdHandle(STD_INPUT_HANDLE), &handover, sizeof handover)) {
        log.report(worker + "no client was handed over");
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
        log.report(worker + "cannot start the library: " + describeResult(result));
    } else {
        (void)kinect_set_timeouts(handover.timeoutMs, handover.timeoutMs);
        const SOCKET client = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                         &handover.socket, 0, WSA_FLAG_OVERLAPPED);
        if (client == INVALID_SOCKET) {
            log.report(worker + "cannot take over the client's socket");
        } else {
            const auto socket = static_cast<KinectSocketHandle>(client);
            status = serveClient(socket, handover, body, log);
            closeSocket(socket);
        }
    }
    (void)kinect_disconnect();
    return status;
}

}  // namespace

ClientWorkers::~ClientWorkers() {
    (void)stopAll();
    if (mJob != nullptr) (void)CloseHandle(mJob);
}

bool ClientWorkers::prepare() {
    mJob = CreateJobObjectW(nullptr, nullptr);
    if (mJob == nullptr) return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    return SetInformationJobObject(mJob, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) != 0;
}

bool ClientWorkers::start(ConnectionId id, KinectSocketHandle socket, const WorkerTask& task) {
    HANDLE toWorker = nullptr;
    PROCESS_INFORMATION started{};
    if (!launchWorker(mJob, task.device, &toWorker, &started)) {
        closeSocket(socket);
        return false;
    }
    Handover handover{};
    handover.timeoutMs = task.timeoutMs;
    handover.holdMs = task.holdMs;
    handover.silenceMs = task.silenceMs;
    handover.admittedAtNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    handover.entry = task.entry;
    handover.dataType = task.hello.dataType;
    (void)task.hello.sn.copy(handover.sn, KINECT_SN_LENGTH);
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

void ClientWorkers::end(ConnectionId id) {
    const auto worker = std::find_if(mWorkers.begin(), mWorkers.end(),
                                     [id](const Worker& w) { return w.id == id; });
    if (worker == mWorkers.end()) return;
    (void)TerminateProcess(worker->process, 1);
    (void)WaitForSingleObject(worker->process, kTerminateWaitMs);
    (void)CloseHandle(worker->process);
    mWorkers.erase(worker);
}

std::vector<ConnectionId> ClientWorkers::reap() {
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

std::vector<ConnectionId> ClientWorkers::stopAll() {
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
    return serveHandedOver("render", answerRenderClient, log);
}

int serveHandedOverDevice(MediatorLog& log) {
    return serveHandedOver("device", receiveDevice, log);
}

}  // namespace quorlane::tools
