// Reads a recording's frames in file order, chunk by chunk, without the
// summary: so it also reads a file whose writer was killed, up to its last
// whole chunk. Every length is checked against what holds it and every CRC
// that the file carries is checked; a file that breaks a rule throws
// RecordingError saying what is wrong and at which offset.
#pragma once

#include <cstdint>
#include <fstream>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mcap_records.h"
#include "recording_format.h"

namespace quorlane::recording {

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
    // What a file that ends before its data section does means.
    enum class OnCut {
        Fail,  // an error: the file is cut short
        Stop,  // the end of the frames: read what is whole (recovery, --info)
    };
    // Reads the magic and the header; throws RecordingError when in does
    // not start as an MCAP file.
    explicit RecordingReader(std::istream& in, OnCut onCut = OnCut::Fail);

    // The next frame, in file order; false after the last one. The frame's
    // data stays valid until the next call.
    bool next(RecordedFrame& frame);

    // The cameras and metadata records met so far, by channel id.
    const std::map<std::uint16_t, RecordedCamera>& cameras() const { return mCameras; }
    const std::vector<Metadata>& metadata() const { return mMetadata; }
    // With OnCut::Stop, after the last frame: whether the file was cut short.
    bool cutShort() const { return mCutShort; }

private:
    struct Record {
        std::uint8_t opcode = 0;
        std::uint64_t offset = 0;
        std::uint32_t crcBefore = 0;  // of the bytes before the record
        Bytes content;
    };
    bool readRecord(Record& record);
    bool readPrefix(std::uint8_t prefix[kRecordPrefix], std::uint64_t offset);
    bool endOfFrames(const std::string& why);
    bool takeTopRecord(Record& record, RecordedFrame& frame, bool& gotFrame);
    bool takeChunkRecord(RecordedFrame& frame);
    void openChunk(const Record& record);
    void takeChannel(ByteReader& in, std::uint64_t offset);
    void fillFrame(const Message& message, std::uint64_t offset, RecordedFrame& frame) const;
    [[noreturn]] static void fail(std::uint64_t offset, const std::string& what);

    std::istream& mIn;
    OnCut mOnCut;
    std::uint64_t mFileSize = 0;
    std::uint64_t mAt = 0;   // offset of the next top-level record
    std::uint32_t mCrc = 0;  // of every byte before mAt
    bool mDone = false;
    bool mCutShort = false;

    Record mRecord;  // the last top-level record, a message's bytes included
    Bytes mChunk;    // the open chunk's records, decompressed
    std::uint64_t mChunkOffset = 0;
    std::optional<ByteReader> mChunkRecords;

    std::set<std::uint16_t> mSchemas;
    std::map<std::uint16_t, RecordedCamera> mCameras;
    std::vector<Metadata> mMetadata;
};

// The summary section of a whole file, read from its end: the statistics
// and the chunk indexes, the summary's CRC checked.
struct Summary {
    Statistics statistics;
    std::vector<ChunkIndex> chunkIndexes;
    std::vector<Channel> channels;
};
// Throws RecordingError when the file has no summary or it is damaged.
Summary readSummary(std::istream& in);

}  // namespace quorlane::recording
