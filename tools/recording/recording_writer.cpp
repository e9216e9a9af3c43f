#include "recording_writer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "chunk_compression.h"
#include "program.h"

namespace quorlane::recording {

namespace {

double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string systemReason() { return errno != 0 ? std::strerror(errno) : "an unknown error"; }

}  // namespace

std::string cameraRefusedText(const std::string& sn) {
    return "camera " + tools::printableSN(sn.c_str()) + " not recorded: the recording holds " +
           std::to_string(kMostCameras) + " cameras, as many as MCAP's channel ids allow";
}

RecordingWriter::RecordingWriter(const std::string& path, const Metadata& about) : mPath(path) {
    // Only this metadata can grow large (an --extrinsics file's text): the
    // cameras' at the end stays far below a record's limit.
    Bytes aboutRecord;
    ByteWriter aboutOut(aboutRecord);
    writeMetadata(aboutOut, about);
    if (aboutRecord.size() - kRecordPrefix > kMostRecordBytes)
        throw RecordingError(
            "cannot write " + path + ": its metadata takes " + std::to_string(aboutRecord.size()) +
            " bytes, more than a record can be (" + std::to_string(kMostRecordBytes) + ")");
    errno = 0;
    mFile = std::fopen(path.c_str(), "wb");
    if (mFile == nullptr) throw RecordingError("cannot write " + path + ": " + systemReason());
    mSchema = {kSchemaId, kSchemaName, kSchemaEncoding, kSchemaText};
    Bytes start(std::begin(kMagic), std::end(kMagic));
    ByteWriter out(start);
    writeHeader(out, kProfile, "quorlane-recording");
    writeToFile(start);
    writeMetadataRecord(about);
}

RecordingWriter::~RecordingWriter() {
    if (mFile != nullptr) (void)std::fclose(mFile);
}

Written RecordingWriter::write(const RecordedFrame& frame) {
    if (mFile == nullptr) throw RecordingError("cannot write " + mPath + ": the file is closed");
    if (frame.size > kMostFrameBytes)
        throw RecordingError("cannot write " + mPath + ": a frame of " +
                             std::to_string(frame.size) + " bytes, more than a frame can be (" +
                             std::to_string(kMostFrameBytes) + ")");
    const std::optional<std::uint16_t> known = channelFor(frame);
    if (!known) return refuse(frame.sn);
    const std::uint16_t channel = *known;
    if (mChunkIndex.empty()) {
        mChunkStart = frame.logTimeNs;
        mChunkEnd = frame.logTimeNs;
        mChunkOpenedAt = secondsNow();
    }
    mChunkStart = std::min(mChunkStart, frame.logTimeNs);
    mChunkEnd = std::max(mChunkEnd, frame.logTimeNs);
    mChunkIndex[channel].emplace_back(frame.logTimeNs, mChunk.size());
    ByteWriter out(mChunk);
    writeMessage(
        out, {channel, frame.frameIndex, frame.logTimeNs, frame.logTimeNs, frame.data, frame.size});
    countFrame(channel, frame.logTimeNs);
    if (mChunk.size() >= kChunkBytes || secondsNow() - mChunkOpenedAt >= kChunkSeconds)
        closeChunk();
    writeReadyChunks();
    return Written::Frame;
}

// The refused cameras are remembered up to kMostCameras, so that each is
// reported once while their memory stays bounded.
Written RecordingWriter::refuse(const std::string& sn) {
    if (mRefused.size() >= kMostCameras || !mRefused.insert(sn).second)
        return Written::CameraRefusedBefore;
    return Written::CameraRefused;
}

void RecordingWriter::countFrame(std::uint16_t channel, std::uint64_t logTime) {
    if (mStatistics.messageCount == 0) mStatistics.messageStartTime = logTime;
    mStatistics.messageStartTime = std::min(mStatistics.messageStartTime, logTime);
    mStatistics.messageEndTime = std::max(mStatistics.messageEndTime, logTime);
    ++mStatistics.messageCount;
    ++mChannelCounts[channel];
}

// A camera's channel, its records put in the open chunk on its first frame
// (the schema's with the first camera's), so that a reader meets them before
// the camera's messages in any whole chunk; none past kMostCameras, as ids
// would wrap.
std::optional<std::uint16_t> RecordingWriter::channelFor(const RecordedFrame& frame) {
    const auto known = mCameras.find(frame.sn);
    if (known != mCameras.end()) return known->second.channel;
    if (mChannels.size() >= kMostCameras) return std::nullopt;
    Channel channel;
    channel.id = static_cast<std::uint16_t>(mChannels.size() + 1);
    channel.schemaId = kSchemaId;
    channel.topic = "/quorlane/" + tools::printableSN(frame.sn.c_str());
    channel.messageEncoding = kMessageEncoding;
    channel.metadata = {{kSnKey, tools::printableSN(frame.sn.c_str())},
                        {kSnHexKey, snHex(frame.sn)},
                        {kDataTypeKey, std::to_string(frame.dataType)}};
    ByteWriter out(mChunk);
    if (!mSchemaWritten) writeSchema(out, mSchema);
    mSchemaWritten = true;
    writeChannel(out, channel);
    mChannels.push_back(channel);
    mCameras[frame.sn] = {channel.id, frame.dataType};
    return channel.id;
}

// The Chunk record of records, compressed, and its message indexes, with
// their CRC: nothing in them depends on where they land in the file, so
// chunks are made ready on threads of their own. The index's offsets are
// from the chunk's start.
RecordingWriter::ReadyChunk RecordingWriter::prepareChunk(const Bytes& records,
                                                          const MessageIndexes& entries,
                                                          std::uint64_t start, std::uint64_t end) {
    Chunk chunk;
    chunk.messageStartTime = start;
    chunk.messageEndTime = end;
    chunk.uncompressedSize = records.size();
    chunk.uncompressedCrc = crc32Of(records.data(), records.size());
    chunk.compression = kChunkCompression;
    const Bytes compressed = compressChunk(records.data(), records.size());
    chunk.records = compressed.data();
    chunk.recordsSize = compressed.size();

    ReadyChunk ready;
    ByteWriter out(ready.bytes);
    writeChunk(out, chunk);
    ChunkIndex& index = ready.index;
    index.messageStartTime = start;
    index.messageEndTime = end;
    index.chunkLength = ready.bytes.size();
    for (const auto& [channel, channelEntries] : entries) {
        index.messageIndexOffsets.emplace_back(channel, ready.bytes.size());
        writeMessageIndex(out, channel, channelEntries);
        ready.frames += channelEntries.size();
    }
    index.messageIndexLength = ready.bytes.size() - index.chunkLength;
    index.compression = chunk.compression;
    index.compressedSize = compressed.size();
    index.uncompressedSize = records.size();
    ready.crc = crc32Of(ready.bytes.data(), ready.bytes.size());
    return ready;
}

// Hands the open chunk to a thread that makes it ready, and waits for the
// oldest to be written while more than kChunksInFlight are on their way.
void RecordingWriter::closeChunk() {
    if (mFile == nullptr || mChunkIndex.empty()) return;
    mInFlight.push_back(std::async(
        std::launch::async,
        [records = std::move(mChunk), entries = std::move(mChunkIndex), start = mChunkStart,
         end = mChunkEnd] { return prepareChunk(records, entries, start, end); }));
    mChunk.clear();
    mChunkIndex.clear();
    while (mInFlight.size() > kChunksInFlight) writeOldestChunk();
}

void RecordingWriter::writeOldestChunk() {
    ReadyChunk ready = mInFlight.front().get();
    mInFlight.pop_front();
    ChunkIndex& index = ready.index;
    index.chunkStartOffset = mWrittenEnd;
    for (auto& offset : index.messageIndexOffsets) offset.second += mWrittenEnd;
    writeToFile(ready.bytes, ready.crc);
    mChunkIndexes.push_back(index);
    mFramesOnDisk += ready.frames;
}

// Writes the chunks whose compression is done, in order, without waiting.
void RecordingWriter::writeReadyChunks() {
    while (mFile != nullptr && !mInFlight.empty() &&
           mInFlight.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        writeOldestChunk();
}

void RecordingWriter::flushChunk() {
    closeChunk();
    while (mFile != nullptr && !mInFlight.empty()) writeOldestChunk();
}

void RecordingWriter::writeMetadataRecord(const Metadata& metadata) {
    Bytes bytes;
    ByteWriter out(bytes);
    writeMetadata(out, metadata);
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
        mDataCrc = crc32Combine(mDataCrc, crc, bytes.size());
        mWrittenEnd += bytes.size();
        return;
    }
    const std::string reason = systemReason();
    (void)std::fclose(mFile);
    mFile = nullptr;
    std::error_code ignored;
    std::filesystem::resize_file(mPath, mWrittenEnd, ignored);
    throw RecordingError("cannot write " + mPath + ": " + reason + "; the " +
                         std::to_string(mChunkIndexes.size()) +
                         " whole chunks written before stay readable");
}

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
    const std::size_t summaryAt = tail.size();
    std::vector<std::pair<std::uint8_t, std::size_t>> groups;  // opcode, start in tail
    appendSummaryGroups(out, groups);
    const std::size_t offsetsAt = tail.size();
    for (std::size_t g = 0; g < groups.size(); ++g) {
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
    const auto group = [&](std::uint8_t opcode) {
        groups.emplace_back(opcode, out.bytes().size());
    };
    if (!mChannels.empty()) {
        group(kSchema);
        writeSchema(out, mSchema);
        group(kChannel);
        for (const Channel& channel : mChannels) writeChannel(out, channel);
    }
    mStatistics.schemaCount = mChannels.empty() ? 0 : 1;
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
    group(kMetadataIndex);
    for (const MetadataPlace& place : mMetadata)
        writeMetadataIndex(out, place.offset, place.length, place.name);
}

}  // namespace quorlane::recording
