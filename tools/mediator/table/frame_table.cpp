#include "table/frame_table.h"

#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "table/shared_table.h"

namespace quorlane::tools {

void PinnedFrames::release() {
    for (std::atomic<int>* pin : mPins) pin->fetch_sub(1);
    mPins.clear();
    mRecords.clear();
    mCopies.clear();
    mSequences.clear();
}

PinnedFrames& PinnedFrames::operator=(PinnedFrames&& other) noexcept {
    if (this != &other) {
        release();
        mRecords = std::move(other.mRecords);
        mPins = std::move(other.mPins);
        mCopies = std::move(other.mCopies);
        mSequences = std::move(other.mSequences);
        other.mRecords.clear();
        other.mPins.clear();
        other.mCopies.clear();
        other.mSequences.clear();
    }
    return *this;
}

namespace {

constexpr std::size_t kBuffers = kMaxDevices * kSlotsPerDevice;
// Each slot has a second buffer, for the frame inflated from an LZ4 block
// received as sent; its pages are taken only when a plain reply wants one.
constexpr std::size_t kAllBuffers = 2 * kBuffers;
// How long a reply waits for another process's inflation of a frame before
// it leaves the frame out (a process that died while inflating).
constexpr auto kInflationWait = std::chrono::seconds(2);

// The frame buffers start on a page of their own behind the table, and each
// covers whole pages, so that its memory can be given back on its own.
constexpr std::size_t kPage = 4096;
static_assert(KINECT_FRAME_CAPACITY % kPage == 0);

constexpr std::size_t roundToPages(std::size_t bytes) {
    return (bytes + kPage - 1) / kPage * kPage;
}

// Steady-clock nanoseconds: the clock is the system's, the same in every
// process.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::size_t FrameTable::sharedSize() {
    return roundToPages(sizeof(Table)) + kAllBuffers * std::size_t{KINECT_FRAME_CAPACITY};
}

std::size_t FrameTable::memoryCeiling(std::size_t onlineDevices, std::size_t renderClients,
                                      bool framesAsSent) {
    const std::size_t buffersPerSlot = framesAsSent ? 2 : 1;
    const std::size_t frames = onlineDevices * (buffersPerSlot * kSlotsPerDevice + renderClients);
    return roundToPages(sizeof(Table)) + frames * std::size_t{KINECT_FRAME_CAPACITY};
}

FrameTable::FrameTable(void* shared) : FrameTable(shared, Placement::New) {}

FrameTable::FrameTable(void* shared, Placement placement)
    : mTable(nullptr), mSharedBuffers(nullptr) {
    if (shared != nullptr) {
        mSharedBuffers = static_cast<std::uint8_t*>(shared) + roundToPages(sizeof(Table));
        if (placement == Placement::Existing) {
            mTable = std::launder(static_cast<Table*>(shared));
            return;
        }
        // The mapping's owner unmaps it; the table needs no destructor.
        // cppcheck-suppress noDestructor
        mTable = new (shared) Table();
    } else {
        mHeapTable = std::make_unique<Table>();
        mTable = mHeapTable.get();
        mHeapBuffers.resize(kAllBuffers);
    }
    for (Entry& entry : mTable->entry) entry.latest.store(-1);
}

FrameTable::~FrameTable() = default;

std::uint8_t* FrameTable::sharedBuffer(std::size_t entry, int slot, bool inflated) const {
    const std::size_t index =
        entry * kSlotsPerDevice + static_cast<std::size_t>(slot) + (inflated ? kBuffers : 0);
    return mSharedBuffers + index * KINECT_FRAME_CAPACITY;
}

std::uint8_t* FrameTable::inflatedBuffer(std::size_t entry, int slot) {
    if (mSharedBuffers != nullptr) return sharedBuffer(entry, slot, true);
    const std::size_t index = kBuffers + entry * kSlotsPerDevice + static_cast<std::size_t>(slot);
    if (!mHeapBuffers[index])
        mHeapBuffers[index] = std::make_unique<std::uint8_t[]>(KINECT_FRAME_CAPACITY);
    return mHeapBuffers[index].get();
}

std::uint8_t* FrameTable::frameBuffer(std::size_t entry, int slot) {
    const std::size_t index = entry * kSlotsPerDevice + static_cast<std::size_t>(slot);
    if (mSharedBuffers != nullptr) return sharedBuffer(entry, slot);
    if (!mHeapBuffers[index])
        mHeapBuffers[index] = std::make_unique<std::uint8_t[]>(KINECT_FRAME_CAPACITY);
    return mHeapBuffers[index].get();
}

// ---- SNs under the generation count ----------------------------------------

RawSN FrameTable::readSN(const Entry& entry) {
    char sn[KINECT_SN_LENGTH];
    for (;;) {
        const std::uint32_t before = entry.generation.load();
        if (before % 2 != 0) continue;
        for (std::size_t w = 0; w < kSnWords; ++w) {
            const std::uint32_t word = entry.sn[w].load();
            std::memcpy(sn + w * sizeof word, &word, sizeof word);
        }
        if (entry.generation.load() == before) return rawSN(sn);
    }
}

void FrameTable::writeSN(Entry& entry, const char* sn) {
    const std::uint32_t before = entry.generation.load();
    entry.generation.store(before + 1);
    for (std::size_t w = 0; w < kSnWords; ++w) {
        std::uint32_t word = 0;
        std::memcpy(&word, sn + w * sizeof word, sizeof word);
        entry.sn[w].store(word);
    }
    entry.generation.store(before + 2);
}

// ---- The main process's side -------------------------------------------------

int FrameTable::entryFor(const char* sn) {
    if (const int own = entryOf(sn); own >= 0) return own;
    const std::uint32_t entries = mTable->entries.load();
    if (entries < kMaxDevices) {
        writeSN(mTable->entry[entries], sn);
        mTable->entries.store(entries + 1);  // publishes the SN to other processes
        return static_cast<int>(entries);
    }
    const int reclaimed = reclaimableEntry();
    if (reclaimed < 0) return -1;
    Entry& entry = mTable->entry[reclaimed];
    entry.latest.store(-1);
    writeSN(entry, sn);
    entry.frames.store(0);
    entry.bytes.store(0);
    return reclaimed;
}

// The entry offline the longest, or -1 when every one is online.
int FrameTable::reclaimableEntry() const {
    int oldest = -1;
    std::int64_t oldestAt = 0;
    for (std::size_t i = 0; i < kMaxDevices; ++i) {
        const Entry& entry = mTable->entry[i];
        if (entry.online.load()) continue;
        const std::int64_t at = entry.offlineAt.load();
        if (oldest < 0 || at < oldestAt) {
            oldest = static_cast<int>(i);
            oldestAt = at;
        }
    }
    return oldest;
}

void FrameTable::setOnline(int entry, bool online) {
    Entry& device = mTable->entry[entry];
    if (online) {
        device.latest.store(-1);
        device.memoryPending.store(false);  // the device's frames reuse it
        device.framesAtOnline.store(device.frames.load());
        device.activeAt.store(nowNs());
        device.online.store(true);
        return;
    }
    // The latest frame goes first: a reader that pins the latest slot checks
    // afterwards that it is still the latest, so none reads a slot once it
    // was seen unpinned here. Offline last, since from then on the entry may
    // be reclaimed and filled by a new writer.
    device.latest.store(-1);
    device.memoryPending.store(!releaseUnpinnedMemory(static_cast<std::size_t>(entry)));
    device.offlineAt.store(nowNs());
    device.online.store(false);
}

void FrameTable::releaseOfflineMemory() {
    if (mSharedBuffers != nullptr && !sharedPagesReleasable()) return;
    const std::uint32_t entries = mTable->entries.load();
    for (std::uint32_t i = 0; i < entries; ++i) {
        Entry& device = mTable->entry[i];
        if (!device.memoryPending.load() || device.online.load()) continue;
        device.memoryPending.store(!releaseUnpinnedMemory(i));
    }
}

void FrameTable::setRelayed(int entry, bool relayed) {
    mTable->entry[entry].relayed.store(relayed);
}

std::size_t FrameTable::buffersHeld() const {
    std::size_t held = 0;
    for (const Entry& entry : mTable->entry) {
        for (const Slot& slot : entry.slots) held += slot.holdsMemory.load() ? 1 : 0;
    }
    return held;
}

// True when no slot of the entry holds memory any more.
bool FrameTable::releaseUnpinnedMemory(std::size_t entry) {
    bool all = true;
    for (int s = 0; s < kSlotsPerDevice; ++s) all = releaseSlotMemory(entry, s) && all;
    return all;
}

bool FrameTable::releaseSlotMemory(std::size_t entry, int s) {
    Slot& slot = mTable->entry[entry].slots[s];
    if (!slot.holdsMemory.load()) return true;
    if (slot.readers.load() != 0) return false;
    if (mSharedBuffers != nullptr) {
        if (!releaseSharedPages(frameBuffer(entry, s), KINECT_FRAME_CAPACITY) ||
            !releaseSharedPages(sharedBuffer(entry, s, true), KINECT_FRAME_CAPACITY))
            return false;
    } else {
        const std::size_t index = entry * kSlotsPerDevice + static_cast<std::size_t>(s);
        mHeapBuffers[index].reset();
        mHeapBuffers[kBuffers + index].reset();
        slot.record.frameBuffer = nullptr;
        slot.plain.frameBuffer = nullptr;
    }
    slot.holdsMemory.store(false);
    return true;
}

// ---- The entry's writer's side -------------------------------------------------

// A race between readers can leave every slot but the latest pinned for a
// moment: a reader that pins a slot and backs out because the slot stopped
// being the latest, or readers that each pin the latest of the moment before
// seeing the others' pins. The writer then finds no slot, and only that
// frame is dropped (received into scratch); nothing waits and no slot is
// shared.
KinectDeviceFrame* FrameTable::slotToFill(int entry, std::uint8_t dataType) {
    Entry& device = mTable->entry[entry];
    if (!device.online.load()) return nullptr;
    const int latest = device.latest.load();
    for (int s = 0; s < kSlotsPerDevice; ++s) {
        Slot& slot = device.slots[s];
        if (s == latest || slot.readers.load() != 0) continue;
        slot.holdsMemory.store(true);
        slot.lz4Block.store(false);
        slot.inflation.store(kNotInflated);
        slot.record.frameBuffer = frameBuffer(static_cast<std::size_t>(entry), s);
        slot.record.dataType = dataType;
        std::memcpy(slot.record.deviceSN, readSN(device).data(), KINECT_SN_LENGTH);
        return &slot.record;
    }
    return nullptr;
}

void FrameTable::publish(int entry, const KinectDeviceFrame* frame, bool lz4Block) {
    Entry& device = mTable->entry[entry];
    noteActivity(entry);
    if (frame->dataSize == 0) {
        forgetFrame(entry);
    } else {
        for (int s = 0; s < kSlotsPerDevice; ++s) {
            if (&device.slots[s].record != frame || !device.online.load()) continue;
            device.slots[s].lz4Block.store(lz4Block);
            if (lz4Block && mSharedBuffers == nullptr)
                device.slots[s].plain.frameBuffer =
                    inflatedBuffer(static_cast<std::size_t>(entry), s);
            // The sequence before the slot becomes the latest: a reader that
            // pinned the latest slot reads the sequence of the frame it holds.
            device.slots[s].sequence.store(device.published.fetch_add(1) + 1);
            device.latest.store(s);
            wakePublishWaiters();
        }
    }
    // Counted once it is the latest: a reader that sees the count move finds
    // the frame it counted (or a newer one).
    device.bytes.fetch_add(frame->dataSize);
    device.frames.fetch_add(1);
}

void FrameTable::wakePublishWaiters() {
    mTable->publishes.fetch_add(1);
    if (mTable->waiters.load() > 0) wakeWordWaiters(mTable->publishes);
}

void FrameTable::waitForPublish(std::uint32_t seen, int ms) const {
    if (ms <= 0 || mTable->publishes.load() != seen) return;
    mTable->waiters.fetch_add(1);
    waitWhileUnchanged(mTable->publishes, seen, ms);
    mTable->waiters.fetch_sub(1);
}

void FrameTable::forgetFrame(int entry) { mTable->entry[entry].latest.store(-1); }

void FrameTable::noteActivity(int entry) { mTable->entry[entry].activeAt.store(nowNs()); }

// ---- Any process's side ----------------------------------------------------------

bool FrameTable::activeWithin(int entry, int ms) const {
    const Entry& device = mTable->entry[entry];
    const std::int64_t idle = nowNs() - device.activeAt.load();
    return device.online.load() && idle <= std::int64_t{ms} * 1000000;
}

std::int64_t FrameTable::silentForMs(int entry) const {
    return (nowNs() - mTable->entry[entry].activeAt.load()) / 1000000;
}

bool FrameTable::sentFrameSinceOnline(int entry) const {
    const Entry& device = mTable->entry[entry];
    return device.frames.load() != device.framesAtOnline.load();
}

std::uint64_t FrameTable::framesReceived(int entry) const {
    return mTable->entry[entry].frames.load();
}

std::uint64_t FrameTable::bytesReceived(int entry) const {
    return mTable->entry[entry].bytes.load();
}

RawSN FrameTable::snOf(int entry) const { return readSN(mTable->entry[entry]); }

bool FrameTable::isOnline(int entry) const { return mTable->entry[entry].online.load(); }

int FrameTable::entryOf(const char* sn) const {
    const std::uint32_t entries = mTable->entries.load();
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (readSN(mTable->entry[i]) == rawSN(sn)) return static_cast<int>(i);
    }
    return -1;
}

