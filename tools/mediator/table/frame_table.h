// The mediator's device records. Each device SN has an entry whose writer
// receives the device's frames into the entry's slots; render clients are
// answered from the slot that holds the latest frame, which a reply pins while
// it sends from it, so a new frame never overwrites bytes that a reply is
// still sending. Where clients and devices are served by processes of their
// own, the table lives in memory shared with them, and the pins, flags and
// counters are atomics in that memory.
//
// Who calls what: the main process assigns entries (entryFor), marks them
// online or offline and reads the counters; one writer per entry (the
// process serving that device's connection) fills and publishes its slots;
// any process pins frames for replies. Only one writer serves an entry at a
// time, and it stops writing before the entry goes offline (it may mark it
// offline itself as it ends).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorlane.h"

namespace quorlane::tools {

// The most devices the table holds, which is also the most one reply carries.
constexpr std::size_t kMaxDevices = 255;
// Entries that devices relayed from upstream mediators never take, so that
// however many devices upstreams list, local devices find room.
constexpr std::size_t kLocalOnlyEntries = 32;
// The latest frame, the one being received, and room for replies still
// sending older ones: four replies that overlap in time each pin their own
// older frame before a reply has to copy one. Slots never filled take no
// memory.
constexpr int kSlotsPerDevice = 6;

// An SN as 12 raw bytes.
using RawSN = std::string;
inline RawSN rawSN(const char* sn) { return RawSN(sn, KINECT_SN_LENGTH); }

class FrameTable;

// The form in which a reply wants a device's frames: as a plain render
// client reads them, or as the device uploaded them (an LZ4 block where it
// came compressed, for render clients granted frames as sent).
enum class FrameForm { Plain, AsSent };

// The latest frames of some devices, in SN order, pinned until this goes.
// A frame whose slot could not be pinned is a private copy owned here.
class PinnedFrames {
public:
    PinnedFrames() = default;
    PinnedFrames(PinnedFrames&& other) noexcept { *this = std::move(other); }
    PinnedFrames& operator=(PinnedFrames&& other) noexcept;
    PinnedFrames(const PinnedFrames&) = delete;
    PinnedFrames& operator=(const PinnedFrames&) = delete;
    ~PinnedFrames() { release(); }

    const std::vector<KinectDeviceFrame>& records() const { return mRecords; }
    // Each record's sequence (see FrameTable::latestSequences).
    const std::vector<std::uint64_t>& sequences() const { return mSequences; }

private:
    friend class FrameTable;
    void release();

    std::vector<KinectDeviceFrame> mRecords;
    std::vector<std::atomic<int>*> mPins;
    std::vector<std::unique_ptr<std::uint8_t[]>> mCopies;
    std::vector<std::uint64_t> mSequences;
};

class FrameTable {
public:
    // The bytes a table and its frame buffers take in shared memory.
    static std::size_t sharedSize();
    // The most resident memory the table's frames take, in bytes. Every
    // online device may hold all kSlotsPerDevice buffers of
    // KINECT_FRAME_CAPACITY bytes; each render client holds one reply at a
    // time, and a reply holds at most one frame per online device, either a
    // pinned slot of a device gone offline since or a private copy. Offline
    // devices hold nothing else. The table's own records are added, rounded
    // up to whole pages. Slots that replies unpinned after their device went
    // offline count until the next releaseOfflineMemory(). framesAsSent: a
    // render client taking frames as sent is in, so that each slot may hold
    // its frame inflated too.
    static std::size_t memoryCeiling(std::size_t onlineDevices, std::size_t renderClients,
                                     bool framesAsSent = false);
    // Placed in shared, sharedSize() zero-filled bytes of a shared mapping
    // that processes forked later share with this one; on the heap when
    // shared is null.
    explicit FrameTable(void* shared = nullptr);
    // The table that another process placed in a shared mapping, which this
    // process mapped too, at an address of its own.
    static FrameTable attachedTo(void* shared) { return FrameTable(shared, Placement::Existing); }
    ~FrameTable();
    FrameTable(const FrameTable&) = delete;
    FrameTable& operator=(const FrameTable&) = delete;

