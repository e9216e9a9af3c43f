// quorlane-record's recording mode: a render client that fetches every
// camera's latest frame and writes each new frame (a frame index not seen
// before for its SN) once into a recording, counting the indices it never
// saw between two of a camera's frames as missed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "program.h"
#include "recording_writer.h"

namespace quorlane::tools {

struct FetchRecorderOptions {
    ServerAddress server;
    std::vector<std::string> bindSNs;  // empty: every camera
    double seconds = 0;                // 0: until stopped
    std::uint64_t frames = 0;          // 0: until stopped
    double fps = 0;                    // fetches per second at most (0: back to back)
    bool plain = false;                // ask for no render extension
};

class FetchRecorder {
public:
    FetchRecorder(const FetchRecorderOptions& options, recording::RecordingWriter& writer);
    // Records until the time, the frame count or a stop; throws
    // RecordingError when the file cannot be written.
    void run();
    // The frames the writer took (it says which are on disk).
    std::uint64_t framesTaken() const { return mTaken; }
    // New cameras the writer had no channel for (logged each).
    std::uint64_t camerasRefused() const { return mCamerasRefused; }
    // Frame indices skipped within a camera's run of indices: frames it sent
    // that no fetch brought.
    std::uint64_t framesMissed() const { return mMissed; }

private:
    bool connect();
    void disconnect(const std::string& why);
    std::optional<std::size_t> fetchOnce();
    void noteIndex(const std::string& sn, std::uint32_t index);
    bool finished() const;

    const FetchRecorderOptions& mOptions;
    recording::RecordingWriter& mWriter;
    bool mConnected = false;
    Backoff mBackoff;
    std::map<std::string, std::uint32_t> mLastIndex;  // by raw SN
    std::uint64_t mTaken = 0;
    std::uint64_t mCamerasRefused = 0;
    std::uint64_t mMissed = 0;
    Clock::time_point mStart = Clock::now();
};

}  // namespace quorlane::tools