bool FrameTable::heldLocallyWithin(int entry, int ms) const {
    const Entry& device = mTable->entry[entry];
    if (device.relayed.load()) return false;
    if (device.online.load()) return true;
    const std::int64_t offlineAt = device.offlineAt.load();
    return offlineAt != 0 && nowNs() - offlineAt <= std::int64_t{ms} * 1000000;
}

std::vector<RawSN> FrameTable::onlineDevices() const {
    std::vector<RawSN> sns;
    const std::uint32_t entries = mTable->entries.load();
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (mTable->entry[i].online.load()) sns.push_back(readSN(mTable->entry[i]));
    }
    std::sort(sns.begin(), sns.end());
    return sns;
}

// The online entries in bound (every one when it is empty), in SN order.
std::vector<std::pair<RawSN, std::uint32_t>> FrameTable::wantedEntries(
    const std::vector<RawSN>& bound) const {
    std::vector<std::pair<RawSN, std::uint32_t>> wanted;
    const std::uint32_t entries = mTable->entries.load();
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (!mTable->entry[i].online.load()) continue;
        RawSN sn = readSN(mTable->entry[i]);
        if (!bound.empty() && std::find(bound.begin(), bound.end(), sn) == bound.end()) continue;
        wanted.emplace_back(std::move(sn), i);
    }
    std::sort(wanted.begin(), wanted.end());
    return wanted;
}