    // ---- The main process's side --------------------------------------------
    // The entry of an SN: its own, else a new one, else the one offline the
    // longest (reclaimed: its SN changes, its frames are forgotten, its
    // counters restart). -1 only when every entry is online. Call
    // setOnline(entry, true) right after, or the entry may be reclaimed.
    int entryFor(const char* sn);
    // Online: the device's connection is in (stamps its activity now).
    // Offline: also stamps when it went, and gives the memory of its frame
    // buffers back to the system (those no reply pins; the rest later).
    // Either way the device has no frame.
    void setOnline(int entry, bool online);
    // Gives back the frame memory of offline entries that replies still
    // pinned at setOnline(false); the main loop calls it once per status
    // interval. Cheap when there is nothing to do.
    void releaseOfflineMemory();
    // Frame buffers that hold memory: handed out to be filled and not given
    // back since.
    std::size_t buffersHeld() const;
    // Whose the entry is: a device relayed from an upstream mediator, or a
    // local one (an entry never marked is local).
    void setRelayed(int entry, bool relayed);

    // ---- The entry's writer's side ------------------------------------------
    // A record to receive the device's next frame into, with its SN and data
    // type set: a slot no reply is reading and not the latest. Null when the
    // entry is offline or no slot is free; the frame then goes to scratch.
    KinectDeviceFrame* slotToFill(int entry, std::uint8_t dataType);
    // Counts a received frame (a filled slot or scratch), stamps activity
    // and, for a filled slot of an online entry, makes it the device's latest
    // frame; a frame of 0 bytes forgets the latest one instead. lz4Block: the
    // frame is the device's LZ4 block as it uploaded it (received as sent),
    // inflated only once a plain reply wants it.
    void publish(int entry, const KinectDeviceFrame* frame, bool lz4Block = false);
    // Whether a render client that takes frames as sent is in: only then do
    // writers receive frames as sent, so that without one no frame is kept
    // twice.
    bool framesAsSentWanted() const { return mTable->asSentClients.load() > 0; }
    void forgetFrame(int entry);
    // A frame or a connection arrived now.
    void noteActivity(int entry);

