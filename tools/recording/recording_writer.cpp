/*
 * Builds an MCAP recording from frames: their records gather in one open chunk in memory, closed
 * chunks are compressed on threads, and the results are appended to the file in the order they
 * were closed. write() drives this frame by frame, and finish() writes what is still in memory,
 * then the cameras' metadata and the summary. mWrittenEnd and mDataCrc follow what the file holds,
 * and the offsets in the indexes and the summary are derived from mWrittenEnd. A null mFile means
 * the file is closed, after finish() or a failed write: write() then throws and finish() returns
 * at once.
 */
#include "recording_writer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "chunk_compression.h"
#include "program.h"
#include "ros_names.h"

namespace quorlane::recording {

namespace {

// A steady clock, so that setting the system's time neither closes a chunk early nor keeps it
// open. Only differences between two readings mean anything.
double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Callers set errno to 0 before the call that may fail, so that an older error is not given as the
// reason.
std::string systemReason() { return errno != 0 ? std::strerror(errno) : "an unknown error"; }

// The schemas of the two forms, by id.
constexpr std::uint16_t kCloudSchemaId = 2;
constexpr std::uint16_t kLayoutSchemaId = 3;
constexpr std::uint16_t kTfSchemaId = 4;

// An id without a case gets the point frames' schema, whose own id is kSchemaId. A new schema
// therefore needs a case here, or writeSchemaOnce() would not find its id among those written and
// would write again.
Schema schemaOf(std::uint16_t id) {
    namespace ros = tools::ros;
    switch (id) {
        case kCloudSchemaId:
            return {id, ros::kPointCloud2Type, tools::ros::kRos2SchemaEncoding,
                    ros::kPointCloud2Definition};
        case kLayoutSchemaId:
            return {id, ros::kFrameLayoutType, tools::ros::kRos2SchemaEncoding,
                    ros::kFrameLayoutDefinition};
        case kTfSchemaId:
            return {id, ros::kTfMessageType, tools::ros::kRos2SchemaEncoding,
                    ros::kTfMessageDefinition};
        default:
            return {kSchemaId, kSchemaName, kSchemaEncoding, kSchemaText};
    }
}

// Channels a camera takes in a form.
std::size_t channelsPerCamera(RecordingForm form) {
    // These counts must match the channels cameraFor() adds: a layout and a cloud for Ros2, the
    // point frames' channel as well for Both, and that one alone otherwise. mostCameras() divides
    // by them.
    switch (form) {
        case RecordingForm::Ros2:
            return 2;
        case RecordingForm::Both:
            return 3;
        default:
            return 1;
    }
}

// A recording without extrinsics gives an empty text.
std::string extrinsicsText(const Metadata& about) {
    const auto text = about.entries.find(kExtrinsicsKey);
    return text == about.entries.end() ? std::string() : text->second;
}

}  // namespace

std::string cameraRefusedText(const std::string& sn, std::size_t mostCameras) {
    return "camera " + tools::printableSN(sn.c_str()) + " not recorded: the recording holds " +
           std::to_string(mostCameras) + " cameras, as many as MCAP's channel ids allow";
}

RecordingWriter::RecordingWriter(const std::string& path, const Metadata& about)
    : mPath(path), mForm(formOf(about)) {
    // Only this metadata can grow large (an --extrinsics file's text): the
    // cameras' at the end stays far below a record's limit.
    Bytes aboutRecord;
    // The metadata and the extrinsics are checked before the file is opened, because opening with
    // "wb" empties a file already at the path.
    ByteWriter aboutOut(aboutRecord);
    writeMetadata(aboutOut, about);
    // The limit is on a record's content, so the prefix is taken off the size first.
    if (aboutRecord.size() - kRecordPrefix > kMostRecordBytes)
        throw RecordingError(
            "cannot write " + path + ": its metadata takes " + std::to_string(aboutRecord.size()) +
            " bytes, more than a record can be (" + std::to_string(kMostRecordBytes) + ")");
    std::string fault;
    if (mForm != RecordingForm::Quorlane) {
        // A trial run at time 0: it finds faults in the extrinsics before anything is written, and
        // tells whether there is a message to send at all. writeTfStatic() builds the message
        // again with the first frame's time.
        mTfText = extrinsicsText(about);
        mTfPending = tfStaticMessage(mTfText, 0, fault).has_value();
        if (!fault.empty()) throw RecordingError("cannot write " + path + ": " + fault);
    }
    errno = 0;
    mFile = std::fopen(path.c_str(), "wb");
    if (mFile == nullptr) throw RecordingError("cannot write " + path + ": " + systemReason());
    Bytes start(std::begin(kMagic), std::end(kMagic));
    ByteWriter out(start);
    writeHeader(out, mForm == RecordingForm::Quorlane ? kProfile : kRos2Profile,
                "quorlane-recording");
    // Should this write fail, writeToFile() closes the file before it throws. That matters here,
    // as the destructor does not run for a constructor that throws.
    writeToFile(start);
    // Written outside the chunks and ahead of them, so that a file cut short later still has it.
    writeMetadataRecord(about);
}

// Closes the file without finishing it: chunks not yet written are dropped and there is no
// summary. Call finish() first to keep them.
RecordingWriter::~RecordingWriter() {
    if (mFile != nullptr) (void)std::fclose(mFile);
}

// An error thrown here may concern an earlier chunk, since chunks reach the file some calls after
// their frames were added.
Written RecordingWriter::write(const RecordedFrame& frame) {
    if (mFile == nullptr) throw RecordingError("cannot write " + mPath + ": the file is closed");
    if (frame.size > kMostFrameBytes)
        throw RecordingError("cannot write " + mPath + ": a frame of " +
                             std::to_string(frame.size) + " bytes, more than a frame can be (" +
                             std::to_string(kMostFrameBytes) + ")");
    // This comes first because a new camera's channel records must be in the chunk before its
    // messages.
    const Camera* camera = cameraFor(frame);
    if (camera == nullptr) return refuse(frame.sn);
    // The index, not mChunk, tells whether the chunk has messages yet: cameraFor() may just have
    // put schema and channel records in mChunk.
    if (mChunkIndex.empty()) {
        mChunkStart = frame.logTimeNs;
        mChunkEnd = frame.logTimeNs;
        mChunkOpenedAt = secondsNow();
    }
    if (mTfPending) writeTfStatic(frame);
    // Channel ids start at 1, so 0 means the camera has no such channel. In a file of both forms a
    // frame becomes three messages: point frame, layout and cloud.
    if (camera->channel != 0) addMessage(camera->channel, frame, frame.data, frame.size);
    if (camera->cloudChannel != 0) {
        const Ros2Frame ros = ros2Frame(frame);
        // The layout goes before its cloud, with the same sequence and time, so that a reader in
        // file order has it when the cloud comes.
        addMessage(camera->layoutChannel, frame, ros.layout.data(), ros.layout.size());
        addMessage(camera->cloudChannel, frame, ros.cloud.data(), ros.cloud.size());
    }
    ++mChunkFrames;
    // Size and age are looked at only when a frame arrives. A chunk can thus pass kChunkBytes by
    // its last frame, and stays open while no frames come.
    if (mChunk.size() >= kChunkBytes || secondsNow() - mChunkOpenedAt >= kChunkSeconds)
        closeChunk();
    writeReadyChunks();
    return Written::Frame;
}

void RecordingWriter::addMessage(std::uint16_t channel, const RecordedFrame& frame,
                                 const std::uint8_t* data, std::size_t size) {
    // Frames need not come in time order: log times 500, 480 and 510 give a chunk from 480 to 510.
    mChunkStart = std::min(mChunkStart, frame.logTimeNs);
    mChunkEnd = std::max(mChunkEnd, frame.logTimeNs);
    // The size before the message is appended is the offset of its record in the uncompressed
    // chunk, so this line must stay ahead of writeMessage().
    mChunkIndex[channel].emplace_back(frame.logTimeNs, mChunk.size());
    ByteWriter out(mChunk);
    writeMessage(out, {channel, frame.frameIndex, frame.logTimeNs, frame.logTimeNs, data, size});
    countMessage(channel, frame.logTimeNs);
}

// /tf_static with the first frame, at its time, so that a converted file
// has the transforms at its start too.
void RecordingWriter::writeTfStatic(const RecordedFrame& first) {
    // Numbered as in addChannel(), by the channels so far plus one. Both places must push to
    // mChannels, or two channels would share an id.
    const std::uint16_t channel = static_cast<std::uint16_t>(mChannels.size() + 1);
    writeSchemaOnce(kTfSchemaId);
    Channel tf{channel, kTfSchemaId, tools::ros::kTfStaticTopic, tools::ros::kCdrEncoding, {}};
    ByteWriter out(mChunk);
    writeChannel(out, tf);
    mChannels.push_back(tf);
    // The stamp of every transform is the frame's time.
    std::string ignored;
    // mTfPending is set only when the constructor got a message from this same text, so the result
    // is used without a test.
    const std::optional<Bytes> message = tfStaticMessage(mTfText, first.logTimeNs, ignored);
    RecordedFrame at = first;
    at.frameIndex = 0;
    addMessage(channel, at, message->data(), message->size());
    mTfPending = false;
}

// The refused cameras are remembered up to kMostCameras, so that each is
// reported once while their memory stays bounded.
Written RecordingWriter::refuse(const std::string& sn) {
    // Once the set is full nothing more is inserted, and a camera refused for the first time is
    // also answered with CameraRefusedBefore.
    if (mRefused.size() >= kMostCameras || !mRefused.insert(sn).second)
        return Written::CameraRefusedBefore;
    return Written::CameraRefused;
}

std::size_t RecordingWriter::mostCameras() const {
    // The ROS forms keep one id back even when there are no extrinsics to send. If there were 100
    // ids, a file of both forms would hold (100 - 1) / 3 = 33 cameras.
    const std::size_t reserved = mForm == RecordingForm::Quorlane ? 0 : 1;  // /tf_static
    return (kMostCameras - reserved) / channelsPerCamera(mForm);
}

void RecordingWriter::countMessage(std::uint16_t channel, std::uint64_t logTime) {
    // The first message sets the start outright, so that the minimum below is not taken against
    // the initial value.
    if (mStatistics.messageCount == 0) mStatistics.messageStartTime = logTime;
    mStatistics.messageStartTime = std::min(mStatistics.messageStartTime, logTime);
    mStatistics.messageEndTime = std::max(mStatistics.messageEndTime, logTime);
    ++mStatistics.messageCount;
    ++mChannelCounts[channel];
}

// A camera's channels, their records put in the open chunk on its first
// frame (each schema's with its first channel), so that a reader meets them
// before the camera's messages in any whole chunk; none past mostCameras(),
// as ids would wrap.
const RecordingWriter::Camera* RecordingWriter::cameraFor(const RecordedFrame& frame) {
    const auto known = mCameras.find(frame.sn);
    if (known != mCameras.end()) return &known->second;
    // Tested before any channel is added, so a refused camera uses up no id and leaves no records
    // in the chunk.
    if (mCameras.size() >= mostCameras()) return nullptr;
    Camera camera;
    camera.dataType = frame.dataType;
    // The two conditions overlap on purpose: a file of both forms passes both and gets all three
    // channels.
    if (mForm != RecordingForm::Ros2)
        camera.channel =
            addChannel(frame, kSchemaId, "/quorlane/" + tools::printableSN(frame.sn.c_str()),
                       kMessageEncoding);
    if (mForm != RecordingForm::Quorlane) {
        camera.layoutChannel =
            addChannel(frame, kLayoutSchemaId, layoutTopic(frame.sn), tools::ros::kCdrEncoding);
        camera.cloudChannel = addChannel(frame, kCloudSchemaId, tools::ros::pointsTopic(frame.sn),
                                         tools::ros::kCdrEncoding);
    }
    return &(mCameras[frame.sn] = camera);
}

std::uint16_t RecordingWriter::addChannel(const RecordedFrame& frame, std::uint16_t schemaId,
                                          const std::string& topic, const std::string& encoding) {
    Channel channel;
    channel.id = static_cast<std::uint16_t>(mChannels.size() + 1);
    channel.schemaId = schemaId;
    channel.topic = topic;
    channel.messageEncoding = encoding;
    channel.metadata = {{kSnKey, tools::printableSN(frame.sn.c_str())},
                        {kSnHexKey, snHex(frame.sn)},
                        {kDataTypeKey, std::to_string(frame.dataType)}};
    // The schema's record must precede the channel's, which refers to it by id.
    writeSchemaOnce(schemaId);
    ByteWriter out(mChunk);
    writeChannel(out, channel);
    mChannels.push_back(channel);
    return channel.id;
}

void RecordingWriter::writeSchemaOnce(std::uint16_t id) {
    // Schemas are written once per file, into whichever chunk is open at the time. mSchemas is
    // also the list the summary repeats.
    for (const Schema& written : mSchemas)
        if (written.id == id) return;
    const Schema schema = schemaOf(id);
    ByteWriter out(mChunk);
    writeSchema(out, schema);
    mSchemas.push_back(schema);
}

// The Chunk record of records, compressed, and its message indexes, with
// their CRC: nothing in them depends on where they land in the file, so
// chunks are made ready on threads of their own. The index's offsets are
// from the chunk's start.
RecordingWriter::ReadyChunk RecordingWriter::prepareChunk(const Bytes& records,
                                                          const MessageIndexes& entries,
                                                          std::uint64_t start, std::uint64_t end,
                                                          std::uint64_t frames) {
    Chunk chunk;
    chunk.messageStartTime = start;
    chunk.messageEndTime = end;
    chunk.uncompressedSize = records.size();
    chunk.uncompressedCrc = crc32Of(records.data(), records.size());
    chunk.compression = kChunkCompression;
    const Bytes compressed = compressChunk(records.data(), records.size());
    // The chunk only points at these bytes, so compressed must live until writeChunk() has copied
    // them out.
    chunk.records = compressed.data();
    chunk.recordsSize = compressed.size();

    ReadyChunk ready;
    ready.frames = frames;
    ByteWriter out(ready.bytes);
    writeChunk(out, chunk);
    ChunkIndex& index = ready.index;
    index.messageStartTime = start;
    index.messageEndTime = end;
    // Taken before the message indexes are appended. With a chunk record of 1000 bytes and indexes
    // of 60 and 40, the index offsets are 1000 and 1060 and messageIndexLength is 100.
    index.chunkLength = ready.bytes.size();
    for (const auto& [channel, channelEntries] : entries) {
        index.messageIndexOffsets.emplace_back(channel, ready.bytes.size());
        writeMessageIndex(out, channel, channelEntries);
    }
    index.messageIndexLength = ready.bytes.size() - index.chunkLength;
    index.compression = chunk.compression;
    index.compressedSize = compressed.size();
    index.uncompressedSize = records.size();
    // Computed on the chunk's thread, so that the writing thread has only to combine it with the
    // file's CRC.
    ready.crc = crc32Of(ready.bytes.data(), ready.bytes.size());
    return ready;
}

// Hands the open chunk to a thread that makes it ready, and waits for the
// oldest to be written while more than kChunksInFlight are on their way.
void RecordingWriter::closeChunk() {
    if (mFile == nullptr || mChunkIndex.empty()) return;
    // launch::async is needed: a deferred future would not report ready in writeReadyChunks(). The
    // records are moved into the lambda, which does not capture the writer, so the thread shares
    // no state with the next chunk.
    mInFlight.push_back(std::async(std::launch::async,
                                   [records = std::move(mChunk), entries = std::move(mChunkIndex),
                                    start = mChunkStart, end = mChunkEnd, frames = mChunkFrames] {
                                       return prepareChunk(records, entries, start, end, frames);
                                   }));
    // Moved-from containers are in an unspecified state. Clearing them makes sure the next chunk
    // starts empty, which write() tells by mChunkIndex.
    mChunk.clear();
    mChunkIndex.clear();
    mChunkFrames = 0;
    while (mInFlight.size() > kChunksInFlight) writeOldestChunk();
}

void RecordingWriter::writeOldestChunk() {
    // get() waits for the thread and throws here whatever was thrown on it.
    ReadyChunk ready = mInFlight.front().get();
    mInFlight.pop_front();
    ChunkIndex& index = ready.index;
    index.chunkStartOffset = mWrittenEnd;
    // Turns offsets from the chunk's start into file offsets, so it must come before writeToFile()
    // moves mWrittenEnd. A chunk landing at 5000 with index offsets 1000 and 1060 gets 6000 and
    // 6060.
    for (auto& offset : index.messageIndexOffsets) offset.second += mWrittenEnd;
    writeToFile(ready.bytes, ready.crc);
    // Added after the write has succeeded, so that the summary and the count in writeToFile()'s
    // error cover whole chunks on file.
    mChunkIndexes.push_back(index);
    mFramesOnDisk += ready.frames;
}

// Writes the chunks whose compression is done, in order, without waiting.
void RecordingWriter::writeReadyChunks() {
    // Looks at the oldest chunk alone: a later one that is done sooner waits, which keeps the file
    // in recording order.
    while (mFile != nullptr && !mInFlight.empty() &&
           mInFlight.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        writeOldestChunk();
}

void RecordingWriter::flushChunk() {
    // Closes the chunk however small it is, then waits for every chunk on its way.
    closeChunk();
    while (mFile != nullptr && !mInFlight.empty()) writeOldestChunk();
}

void RecordingWriter::writeMetadataRecord(const Metadata& metadata) {
    Bytes bytes;
    ByteWriter out(bytes);
    writeMetadata(out, metadata);
    // The record's place, kept for the summary, has to be read before the write moves mWrittenEnd.
    const std::uint64_t offset = mWrittenEnd;
    writeToFile(bytes);
    mMetadata.push_back({offset, bytes.size(), metadata.name});
}

// Whole records, flushed. A write that fails leaves the file cut back to
// the records before it, and closed.
void RecordingWriter::writeToFile(const Bytes& bytes) {
    writeToFile(bytes, crc32Of(bytes.data(), bytes.size()));
}

void RecordingWriter::writeToFile(const Bytes& bytes, std::uint32_t crc) {
    errno = 0;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), mFile) == bytes.size() &&
                         std::fflush(mFile) == 0;
    if (written) {
        // Gives the CRC of the whole file so far from the two parts' CRCs and the second one's
        // length, without reading earlier bytes again. It starts with the opening magic.
        mDataCrc = crc32Combine(mDataCrc, crc, bytes.size());
        mWrittenEnd += bytes.size();
        return;
    }
    // Taken before fclose(), which may change errno.
    const std::string reason = systemReason();
    (void)std::fclose(mFile);
    mFile = nullptr;
    std::error_code ignored;
    // Cut after closing, since fclose() may still write buffered bytes. mWrittenEnd has not moved,
    // so it is the end of the last whole write. A failure to cut is ignored in favour of the
    // write's own error.
    std::filesystem::resize_file(mPath, mWrittenEnd, ignored);
    throw RecordingError("cannot write " + mPath + ": " + reason + "; the " +
                         std::to_string(mChunkIndexes.size()) +
                         " whole chunks written before stay readable");
}