PinnedFrames FrameTable::pinLatest(const std::vector<RawSN>& bound, FrameForm form) const {
    const std::vector<std::pair<RawSN, std::uint32_t>> wanted = wantedEntries(bound);
    PinnedFrames pinned;
    pinned.mRecords.reserve(wanted.size());
    pinned.mPins.reserve(wanted.size());
    pinned.mCopies.reserve(wanted.size());
    pinned.mSequences.reserve(wanted.size());
    for (const auto& [sn, i] : wanted) pinFrame(i, sn, form, pinned);
    return pinned;
}

std::vector<std::pair<RawSN, std::uint64_t>> FrameTable::latestSequences(
    const std::vector<RawSN>& bound) const {
    std::vector<std::pair<RawSN, std::uint64_t>> sequences;
    for (const auto& [sn, i] : wantedEntries(bound)) {
        const Entry& device = mTable->entry[i];
        // Read again until the latest slot stayed put, so that the sequence
        // is that of the frame it held as the latest.
        for (int latest = device.latest.load(); latest >= 0;) {
            const std::uint64_t sequence = device.slots[latest].sequence.load();
            const int now = device.latest.load();
            if (now == latest) {
                sequences.emplace_back(sn, sequence);
                break;
            }
            latest = now;
        }
    }
    return sequences;
}

