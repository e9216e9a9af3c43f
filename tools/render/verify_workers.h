// Checks fetched frames against the synthetic scene on worker threads, so
// that the fetch loop keeps its pace. Every submitted frame is checked: when
// the queue is full, submit waits for room.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scene.h"

namespace quorlane::tools {

class VerifyWorkers {
public:
    struct Counts {
        std::uint64_t verified = 0;
        std::uint64_t mismatched = 0;
        std::uint32_t firstBadIndex = 0;  // valid when mismatched is not 0
    };

    explicit VerifyWorkers(unsigned workers);
    ~VerifyWorkers();
    VerifyWorkers(const VerifyWorkers&) = delete;
    VerifyWorkers& operator=(const VerifyWorkers&) = delete;

    // Queues a check of a frame of head + body points (six floats each)
    // against the scene that camera sees.
    void submit(const std::string& sn, std::uint32_t seed, const SceneCamera& camera,
                std::uint32_t frameIndex, std::uint32_t head, std::uint32_t body,
                const float* vertices);
    // Waits until every queued check is done; the counts per SN.
    std::map<std::string, Counts> finish();

private:
    struct Job {
        std::string sn;
        std::uint32_t seed;
        SceneCamera camera;
        std::uint32_t frameIndex, head, body;
        std::vector<float> vertices;
    };
    static constexpr std::size_t kMaxQueued = 4;

    void work();

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<Job> mJobs;
    unsigned mBusy = 0;
    bool mStopping = false;
    std::map<std::string, Counts> mCounts;
    std::vector<std::thread> mWorkers;
};

}  // namespace quorlane::tools
