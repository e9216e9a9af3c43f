/*
 * Keeps the latest frame of each device in a few slots, in memory shared between processes or on
 * the heap. The receiver takes a slot from slotToFill, fills it and hands it to publish, which
 * makes it the latest; readers pin the latest slots with pinLatest and release them when done. No
 * lock is held: the atomic latest and readers of a slot keep the receiver from writing into a
 * frame that is being read.
 */
#include "frame_table.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quorlane::tools {

// Once the pins are dropped the slots may be refilled, so the records, whose frameBuffer points
// into them, go too.
void PinnedFrames::release() {
    for (std::atomic<int>* pin : mPins) pin->fetch_sub(1);
    mPins.clear();
    mRecords.clear();
}

PinnedFrames& PinnedFrames::operator=(PinnedFrames&& other) noexcept {
    if (this != &other) {
        release();
        mRecords = std::move(other.mRecords);
        mPins = std::move(other.mPins);
        // Cleared so that the moved-from object cannot drop the same pins a second time.
        other.mRecords.clear();
        other.mPins.clear();
    }
    return *this;
}

namespace {

constexpr std::size_t kBuffers = kMaxDevices * kSlotsPerDevice;

// The frame buffers start on a page of their own behind the table.
constexpr std::size_t kPage = 4096;

}  // namespace

std::size_t FrameTable::sharedSize() {
    // Rounds up to whole pages: a table of 5000 bytes would take 8192.
    const std::size_t table = (sizeof(Table) + kPage - 1) / kPage * kPage;
    return table + kBuffers * std::size_t{KINECT_FRAME_CAPACITY};
}

FrameTable::FrameTable(void* shared) : mTable(nullptr), mSharedBuffers(nullptr) {
    if (shared != nullptr) {
        // The mapping's owner unmaps it; the table needs no destructor.
        // cppcheck-suppress noDestructor
        mTable = new (shared) Table();
        mSharedBuffers = static_cast<std::uint8_t*>(shared) + (sharedSize() - kBuffers *
                                                               std::size_t{KINECT_FRAME_CAPACITY});
    } else {
        mHeapTable = std::make_unique<Table>();
        mTable = mHeapTable.get();
        mHeapBuffers.resize(kBuffers);
    }
    // -1 means the device has no frame to offer.
    for (Entry& entry : mTable->entry) entry.latest.store(-1);
}

FrameTable::~FrameTable() = default;

std::uint8_t* FrameTable::frameBuffer(std::size_t entry, int slot) {
    const std::size_t index = entry * kSlotsPerDevice + static_cast<std::size_t>(slot);
    if (mSharedBuffers != nullptr) return mSharedBuffers + index * KINECT_FRAME_CAPACITY;
    // On the heap a buffer is allocated at its first use, so devices that never connect cost no
    // frame memory.
    if (!mHeapBuffers[index]) mHeapBuffers[index] = std::make_unique<std::uint8_t[]>(KINECT_FRAME_CAPACITY);
    return mHeapBuffers[index].get();
}

// Entries are only ever appended, so an SN keeps its index, online or not. The count is read and
// stored in separate steps: two callers adding at once would get the same entry.
int FrameTable::entryFor(const char* sn) {
    const std::uint32_t entries = mTable->entries.load();
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (std::memcmp(mTable->entry[i].sn, sn, KINECT_SN_LENGTH) == 0) return static_cast<int>(i);
    }
    if (entries == kMaxDevices) return -1;
    Entry& entry = mTable->entry[entries];
    std::memcpy(entry.sn, sn, KINECT_SN_LENGTH);
    mTable->entries.store(entries + 1);  // publishes the SN to other processes
    return static_cast<int>(entries);
}

void FrameTable::setOnline(int entry, bool online) {
    // Done in both directions, so that a device coming back does not offer a frame of its earlier
    // connection.
    forgetFrame(entry);
    mTable->entry[entry].online.store(online);
}

KinectDeviceFrame* FrameTable::slotToFill(int entry, std::uint8_t dataType) {
    Entry& device = mTable->entry[entry];
    const int latest = device.latest.load();
    for (int s = 0; s < kSlotsPerDevice; ++s) {
        Slot& slot = device.slots[s];
        // The latest slot is skipped even without readers, since one may be about to pin it.
        if (s == latest || slot.readers.load() != 0) continue;
        if (slot.record.frameBuffer == nullptr) {
            slot.record.frameBuffer = frameBuffer(static_cast<std::size_t>(entry), s);
        }
        slot.record.dataType = dataType;
        std::memcpy(slot.record.deviceSN, device.sn, KINECT_SN_LENGTH);
        return &slot.record;
    }
    return nullptr;
}

void FrameTable::publish(int entry, const KinectDeviceFrame* slot) {
    Entry& device = mTable->entry[entry];
    if (slot->dataSize == 0) {
        forgetFrame(entry);
        return;
    }
    // A frame received outside the slots matches none of them and leaves latest as it was.
    for (int s = 0; s < kSlotsPerDevice; ++s) {
        if (&device.slots[s].record == slot) device.latest.store(s);
    }
}

void FrameTable::forgetFrame(int entry) { mTable->entry[entry].latest.store(-1); }

std::vector<RawSN> FrameTable::onlineDevices() const {
    std::vector<RawSN> sns;
    const std::uint32_t entries = mTable->entries.load();
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (mTable->entry[i].online.load()) sns.push_back(rawSN(mTable->entry[i].sn));
    }
    std::sort(sns.begin(), sns.end());
    return sns;
}

// An empty bound means every device. Devices that are offline or have no frame are left out, and
// the records come in the order of their SNs.
PinnedFrames FrameTable::pinLatest(const std::vector<RawSN>& bound) const {
    std::vector<std::pair<RawSN, std::uint32_t>> wanted;
    const std::uint32_t entries = mTable->entries.load();
    for (std::uint32_t i = 0; i < entries; ++i) {
        const RawSN sn = rawSN(mTable->entry[i].sn);
        if (!bound.empty() && std::find(bound.begin(), bound.end(), sn) == bound.end()) continue;
        wanted.emplace_back(sn, i);
    }
    std::sort(wanted.begin(), wanted.end());
    PinnedFrames pinned;
    for (const auto& [sn, i] : wanted) {
        Entry& device = mTable->entry[i];
        if (!device.online.load()) continue;
        // A pin counts only when the slot is still the latest afterwards;
        // until then the main loop may be filling it.
        for (;;) {
            const int latest = device.latest.load();
            if (latest < 0) break;
            Slot& slot = device.slots[latest];
            slot.readers.fetch_add(1);
            // Say latest was 0 when read, and slot 1 was published and slot 0 handed out for
            // filling before the pin: this check sees 1, drops the pin and tries again.
            if (device.latest.load() == latest) {
                pinned.mPins.push_back(&slot.readers);
                pinned.mRecords.push_back(slot.record);
                break;
            }
            slot.readers.fetch_sub(1);
        }
    }
    return pinned;
}

}  // namespace quorlane::tools
