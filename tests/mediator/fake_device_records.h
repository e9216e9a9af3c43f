// The frame table as admission sees it: an entry per SN, handed out in
// order of asking, some of them in use, silent or having sent a frame, a
// table that can be made full, and the SNs a local device held recently.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "admission/admission.h"

namespace quorlane::tools {

class FakeDeviceRecords final : public DeviceRecords {
public:
    int entryFor(const RawSN& sn) override {
        if (full) return -1;
        return mEntries.emplace(sn, static_cast<int>(mEntries.size())).first->second;
    }
    bool inUse(int entry) const override { return used.count(entry) != 0; }
    std::int64_t silentForMs(int entry) const override {
        const auto found = silentMs.find(entry);
        return found == silentMs.end() ? 0 : found->second;
    }
    bool sentFrame(int entry) const override { return framed.count(entry) != 0; }
    bool heldLocally(const RawSN& sn) const override { return heldLocal.count(sn) != 0; }

    std::set<int> used;
    std::set<int> framed;
    std::map<int, std::int64_t> silentMs;
    bool full = false;
    std::set<RawSN> heldLocal;

private:
    std::map<RawSN, int> mEntries;
};

}  // namespace quorlane::tools
