// Reads a recording's frames in file order, chunk by chunk, without the
// summary: so it also reads a file whose writer was killed, up to its last
// whole chunk. Every length is checked against what holds it and against
// what a recording holds at most (kMostRecordBytes), and every CRC that the
// file carries is checked, the summary's with the footer included; a file
// that breaks a rule throws RecordingError saying what is wrong and at which
// offset.
#pragma once

#include <cstdint>
#include <fstream>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mcap_file.h"
#include "mcap_records.h"
#include "recording_format.h"
#include "ros_messages.h"

namespace quorlane::recording {

// What a channel of a recording carries: a camera's point frames, a
// camera's PointCloud2s or their FrameLayouts (the standard form), something
// the reader passes over (/tf_static; the standard form in a file that holds
// both), or nothing a recording holds.
enum class ChannelRole { Frames, Cloud, Layout, Ignored, None };

// A camera of a recording: its channel's SN and data type.
struct RecordedCamera {
    std::string sn;  // 12 raw bytes
    std::uint8_t dataType = 0;
};

// The recording at path opened for reading; throws RecordingError naming the
// path and the reason when it cannot be.
std::ifstream openRecording(const std::string& path);

class RecordingReader {
public:
    // What a file that is cut short or damaged means.
    enum class OnCut {
        // An error, thrown by the constructor when the footer or the
        // summary is missing or damaged, else where the fault is met.
        Fail,
        // A file cut short ends its frames: what is whole is read. A fault
        // after the frames (summary, footer) is kept in endFault(); one
        // before them is an error. (--info)
        Stop,
        // As Stop, and any damaged record is passed over: reading goes on
        // at the next whole chunk (one that decompresses and matches its
        // CRC), found byte by byte. (recovery)
        Salvage,
    };
    // Reads the magic and the header, and checks the footer and the
    // summary; throws RecordingError when in does not start as an MCAP file
    // (or, with OnCut::Fail, does not end as one).
    explicit RecordingReader(std::istream& in, OnCut onCut = OnCut::Fail);

    // The next frame, in file order; false after the last one. The frame's
    // data stays valid until the next call.
    bool next(RecordedFrame& frame);

    // The cameras and metadata records met so far, by the channel id their
    // frames come on. A frame of the standard form is given as the point
    // frame it was made of.
    const std::map<std::uint16_t, RecordedCamera>& cameras() const { return mCameras; }
    const std::vector<Metadata>& metadata() const { return mMetadata; }
    // With OnCut::Stop or Salvage, after the last frame: whether the file
    // was cut short, and else why its end (DataEnd, summary, footer) is not
    // as it must be, or nothing.
    bool cutShort() const { return mCutShort; }
    const std::string& endFault() const { return mEndFault; }

    // With OnCut::Salvage: cameras known from elsewhere (the summary's
    // channels), for chunks whose channels were defined in a damaged one.
    // Channels that are not cameras of a recording are left out.
    void knowChannels(const std::vector<Channel>& channels);
    // With OnCut::Salvage, after the last frame: the frames passed over, as
    // far as the file tells (the message indexes of damaged chunks, and the
    // messages on channels no record defines), and the first fault met.
    std::uint64_t framesSkipped() const { return mFramesSkipped; }
    const std::string& firstFault() const { return mFirstFault; }

private:
    struct Record {
        std::uint8_t opcode = 0;
        std::uint64_t offset = 0;
        std::uint32_t crcBefore = 0;  // of the bytes before the record
        Bytes content;
    };
    bool step(RecordedFrame& frame);
    bool readRecord(Record& record);
    bool readPrefix(std::uint8_t prefix[kRecordPrefix], std::uint64_t offset);
    bool endOfFrames(const std::string& why);
    bool takeTopRecord(Record& record, RecordedFrame& frame, bool& gotFrame);
    bool takeChunkRecord(RecordedFrame& frame);
    void openChunk(const Record& record);
    void takeSchema(const Schema& schema);
    void takeChannel(ByteReader& in, std::uint64_t offset);
    std::string takeCamera(const Channel& channel, ChannelRole role);
    void takeLayout(const Message& message, const std::string& sn, std::uint64_t offset);
    void rebuildFrame(RecordedFrame& frame, std::uint64_t offset);
    void takeMetadata(ByteReader& in, std::uint64_t offset);
    void checkEnd(std::uint64_t dataEnd);
    bool takeMessage(ByteReader& in, std::uint64_t offset, RecordedFrame& frame);
    [[noreturn]] static void fail(std::uint64_t offset, const std::string& what);
    // Salvage: passing over the damage met in the record at mRecordAt.
    bool resumeAfter(const std::string& fault);
    std::optional<std::uint64_t> findWholeChunk(std::uint64_t from, bool countIndexed);
    bool isWholeChunk(std::uint64_t at, std::uint64_t length);

    std::istream& mIn;
    OnCut mOnCut;
    std::uint64_t mFileSize = 0;
    std::uint64_t mAt = 0;           // offset of the next top-level record
    std::uint64_t mRecordAt = 0;     // offset of the last one read
    std::uint8_t mRecordOpcode = 0;  // and its opcode (0: none read)
    std::uint32_t mCrc = 0;          // of every byte before mAt
    bool mDone = false;
    bool mCutShort = false;
    std::string mEndFault;
    std::optional<std::uint64_t> mDataEnd;  // where DataEnd must end, by the footer
    std::uint64_t mFramesSkipped = 0;
    std::string mFirstFault;

    Record mRecord;  // the last top-level record, a message's bytes included
    Bytes mChunk;    // the open chunk's records, decompressed
    std::uint64_t mChunkOffset = 0;
    std::optional<ByteReader> mChunkRecords;

    std::map<std::uint16_t, std::string> mSchemas;  // their names, by id
    std::map<std::uint16_t, RecordedCamera> mCameras;
    std::set<std::uint16_t> mCloudChannels;                // of mCameras
    std::map<std::uint16_t, std::string> mLayoutChannels;  // their cameras' SNs
    std::set<std::uint16_t> mIgnored;
    bool mPointFramesOnly = false;  // a file of both forms
    // The last layout of each camera (by SN), with its sequence.
    std::map<std::string, std::pair<std::uint32_t, tools::ros::FrameLayout>> mLayouts;
    Bytes mRebuilt;  // the last frame rebuilt from a cloud
    std::vector<Metadata> mMetadata;
};

}  // namespace quorlane::recording
