// The mediator's device records. The main loop receives each device's frames
// into the slots of its entry; render clients are answered from the slot that
// holds the latest frame, which a reply pins while it sends from it, so a new
// frame never overwrites bytes that a reply is still sending. Where render
// clients are served by processes of their own, the table lives in memory
// shared with them, and the pins are atomic counts in that memory.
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
// The latest frame, the one being received, and room for replies still
// sending older ones.
constexpr int kSlotsPerDevice = 4;

// An SN as 12 raw bytes.
using RawSN = std::string;
inline RawSN rawSN(const char* sn) { return RawSN(sn, KINECT_SN_LENGTH); }

class FrameTable;

// The latest frames of some devices, in SN order, pinned until this goes.
class PinnedFrames {
public:
    PinnedFrames() = default;
    PinnedFrames(PinnedFrames&& other) noexcept { *this = std::move(other); }
    PinnedFrames& operator=(PinnedFrames&& other) noexcept;
    PinnedFrames(const PinnedFrames&) = delete;
    PinnedFrames& operator=(const PinnedFrames&) = delete;
    ~PinnedFrames() { release(); }

    const std::vector<KinectDeviceFrame>& records() const { return mRecords; }

private:
    friend class FrameTable;
    void release();

    std::vector<KinectDeviceFrame> mRecords;
    std::vector<std::atomic<int>*> mPins;
};

class FrameTable {
public:
    // The bytes a table and its frame buffers take in shared memory.
    static std::size_t sharedSize();
    // Placed in shared, sharedSize() zero-filled bytes that processes forked
    // later share with this one; on the heap when shared is null.
    explicit FrameTable(void* shared = nullptr);
    ~FrameTable();
    FrameTable(const FrameTable&) = delete;
    FrameTable& operator=(const FrameTable&) = delete;

    // ---- The main loop's side --------------------------------------------
    // The entry of an SN, made on its first connection; -1 when the table
    // is full.
    int entryFor(const char* sn);
    // Marks the device online or offline; either way it has no frame.
    void setOnline(int entry, bool online);
    // A record to receive the device's next frame into, with its SN and data
    // type set: a slot no reply is reading. Null when replies pin them all.
    KinectDeviceFrame* slotToFill(int entry, std::uint8_t dataType);
    // Makes a filled slot the device's latest frame, or forgets the frame
    // when the slot holds none.
    void publish(int entry, const KinectDeviceFrame* slot);
    void forgetFrame(int entry);

    // ---- Any process's side ------------------------------------------------
    // The online devices' SNs, in SN order.
    std::vector<RawSN> onlineDevices() const;
    // The latest frames of the online devices with a frame, only those in
    // bound unless it is empty, pinned.
    PinnedFrames pinLatest(const std::vector<RawSN>& bound) const;
    // Bytes sent to render clients, counted by whoever sent them.
    void countSent(std::uint64_t bytes) { mTable->sentBytes.fetch_add(bytes); }
    std::uint64_t sentBytes() const { return mTable->sentBytes.load(); }

private:
    struct Slot {
        std::atomic<int> readers;
        KinectDeviceFrame record;
    };
    struct Entry {
        std::atomic<bool> online;
        std::atomic<int> latest;  // slot of the latest frame, or -1
        char sn[KINECT_SN_LENGTH];
        Slot slots[kSlotsPerDevice];
    };
    struct Table {
        std::atomic<std::uint32_t> entries;  // in use, in order of first connection
        std::atomic<std::uint64_t> sentBytes;
        Entry entry[kMaxDevices];
    };
    // A table in shared memory is never destroyed, only unmapped.
    static_assert(std::is_trivially_destructible_v<Table>);

    std::uint8_t* frameBuffer(std::size_t entry, int slot);

    Table* mTable;
    std::uint8_t* mSharedBuffers;  // the shared table's frame buffers, one block
    std::unique_ptr<Table> mHeapTable;
    std::vector<std::unique_ptr<std::uint8_t[]>> mHeapBuffers;
};

}  // namespace quorlane::tools