// The order matters: chunks first, then the cameras' metadata, and the tail last, because it holds
// the offsets, counts and CRC of all that precedes it.
void RecordingWriter::finish() {
    if (mFile == nullptr) return;
    flushChunk();
    Metadata cameras{kCamerasMetadata, {}};
    for (const auto& [sn, camera] : mCameras)
        cameras.entries[tools::printableSN(sn.c_str())] =
            "data_type=" + std::to_string(camera.dataType);
    writeMetadataRecord(cameras);
    const Bytes tail = summaryTail();
    // The tail is not part of the data section's CRC, which it holds.
    const std::uint32_t crc = mDataCrc;
    writeToFile(tail);
    mDataCrc = crc;
    errno = 0;
    // Closing can report a late write error, so its result counts. mFile is cleared before the
    // throw so that the destructor does not close it again.
    const int closed = std::fclose(mFile);
    mFile = nullptr;
    if (closed != 0) throw RecordingError("cannot write " + mPath + ": " + systemReason());
}

// DataEnd, the summary section, the summary offsets, the footer and the
// closing magic, for a file of mWrittenEnd bytes so far.
Bytes RecordingWriter::summaryTail() {
    Bytes tail;
    ByteWriter out(tail);
    writeDataEnd(out, mDataCrc);
    // Positions in tail become file offsets by adding mWrittenEnd: with 10000 bytes written and a
    // summary at 13 in tail, the footer says 10013.
    const std::size_t summaryAt = tail.size();
    std::vector<std::pair<std::uint8_t, std::size_t>> groups;  // opcode, start in tail
    appendSummaryGroups(out, groups);
    const std::size_t offsetsAt = tail.size();
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // A group ends where the next starts, and the last one at offsetsAt. Groups at 13, 200 and
        // 500 with offsetsAt 800 have lengths 187, 300 and 300.
        const std::size_t end = g + 1 < groups.size() ? groups[g + 1].second : offsetsAt;
        writeSummaryOffset(out, groups[g].first, mWrittenEnd + groups[g].second,
                           end - groups[g].second);
    }
    writeFooter(out, {mWrittenEnd + summaryAt, mWrittenEnd + offsetsAt, 0}, summaryAt);
    out.raw(kMagic, sizeof kMagic);
    return tail;
}

