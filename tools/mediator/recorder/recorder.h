// quorlane-mediator --record: every frame the devices upload, as received,
// into a recording, written from a process of its own (a thread on
// Windows) so that a slow disk never slows the relay.
//
// The recorder watches the frame table: when a device's frame count moves
// it copies the device's latest frame into a queue of at most
// kRecorderQueueBytes, which its writer thread empties into the file. A
// frame that was replaced before the recorder saw it, or that finds the
// queue full, is missed: counted and reported in the status line, never
// queued without bound. A frame counts as recorded once its chunk is in the
// file; one queued that never gets there (writing failed) is lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log/mediator_log.h"
#include "recorder/recorder_options.h"
#include "recording_writer.h"
#include "table/frame_table.h"

namespace quorlane::tools {

constexpr std::size_t kRecorderQueueBytes = 192u << 20;

// What the recorder tells the main process, in memory they share.
struct RecorderCounters {
    std::atomic<std::uint64_t> queued{0};     // every frame taken for the file
    std::atomic<std::uint64_t> written{0};    // of them: in chunks written and flushed
    std::atomic<std::uint64_t> missed{0};     // every frame not written
    std::atomic<std::uint64_t> queueFull{0};  // of them: arrived at a full queue
    std::atomic<bool> failed{false};          // writing failed: the recording ended
    std::atomic<bool> finished{false};        // the file is complete (or failed)
    // New cameras the recording had no channel left for (their frames are
    // counted missed).
    std::atomic<std::uint64_t> camerasRefused{0};
};

// Copies new frames out of the table and writes them until stopping()
// says so, then finishes the file. Runs in the recorder's process or thread.
void recordFrames(const FrameTable& table, const std::vector<RawSN>& only,
                  recording::RecordingWriter& writer, RecorderCounters& counters,
                  const std::atomic<bool>& stopping);

// Why an --extrinsics file cannot be used, or the empty string.
std::string checkExtrinsicsFile(const std::string& path);

// SNs from the command line as the table holds them: 12 bytes, zero-padded.
std::vector<RawSN> padded(const std::vector<std::string>& sns);

// The metadata record a mediator's recording starts with.
recording::Metadata mediatorRecordingMetadata(const std::string& extrinsics,
                                              const std::string& format = "quorlane");

class MediatorRecorder {
public:
    // Records nothing when options.path is empty.
    MediatorRecorder(const RecordOptions& options, const FrameTable& table, MediatorLog& log);
    ~MediatorRecorder();
    MediatorRecorder(const MediatorRecorder&) = delete;
    MediatorRecorder& operator=(const MediatorRecorder&) = delete;

    // Creates the file and starts recording; false, reported, when the file
    // cannot be written. listenSocket is closed in a recorder process.
    bool start(KinectSocketHandle listenSocket);
    // ", recorded N frames, M missed (K at a full queue)" for the status
    // line, N the frames in the file (", C cameras not recorded" inside the
    // brackets when the recording refused some); empty without a recording.
    std::string statusText() const;
    // Finishes the file and waits for that (a few seconds at most).
    void stop();

private:
    std::string missedText() const;
    std::string finalLine() const;
    struct Worker;  // the process or thread, per platform
    struct WorkerEnd {
        void operator()(Worker* worker) const;  // where Worker is whole
    };
    std::string mPath;
    std::vector<RawSN> mOnly;
    std::string mExtrinsics;
    std::string mFormat;
    const FrameTable& mTable;
    MediatorLog& mLog;
    std::unique_ptr<Worker, WorkerEnd> mWorker;
    RecorderCounters* mCounters = nullptr;  // the worker's
};

}  // namespace quorlane::tools
