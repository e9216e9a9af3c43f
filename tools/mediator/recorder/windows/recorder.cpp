// The Windows recorder: a thread of the main process, which reads the frame
// table as the render workers do and never holds up the device loop.
#include <thread>

#include "recorder/recorder.h"

namespace quorlane::tools {

struct MediatorRecorder::Worker {
    Worker(const std::string& path, const recording::Metadata& about) : writer(path, about) {}
    recording::RecordingWriter writer;
    RecorderCounters counters;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

void MediatorRecorder::WorkerEnd::operator()(Worker* worker) const { delete worker; }

bool MediatorRecorder::start(KinectSocketHandle /*listenSocket*/) {
    if (mPath.empty()) return true;
    try {
        mWorker.reset(new Worker(mPath, mediatorRecordingMetadata(mExtrinsics, mFormat)));
    } catch (const recording::RecordingError& error) {
        mLog.report(error.what());
        return false;
    }
    mCounters = &mWorker->counters;
    Worker& worker = *mWorker;
    worker.thread = std::thread([this, &worker] {
        recordFrames(mTable, mOnly, worker.writer, worker.counters, worker.stopping);
    });
    mLog.report("recording every frame received into " + mPath);
    return true;
}

void MediatorRecorder::stop() {
    if (!mWorker) return;
    mWorker->stopping.store(true);
    mWorker->thread.join();
    mLog.report(finalLine());
    mCounters = nullptr;
    mWorker.reset();
}

}  // namespace quorlane::tools
