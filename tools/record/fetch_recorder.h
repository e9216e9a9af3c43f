// quorlane-record's recording mode: a render client that fetches every
// camera's latest frame and writes each new frame (a frame index not seen
// before for its SN) once into a recording.
#pragma once

#include <cstdint>
#include <map>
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
    double fps = 30;                   // fetches per second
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

private:
    bool connect();
    void disconnect(const std::string& why);
    bool fetchOnce();
    bool finished() const;

    const FetchRecorderOptions& mOptions;
    recording::RecordingWriter& mWriter;
    bool mConnected = false;
    Backoff mBackoff;
    std::map<std::string, std::uint32_t> mLastIndex;  // by raw SN
    std::uint64_t mTaken = 0;
    std::uint64_t mCamerasRefused = 0;
    Clock::time_point mStart = Clock::now();
};

}  // namespace quorlane::tools
