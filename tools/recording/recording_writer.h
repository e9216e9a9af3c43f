// Writes a recording: frames of any number of cameras into one MCAP file,
// in LZ4-compressed chunks, then a summary with the message counts.
//
// Chunks are compressed on threads of their own, at most kChunksInFlight
// besides the open one, and written in order as soon as they are ready.
//
// Crash safety: a chunk goes to the file whole, with its message indexes,
// and is flushed at once, so a writer killed at any time leaves every chunk
// written before readable (the open chunk, up to kChunkBytes of frames or
// kChunkSeconds of time, and those being compressed are lost). A write that
// fails (disk full) cuts the file back to the last whole chunk and throws.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mcap_records.h"
#include "recording_format.h"
#include "ros2_form.h"

namespace quorlane::recording {

// A chunk is written once it holds this many bytes of records, or once its
// first frame is this old.
constexpr std::size_t kChunkBytes = 8u << 20;
constexpr double kChunkSeconds = 1.0;
constexpr std::size_t kChunksInFlight = 3;

// What write() did with a frame.
enum class Written {
    Frame,                // the frame is in the recording
    CameraRefused,        // not recorded: a new camera, and the recording holds
                          // kMostCameras already (MCAP has no channel id left)
    CameraRefusedBefore,  // not recorded: of a camera refused before
};

// The line a recorder logs for a camera refused: "camera SN not recorded: ...",
// mostCameras those the recording holds.
std::string cameraRefusedText(const std::string& sn, std::size_t mostCameras = kMostCameras);

class RecordingWriter {
public:
    // Creates the file at path (replacing one there) and writes the magic,
    // the header and the metadata record about. The form about names
    // (kFormKey; our point frames by default) is what the file holds; the
    // standard form starts with /tf_static of about's extrinsics, when it
    // holds them. Throws RecordingError "cannot write PATH: REASON", also
    // when about is larger than a record can be (kMostRecordBytes) or its
    // extrinsics do not give transforms.
    RecordingWriter(const std::string& path, const Metadata& about);
    // Closes the file as it is: call finish() first for a complete one.
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    // Adds a frame (its camera's channel on its first frame); writes the
    // chunk when it is full or old. A new camera past kMostCameras gets no
    // channel: its frames are refused, the first one as CameraRefused (for
    // the first kMostCameras cameras refused; later ones are refused as
    // CameraRefusedBefore at once). Throws RecordingError when writing
    // fails or the frame is larger than kMostFrameBytes.
    Written write(const RecordedFrame& frame);
    // Writes the open chunk now, if it holds a frame, and every chunk
    // being compressed.
    void flushChunk();
    // Writes the open chunk, the cameras' metadata and the summary, and
    // closes the file. Throws RecordingError when writing fails.
    void finish();

    std::uint64_t bytesWritten() const { return mWrittenEnd; }
    // The frames in chunks written and flushed without error: those a
    // reader finds in the file, whatever happens to the writer after.
    std::uint64_t framesOnDisk() const { return mFramesOnDisk; }
    // The cameras the recording can hold: fewer in the standard form, whose
    // cameras take more than one channel each.
    std::size_t mostCameras() const;

private:
    struct Camera {
        std::uint16_t channel = 0;        // of our point frames (0: none)
        std::uint16_t layoutChannel = 0;  // the standard form's (0: none)
        std::uint16_t cloudChannel = 0;
        std::uint8_t dataType = 0;
    };
    struct MetadataPlace {
        std::uint64_t offset;
        std::uint64_t length;
        std::string name;
    };

    using MessageIndexes = std::map<std::uint16_t, MessageIndexEntries>;
    struct ReadyChunk {
        Bytes bytes;  // the Chunk record and its MessageIndex records
        std::uint32_t crc = 0;
        ChunkIndex index;  // offsets from the chunk's start
        std::uint64_t frames = 0;
    };
    static ReadyChunk prepareChunk(const Bytes& records, const MessageIndexes& entries,
                                   std::uint64_t start, std::uint64_t end, std::uint64_t frames);
    void closeChunk();
    void writeOldestChunk();
    void writeReadyChunks();
    const Camera* cameraFor(const RecordedFrame& frame);
    Written refuse(const std::string& sn);
    std::uint16_t addChannel(const RecordedFrame& frame, std::uint16_t schemaId,
                             const std::string& topic, const std::string& encoding);
    void writeSchemaOnce(std::uint16_t id);
    void addMessage(std::uint16_t channel, const RecordedFrame& frame, const std::uint8_t* data,
                    std::size_t size);
    void writeTfStatic(const RecordedFrame& first);
    void writeMetadataRecord(const Metadata& metadata);
    void writeToFile(const Bytes& bytes);
    void writeToFile(const Bytes& bytes, std::uint32_t crc);
    Bytes summaryTail();
    void appendSummaryGroups(ByteWriter& out,
                             std::vector<std::pair<std::uint8_t, std::size_t>>& groups);
    void countMessage(std::uint16_t channel, std::uint64_t logTime);

    std::string mPath;
    std::FILE* mFile = nullptr;
    std::uint64_t mWrittenEnd = 0;  // bytes in the file, all whole records
    std::uint64_t mFramesOnDisk = 0;
    std::uint32_t mDataCrc = 0;

    std::map<std::string, Camera> mCameras;  // by raw SN
    std::vector<Channel> mChannels;
    std::set<std::string> mRefused;  // cameras with no channel, by raw SN
    RecordingForm mForm = RecordingForm::Quorlane;
    std::string mTfText;           // the extrinsics, for /tf_static
    bool mTfPending = false;       // /tf_static is still to be written
    std::vector<Schema> mSchemas;  // those written, in order

    Bytes mChunk;  // the open chunk's records
    MessageIndexes mChunkIndex;
    std::uint64_t mChunkFrames = 0;
    std::uint64_t mChunkStart = 0;
    std::uint64_t mChunkEnd = 0;
    double mChunkOpenedAt = 0;  // seconds, steady clock

    Statistics mStatistics;
    std::map<std::uint16_t, std::uint64_t> mChannelCounts;
    std::deque<std::future<ReadyChunk>> mInFlight;
    std::vector<ChunkIndex> mChunkIndexes;
    std::vector<MetadataPlace> mMetadata;
};

}  // namespace quorlane::recording
