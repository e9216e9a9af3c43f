// A limit on the log lines that peers cause: per key (a peer's address and
// the kind of line), the first few lines of an interval are printed and the
// rest only counted; takeHeldBack() ends the interval and tells the counts,
// so that the caller prints one summary line per key that had more.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace quorlane::tools {

template <typename Key>
class LineLimit {
public:
    explicit LineLimit(int linesPerInterval) : mLinesPerInterval(linesPerInterval) {}

    // True when a line of this key is to be printed; otherwise it is counted.
    bool admit(const Key& key) {
        Count& count = mCounts[key];
        if (count.printed < mLinesPerInterval) {
            ++count.printed;
            return true;
        }
        ++count.heldBack;
        return false;
    }

    // The keys whose lines were held back in this interval, in key order,
    // with how many; then a new interval starts.
    std::vector<std::pair<Key, std::uint64_t>> takeHeldBack() {
        std::vector<std::pair<Key, std::uint64_t>> heldBack;
        for (const auto& [key, count] : mCounts)
            if (count.heldBack != 0) heldBack.emplace_back(key, count.heldBack);
        mCounts.clear();
        return heldBack;
    }

private:
    struct Count {
        int printed = 0;
        std::uint64_t heldBack = 0;
    };
    int mLinesPerInterval;
    std::map<Key, Count> mCounts;
};

}  // namespace quorlane::tools