    // ---- Any process's side ---------------------------------------------------
    // Online and active within the last ms milliseconds (steady clock, valid
    // across processes).
    bool activeWithin(int entry, int ms) const;
    // Milliseconds since the entry's last frame, or since it came online
    // when no frame arrived since; and whether one did.
    std::int64_t silentForMs(int entry) const;
    bool sentFrameSinceOnline(int entry) const;
    // Frames and bytes received into the entry since it was assigned to its
    // SN; the main loop turns them into rates.
    std::uint64_t framesReceived(int entry) const;
    std::uint64_t bytesReceived(int entry) const;
    // The entry's SN (12 raw bytes) and whether it is online.
    RawSN snOf(int entry) const;
    bool isOnline(int entry) const;
    // The entry that holds sn, or -1; assigns none.
    int entryOf(const char* sn) const;
    // A local device holds the entry, or held it until at most ms
    // milliseconds ago.
    bool heldLocallyWithin(int entry, int ms) const;
    // The online devices' SNs, in SN order.
    std::vector<RawSN> onlineDevices() const;
    // The latest frames of the online devices with a frame, only those in
    // bound unless it is empty, pinned or copied, in the form asked for. A
    // frame received as sent is inflated for a plain reply once, by the
    // first reply that wants it, into a buffer of its slot that every later
    // plain reply shares; a block that does not inflate is left out.
    PinnedFrames pinLatest(const std::vector<RawSN>& bound,
                           FrameForm form = FrameForm::Plain) const;
    // A render client that takes frames as sent comes in (true) or leaves.
    void countAsSentClient(bool joining) {
        if (joining) {
            mTable->asSentClients.fetch_add(1);
        } else {
            mTable->asSentClients.fetch_sub(1);
        }
    }
    // The sequence of each device's latest frame, for the online devices
    // with a frame in bound (every one when it is empty). A frame's sequence
    // identifies it: the entry's count of published frames when it was
    // published, never reused for another frame of the entry.
    std::vector<std::pair<RawSN, std::uint64_t>> latestSequences(
        const std::vector<RawSN>& bound) const;
    // Counts every frame made a device's latest, on any entry; it only grows
    // (modulo 2^32). Read it before checking the frames, then wait on it.
    std::uint32_t publishCount() const { return mTable->publishes.load(); }
    // Returns once publishCount() differs from seen, or after at most ms
    // milliseconds, or earlier on a signal. Idle waiting takes no CPU where
    // the platform can sleep on a shared counter (a futex on Linux);
    // elsewhere it sleeps in short steps.
    void waitForPublish(std::uint32_t seen, int ms) const;
    // Bytes sent to render clients, counted by whoever sent them.
    void countSent(std::uint64_t bytes) { mTable->sentBytes.fetch_add(bytes); }
    std::uint64_t sentBytes() const { return mTable->sentBytes.load(); }

private:
    // The inflated copy of a slot's LZ4 block: none yet, being made by one
    // reply (the others wait for it), made, or the block did not inflate.
    enum Inflation : std::uint32_t { kNotInflated, kInflating, kInflated, kNotInflatable };
    struct Slot {
        std::atomic<int> readers;
        std::atomic<bool> holdsMemory;        // handed out since its memory was last given back
        std::atomic<std::uint64_t> sequence;  // of the frame it holds, set as it is published
        std::atomic<bool> lz4Block;           // record holds the device's LZ4 block as sent
        std::atomic<std::uint32_t> inflation;
        // The records are packed; aligned here, their frameBuffer pointers are too.
        alignas(alignof(std::uint8_t*)) KinectDeviceFrame record;
        // The inflated frame, in the slot's second buffer, once inflated.
        alignas(alignof(std::uint8_t*)) KinectDeviceFrame plain;
    };
    // The SN as atomic words, so that a reader in another process never
    // races plain bytes with the main process changing it.
    static constexpr std::size_t kSnWords = KINECT_SN_LENGTH / sizeof(std::uint32_t);
    struct Entry {
        // Odd while the main process changes the SN; readers retry then, and
        // when it changed under them.
        std::atomic<std::uint32_t> generation;
        std::atomic<std::uint32_t> sn[kSnWords];
        std::atomic<bool> online;
        std::atomic<bool> relayed;            // its device comes from an upstream mediator
        std::atomic<bool> memoryPending;      // offline, with pinned slots still holding memory
        std::atomic<int> latest;              // slot of the latest frame, or -1
        std::atomic<std::int64_t> activeAt;   // steady clock, nanoseconds
        std::atomic<std::int64_t> offlineAt;  // steady clock, nanoseconds; 0 when never online
        std::atomic<std::uint64_t> frames;
        std::atomic<std::uint64_t> bytes;
        std::atomic<std::uint64_t> published;  // frames made the latest, never reset
        // frames when it last came online
        std::atomic<std::uint64_t> framesAtOnline;
        Slot slots[kSlotsPerDevice];
    };
    struct Table {
        std::atomic<std::uint32_t> entries;  // in use, in order of assignment
        std::atomic<std::uint64_t> sentBytes;
        // Futex word on Linux: bumped on every publish; waiters counts the
        // processes asleep on it, so that a publish wakes nobody for nothing.
        std::atomic<std::uint32_t> publishes;
        std::atomic<std::uint32_t> waiters;
        std::atomic<std::uint32_t> asSentClients;  // render clients taking frames as sent
        Entry entry[kMaxDevices];
    };
    static_assert(KINECT_SN_LENGTH % sizeof(std::uint32_t) == 0);
    static_assert(std::atomic<std::int64_t>::is_always_lock_free);
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));  // a futex word
    // A table in shared memory is never destroyed, only unmapped.
    static_assert(std::is_trivially_destructible_v<Table>);

    enum class Placement { New, Existing };
    FrameTable(void* shared, Placement placement);

    static RawSN readSN(const Entry& entry);
    void writeSN(Entry& entry, const char* sn);
    int reclaimableEntry() const;
    bool releaseSlotMemory(std::size_t entry, int slot);
    bool releaseUnpinnedMemory(std::size_t entry);
    std::uint8_t* frameBuffer(std::size_t entry, int slot);
    // The buffer of a slot's inflated frame; heap buffers are made as a
    // block is published.
    std::uint8_t* inflatedBuffer(std::size_t entry, int slot);
    // A slot's buffer at this process's address: its frame's, or its
    // inflated frame's.
    std::uint8_t* sharedBuffer(std::size_t entry, int slot, bool inflated = false) const;
    // The slot's frame as a plain reply reads it: itself, or its block
    // inflated once; false when the block does not inflate. The caller
    // pins the slot.
    bool plainRecord(std::size_t entry, int slot, KinectDeviceFrame& record) const;
    bool inflate(std::size_t entry, int slot) const;
    static int pinLatestSlot(Entry& device, int& pinsBefore);
    std::vector<std::pair<RawSN, std::uint32_t>> wantedEntries(
        const std::vector<RawSN>& bound) const;
    void pinFrame(std::size_t entry, const RawSN& sn, FrameForm form, PinnedFrames& pinned) const;
    void wakePublishWaiters();
    static bool pinLeavesASlotToFill(const Entry& device, int latest);

    Table* mTable;
    std::uint8_t* mSharedBuffers;  // the shared table's frame buffers, one block
    std::unique_ptr<Table> mHeapTable;
    std::vector<std::unique_ptr<std::uint8_t[]>> mHeapBuffers;
};

}  // namespace quorlane::tools
