// The Linux recorder: a process forked from the main process before the
// relay's, sharing the frame table's mapping and a page of counters.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <thread>

#include "child_process.h"
#include "program.h"
#include "recorder/recorder.h"
#include "socket_wait.h"

namespace quorlane::tools {

namespace {

// How long a stopping recorder has to write what it queued and the summary.
constexpr auto kFinishGrace = std::chrono::seconds(10);

std::atomic<bool> gStopping{false};

}  // namespace

struct MediatorRecorder::Worker {
    pid_t pid = -1;
    void* shared = nullptr;
};

void MediatorRecorder::WorkerEnd::operator()(Worker* worker) const { delete worker; }

bool MediatorRecorder::start(KinectSocketHandle listenSocket) {
    if (mPath.empty()) return true;
    void* const shared = mapSharedMemory(sizeof(RecorderCounters));
    if (shared == nullptr) {
        mLog.report("cannot record: no memory for the recorder's counters");
        return false;
    }
    mWorker.reset(new Worker());
    mWorker->shared = shared;
    mCounters = new (shared) RecorderCounters();
    try {
        recording::RecordingWriter writer(mPath, mediatorRecordingMetadata(mExtrinsics, mFormat));
        const pid_t pid = forkChild(SIGTERM);
        if (pid == 0) {
            closeSocket(listenSocket);
            // The stop handlers of the main process carry over to this one.
            std::thread watch([] {
                while (!stopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                gStopping.store(true);
            });
            recordFrames(mTable, mOnly, writer, *mCounters, gStopping);
            gStopping.store(true);
            watch.join();
            _exit(mCounters->failed.load() ? 1 : 0);
        }
        if (pid < 0) {
            mLog.report("cannot record: the recorder's process cannot be started");
            return false;
        }
        mWorker->pid = pid;
    } catch (const recording::RecordingError& error) {
        mLog.report(error.what());
        return false;
    }
    mLog.report("recording every frame received into " + mPath);
    return true;
}

void MediatorRecorder::stop() {
    if (!mWorker) return;
    if (mWorker->pid > 0) {
        (void)kill(mWorker->pid, SIGTERM);
        const auto giveUpAt = std::chrono::steady_clock::now() + kFinishGrace;
        while (!mCounters->finished.load() && std::chrono::steady_clock::now() < giveUpAt)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!mCounters->finished.load()) {
            (void)kill(mWorker->pid, SIGKILL);
            mLog.report("the recorder did not finish " + mPath +
                        " in time: its whole chunks stay "
                        "readable (quorlane-record --recover mends it)");
        }
        // The relay's reaping may have collected it already.
        (void)waitpid(mWorker->pid, nullptr, 0);
        mLog.report(finalLine());
    }
    unmapSharedMemory(mWorker->shared, sizeof(RecorderCounters));
    mCounters = nullptr;
    mWorker.reset();
}

}  // namespace quorlane::tools