// Whether the writer still finds a slot to fill once a newer frame makes the
// latest slot an older one that stays pinned: besides the slots that replies
// pin and the newest frame, one must be left.
bool FrameTable::pinLeavesASlotToFill(const Entry& device, int latest) {
    int pinnedOthers = 0;
    for (int s = 0; s < kSlotsPerDevice; ++s)
        pinnedOthers += (s != latest && device.slots[s].readers.load() > 0) ? 1 : 0;
    return pinnedOthers + 2 < kSlotsPerDevice;
}

// The device's latest slot, pinned, or -1 when it has no frame. A pin counts
// only when the slot is still the latest afterwards; until then the writer
// may be filling it. pinsBefore: the slot's pins before this one.
int FrameTable::pinLatestSlot(Entry& device, int& pinsBefore) {
    for (;;) {
        const int latest = device.latest.load();
        if (latest < 0) return -1;
        std::atomic<int>& readers = device.slots[latest].readers;
        pinsBefore = readers.fetch_add(1);
        if (device.latest.load() == latest) return latest;
        readers.fetch_sub(1);
    }
}

// Adds the device's latest frame to pinned when it is the frame of sn,
// pinned, or copied when a pin would leave the writer no slot.
void FrameTable::pinFrame(std::size_t entry, const RawSN& sn, FrameForm form,
                          PinnedFrames& pinned) const {
    Entry& device = mTable->entry[entry];
    if (!device.online.load()) return;
    int pinsBefore = 0;
    const int latest = pinLatestSlot(device, pinsBefore);
    if (latest < 0) return;
    std::atomic<int>& readers = device.slots[latest].readers;
    KinectDeviceFrame record = device.slots[latest].record;
    // The record holds the buffer's address in its writer's process; a
    // process that mapped the table elsewhere reads it at its own.
    if (mSharedBuffers != nullptr) record.frameBuffer = sharedBuffer(entry, latest);
    // The entry may have been reclaimed by another SN since sn was read.
    if (rawSN(record.deviceSN) != sn) {
        readers.fetch_sub(1);
        return;
    }
    if (form == FrameForm::Plain && !plainRecord(entry, latest, record)) {
        readers.fetch_sub(1);
        return;
    }
    const std::uint64_t sequence = device.slots[latest].sequence.load();
    if (pinsBefore > 0 || pinLeavesASlotToFill(device, latest)) {
        pinned.mSequences.push_back(sequence);
        pinned.mPins.push_back(&readers);
        pinned.mRecords.push_back(record);
        return;
    }
    std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[record.dataSize]);
    if (copy) std::memcpy(copy.get(), record.frameBuffer, record.dataSize);
    readers.fetch_sub(1);
    if (!copy) return;  // no memory for it: the frame is left out
    pinned.mSequences.push_back(sequence);
    record.frameBuffer = copy.get();
    pinned.mCopies.push_back(std::move(copy));
    pinned.mRecords.push_back(record);
}

