/*
 * Checks frames on a pool of threads fed by a bounded queue. submit adds a job, work takes jobs in
 * order and adds each outcome to the counts per SN, and finish returns these once nothing is
 * queued or running. One mutex guards this state, and one condition variable serves submitters,
 * workers and finish, so every change wakes all of them.
 */
#include "verify_workers.h"

#include "scene_match.h"

namespace quorlane::tools {

VerifyWorkers::VerifyWorkers(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) mWorkers.emplace_back([this] { work(); });
}

VerifyWorkers::~VerifyWorkers() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mChanged.notify_all();
    for (std::thread& worker : mWorkers) worker.join();
}

void VerifyWorkers::submit(const std::string& sn, std::uint32_t seed, const SceneCamera& camera,
                           std::uint32_t frameIndex, std::uint32_t head, std::uint32_t body,
                           const float* vertices) {
    // Copied before locking, so that workers aren't held up and the caller may reuse its buffer.
    Job job{sn,
            seed,
            camera,
            frameIndex,
            head,
            body,
            std::vector<float>(vertices, vertices + std::size_t{6} * (head + body))};
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mJobs.size() < kMaxQueued; });
    mJobs.push_back(std::move(job));
    mChanged.notify_all();
}

std::map<std::string, VerifyWorkers::Counts> VerifyWorkers::finish() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mJobs.empty() && mBusy == 0; });
    return mCounts;
}

void VerifyWorkers::work() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (true) {
        mChanged.wait(lock, [this] { return mStopping || !mJobs.empty(); });
        // Empty here means stopping: jobs still queued at destruction are checked first.
        if (mJobs.empty()) return;
        Job job = std::move(mJobs.front());
        mJobs.pop_front();
        // Counted before unlocking, or finish could return without this job's result.
        ++mBusy;
        mChanged.notify_all();
        lock.unlock();
        const bool good = matchesScene(job.seed, job.frameIndex, job.head, job.body,
                                       job.vertices.data(), job.camera);
        lock.lock();
        --mBusy;
        Counts& counts = mCounts[job.sn];
        if (good) {
            ++counts.verified;
        } else if (counts.mismatched++ == 0) {
            counts.firstBadIndex = job.frameIndex;
        }
        mChanged.notify_all();
    }
}

}  // namespace quorlane::tools