void RecordingWriter::appendSummaryGroups(
    ByteWriter& out, std::vector<std::pair<std::uint8_t, std::size_t>>& groups) {
    // Notes where a group starts, so it must be called before the group's first record is written.
    const auto group = [&](std::uint8_t opcode) {
        groups.emplace_back(opcode, out.bytes().size());
    };
    // Empty groups are left out. Adding a channel also writes its schema, so mSchemas has an entry
    // whenever mChannels does.
    if (!mChannels.empty()) {
        group(kSchema);
        for (const Schema& schema : mSchemas) writeSchema(out, schema);
        group(kChannel);
        for (const Channel& channel : mChannels) writeChannel(out, channel);
    }
    // The counts are filled in here because they are final only once finish() has written the
    // chunks and the metadata.
    mStatistics.schemaCount = static_cast<std::uint16_t>(mSchemas.size());
    mStatistics.channelCount = static_cast<std::uint32_t>(mChannels.size());
    mStatistics.metadataCount = static_cast<std::uint32_t>(mMetadata.size());
    mStatistics.chunkCount = static_cast<std::uint32_t>(mChunkIndexes.size());
    mStatistics.channelMessageCounts.assign(mChannelCounts.begin(), mChannelCounts.end());
    group(kStatistics);
    writeStatistics(out, mStatistics);
    if (!mChunkIndexes.empty()) {
        group(kChunkIndex);
        for (const ChunkIndex& index : mChunkIndexes) writeChunkIndex(out, index);
    }
    // Needs no test for emptiness: the constructor and finish() have both written a metadata
    // record by now.
    group(kMetadataIndex);
    for (const MetadataPlace& place : mMetadata)
        writeMetadataIndex(out, place.offset, place.length, place.name);
}

}  // namespace quorlane::recording