bool FrameTable::plainRecord(std::size_t entry, int slot, KinectDeviceFrame& record) const {
    Slot& pinnedSlot = mTable->entry[entry].slots[slot];
    if (!pinnedSlot.lz4Block.load()) return true;
    if (!inflate(entry, slot)) return false;
    record = pinnedSlot.plain;
    if (mSharedBuffers != nullptr) record.frameBuffer = sharedBuffer(entry, slot, true);
    return true;
}

// The first reply to want the frame inflates it; the others wait for that.
bool FrameTable::inflate(std::size_t entry, int slot) const {
    Slot& pinnedSlot = mTable->entry[entry].slots[slot];
    std::uint32_t state = kNotInflated;
    if (!pinnedSlot.inflation.compare_exchange_strong(state, kInflating)) {
        const auto until = std::chrono::steady_clock::now() + kInflationWait;
        while ((state = pinnedSlot.inflation.load()) == kInflating &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        return state == kInflated;
    }
    const KinectDeviceFrame& block = pinnedSlot.record;
    const bool shared = mSharedBuffers != nullptr;
    const std::uint8_t* source = shared ? sharedBuffer(entry, slot) : block.frameBuffer;
    std::uint8_t* const target =
        shared ? sharedBuffer(entry, slot, true) : pinnedSlot.plain.frameBuffer;
    const int produced = LZ4_decompress_safe(
        reinterpret_cast<const char*>(source), reinterpret_cast<char*>(target),
        static_cast<int>(block.dataSize), static_cast<int>(KINECT_FRAME_CAPACITY));
    if (produced > 0) {
        KinectDeviceFrame plain = block;
        plain.frameBuffer = target;
        plain.dataSize = static_cast<std::uint32_t>(produced);
        // The info block's dataSize, little-endian, now the frame's own.
        constexpr std::size_t kInfoDataSize = 13;
        for (std::size_t b = 0; b < sizeof plain.dataSize; ++b)
            plain.frameInfo[kInfoDataSize + b] =
                static_cast<std::uint8_t>(plain.dataSize >> (8 * b));
        pinnedSlot.plain = plain;
    }
    pinnedSlot.inflation.store(produced > 0 ? kInflated : kNotInflatable);
    return produced > 0;
}

}  // namespace quorlane::tools
