#include "recording_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "chunk_compression.h"
#include "ros2_form.h"
#include "ros_cdr.h"
#include "ros_names.h"

namespace quorlane::recording {

namespace {

// LZ4 expands data by at most 255 times: a chunk claiming more is damaged,
// and its claim is not allocated.
constexpr std::uint64_t kMostExpansion = 255;
// A recording holds two metadata records; a file with many more is damaged.
constexpr std::size_t kMostMetadataRecords = 64;
// A salvaging reader looks for the next whole chunk this much at a time.
constexpr std::size_t kScanBlock = 1u << 20;
// A MessageIndex record's opcode, length, channel id and array length.
constexpr std::size_t kIndexHead = kRecordPrefix + 6;
const char* const kMends = " (quorlane-record --recover mends it)";

std::string tooLarge(const std::string& what, std::uint64_t size) {
    return what + " " + std::to_string(size) + " bytes, more than a recording holds (at most " +
           std::to_string(kMostRecordBytes) + ")";
}

// Why a chunk's stated size cannot be true, or nothing.
std::string chunkSizeFault(const Chunk& chunk) {
    if (chunk.uncompressedSize > kMostRecordBytes)
        return tooLarge("a chunk states", chunk.uncompressedSize);
    if (chunk.uncompressedSize > kMostExpansion * chunk.recordsSize + kRecordPrefix)
        return "a chunk claims " + std::to_string(chunk.uncompressedSize) +
               " bytes, more than its " + std::to_string(chunk.recordsSize) + " bytes can hold";
    return {};
}

// The records of a chunk, decompressed; throws RecordingError.
Bytes chunkRecords(const Chunk& chunk) {
    if (chunk.compression == kChunkCompression)
        return decompressChunk(chunk.records, chunk.recordsSize,
                               static_cast<std::size_t>(chunk.uncompressedSize));
    if (chunk.compression.empty() && chunk.uncompressedSize == chunk.recordsSize)
        return Bytes(chunk.records, chunk.records + chunk.recordsSize);
    throw RecordingError("a chunk compressed with '" + chunk.compression +
                         "', which this reader does not know");
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What a channel of a recording carries, by its encoding and topic.
ChannelRole roleOf(const Channel& channel) {
    if (channel.messageEncoding == kMessageEncoding) return ChannelRole::Frames;
    if (channel.messageEncoding != tools::ros::kCdrEncoding) return ChannelRole::None;
    if (channel.topic == tools::ros::kTfStaticTopic) return ChannelRole::Ignored;
    if (endsWith(channel.topic, kPointsSuffix)) return ChannelRole::Cloud;
    if (endsWith(channel.topic, kLayoutSuffix)) return ChannelRole::Layout;
    return ChannelRole::None;
}

// The schema a role's channel must name, when the schema is known.
const char* schemaOfRole(ChannelRole role) {
    if (role == ChannelRole::Cloud) return tools::ros::kPointCloud2Type;
    if (role == ChannelRole::Layout) return tools::ros::kFrameLayoutType;
    return nullptr;
}

// Why a channel is not a camera of a recording, or nothing (camera filled).
std::string cameraFault(const Channel& channel, RecordedCamera& camera) {
    const auto hex = channel.metadata.find(kSnHexKey);
    const auto type = channel.metadata.find(kDataTypeKey);
    if (hex == channel.metadata.end() || !snFromHex(hex->second, camera.sn) ||
        type == channel.metadata.end())
        return "channel " + std::to_string(channel.id) + " (" + channel.topic +
               ") is not a camera of a Quorlane recording";
    const unsigned long dataType = std::strtoul(type->second.c_str(), nullptr, 10);
    if (type->second.empty() || dataType > 255)
        return "channel " + std::to_string(channel.id) + " has the data type '" + type->second +
               "', not a number of 0 to 255";
    camera.dataType = static_cast<std::uint8_t>(dataType);
    return {};
}

// The records a salvaging reader takes in the data section; any other is
// taken for damage (a length gone wrong lands on such bytes).
bool isDataRecord(std::uint8_t opcode) {
    switch (opcode) {
        case kSchema:
        case kChannel:
        case kMessage:
        case kChunk:
        case kMessageIndex:
        case kMetadata:
        case kDataEnd:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::ifstream openRecording(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RecordingError("cannot read " + path + ": " + std::strerror(errno));
    return in;
}

// Does not return; the switch cases that end in it depend on that instead of a break.
void RecordingReader::fail(std::uint64_t offset, const std::string& what) {
    throw RecordingError("at offset " + std::to_string(offset) + ": " + what);
}

RecordingReader::RecordingReader(std::istream& in, OnCut onCut) : mIn(in), mOnCut(onCut) {
    mFileSize = streamSize(in);
    std::uint8_t magic[sizeof kMagic] = {};
    if (!readExactly(mIn, magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0)
        throw RecordingError("not an MCAP file: it does not start with the MCAP magic");
    try {
        mDataEnd = checkFileEnd(mIn, mFileSize).dataEnd();
    } catch (const RecordingError& error) {
        if (mOnCut == OnCut::Fail) throw RecordingError(error.what() + std::string(kMends));
        mEndFault = error.what();
    }
    seek(mIn, sizeof magic);
    mCrc = crc32Of(magic, sizeof magic);
    mAt = sizeof magic;
    try {
        Record header;
        if (!readRecord(header) || header.opcode != kHeader)
            fail(sizeof magic, "an MCAP file starts with a Header record");
    } catch (const RecordingError& error) {
        if (mOnCut != OnCut::Salvage) throw;
        if (!resumeAfter(error.what())) mDone = true;
    }
}

// The next top-level record; false when the data ends there (cut short,
// with OnCut::Stop). Its bytes count in the data section's CRC. A record
// is held whole in memory: its length is bounded first.
bool RecordingReader::readRecord(Record& record) {
    mRecordAt = mAt;
    mRecordOpcode = 0;
    std::uint8_t prefix[kRecordPrefix];
    if (!readPrefix(prefix, mAt)) return false;
    mRecordOpcode = prefix[0];
    const std::uint64_t length = little64(prefix + 1);
    const std::uint64_t left = mFileSize - mAt - kRecordPrefix;
    if (length > left) {
        const std::string what = "a " + opcodeName(prefix[0]) + " record of " +
                                 std::to_string(length) + " bytes runs past the end of the file (" +
                                 std::to_string(left) + " bytes left)";
        return endOfFrames(what);
    }
    if (length > kMostRecordBytes)
        fail(mAt, tooLarge("a " + opcodeName(prefix[0]) + " record of", length));
    record.opcode = prefix[0];
    record.offset = mAt;
    record.crcBefore = mCrc;
    record.content.resize(static_cast<std::size_t>(length));
    if (!readExactly(mIn, record.content.data(), length))
        return endOfFrames("the file cannot be read");
    mCrc = crc32Of(prefix, sizeof prefix, mCrc);
    mCrc = crc32Of(record.content.data(), record.content.size(), mCrc);
    mAt += kRecordPrefix + length;
    return true;
}

bool RecordingReader::readPrefix(std::uint8_t prefix[kRecordPrefix], std::uint64_t offset) {
    // Ending exactly between records is still a cut, because a complete file reaches DataEnd first
    // and reading stops there.
    if (offset == mFileSize) return endOfFrames("the file ends before its DataEnd record");
    if (mFileSize - offset < kRecordPrefix || !readExactly(mIn, prefix, kRecordPrefix))
        return endOfFrames("the file ends inside a record's opcode and length");
    return true;
}

// A file that ends early: an error, the end of its frames, or (salvaging)
// maybe a damaged length, passed over when a whole chunk comes after it.
bool RecordingReader::endOfFrames(const std::string& why) {
    if (mOnCut == OnCut::Fail) fail(mAt, why + ": the file is cut short or damaged" + kMends);
    mCutShort = true;
    if (mOnCut == OnCut::Salvage) fail(mAt, why);
    mDone = true;
    return false;
}

bool RecordingReader::next(RecordedFrame& frame) {
    while (!mDone) {
        try {
            if (step(frame)) return true;
        } catch (const RecordingError& error) {
            if (mOnCut != OnCut::Salvage) throw;
            if (!resumeAfter(error.what())) mDone = true;
        }
    }
    return false;
}

// One record, of the open chunk or the file; true when it was a frame.
bool RecordingReader::step(RecordedFrame& frame) {
    if (mChunkRecords) return takeChunkRecord(frame);
    bool gotFrame = false;
    return readRecord(mRecord) && takeTopRecord(mRecord, frame, gotFrame) && gotFrame;
}

// Takes one record of the data section; false at its end (DataEnd).
bool RecordingReader::takeTopRecord(Record& record, RecordedFrame& frame, bool& gotFrame) {
    ByteReader in(record.content.data(), record.content.size());
    if (mOnCut == OnCut::Salvage && !isDataRecord(record.opcode))
        fail(record.offset, "a " + opcodeName(record.opcode) + " record in the data section");
    try {
        switch (record.opcode) {
            case kHeader:
                fail(record.offset, "a second Header record");
            case kSchema:
                takeSchema(readSchema(in));
                break;
            case kChannel:
                takeChannel(in, record.offset);
                break;
            case kMessage:
                gotFrame = takeMessage(in, record.offset, frame);
                break;
            case kChunk:
                openChunk(record);
                break;
            case kMetadata:
                takeMetadata(in, record.offset);
                break;
            case kDataEnd: {
                // The CRC covers the bytes before this record; a salvaging
                // reader, which may have passed over some, has checked
                // every chunk's own.
                const std::uint32_t crc = in.u32();
                if (crc != 0 && crc != record.crcBefore && mOnCut != OnCut::Salvage)
                    fail(record.offset, "the data section's CRC does not match its bytes");
                checkEnd(mAt);
                mDone = true;
                return false;
            }
            case kFooter:
                fail(record.offset, "a Footer record before the DataEnd record");
            default:
                break;  // indexes, and records of kinds a recording does not use
        }
    } catch (const FieldError& error) {
        fail(record.offset, "a " + opcodeName(record.opcode) + " record: " + error.what());
    }
    return true;
}

// The data section must end where the footer puts the summary.
void RecordingReader::checkEnd(std::uint64_t dataEnd) {
    if (!mEndFault.empty() || !mDataEnd || dataEnd == *mDataEnd) return;
    mEndFault = "the data section ends at offset " + std::to_string(dataEnd) +
                ", but the footer puts its end at " + std::to_string(*mDataEnd);
    if (mOnCut == OnCut::Fail) fail(mRecordAt, mEndFault + kMends);
}

void RecordingReader::takeSchema(const Schema& schema) { mSchemas[schema.id] = schema.name; }

// A salvaging reader takes a channel whose schema was in a lost chunk.
void RecordingReader::takeChannel(ByteReader& in, std::uint64_t offset) {
    const Channel channel = readChannel(in);
    const auto schema = mSchemas.find(channel.schemaId);
    if (channel.schemaId != 0 && schema == mSchemas.end() && mOnCut != OnCut::Salvage)
        fail(offset, "channel " + std::to_string(channel.id) + " names schema " +
                         std::to_string(channel.schemaId) +
                         ", which no Schema record before it defines");
    const ChannelRole role = roleOf(channel);
    const char* wanted = schemaOfRole(role);
    if (wanted != nullptr && schema != mSchemas.end() && schema->second != wanted)
        fail(offset, "channel " + std::to_string(channel.id) + " (" + channel.topic +
                         ") has the schema " + schema->second + ", not " + wanted);
    if (const std::string fault = takeCamera(channel, role); !fault.empty()) fail(offset, fault);
}

// Files in both forms are read from their point frames alone.
std::string RecordingReader::takeCamera(const Channel& channel, ChannelRole role) {
    const bool standard = role == ChannelRole::Cloud || role == ChannelRole::Layout;
    if (role == ChannelRole::Ignored || (standard && mPointFramesOnly)) {
        mIgnored.insert(channel.id);
        return {};
    }
    RecordedCamera camera;
    if (role == ChannelRole::None)
        return "channel " + std::to_string(channel.id) + " (" + channel.topic +
               ") is not a camera of a Quorlane recording";
    if (std::string fault = cameraFault(channel, camera); !fault.empty()) return fault;
    if (role == ChannelRole::Layout) {
        mLayoutChannels[channel.id] = camera.sn;
        return {};
    }
    if (role == ChannelRole::Cloud) mCloudChannels.insert(channel.id);
    mCameras[channel.id] = camera;
    return {};
}

void RecordingReader::knowChannels(const std::vector<Channel>& channels) {
    for (const Channel& channel : channels) {
        if (mCameras.count(channel.id) == 0 && mLayoutChannels.count(channel.id) == 0)
            (void)takeCamera(channel, roleOf(channel));
    }
}

void RecordingReader::takeMetadata(ByteReader& in, std::uint64_t offset) {
    if (mMetadata.size() == kMostMetadataRecords)
        fail(offset, "more than " + std::to_string(kMostMetadataRecords) +
                         " metadata records, more than a recording holds");
    mMetadata.push_back(readMetadata(in));
    if (mMetadata.back().name == kRecordingMetadata &&
        formOf(mMetadata.back()) == RecordingForm::Both)
        mPointFramesOnly = true;
}

// A message as a frame; false, counted as skipped, for a salvaging reader
// when no channel record it met defines the message's channel.
bool RecordingReader::takeMessage(ByteReader& in, std::uint64_t offset, RecordedFrame& frame) {
    const Message message = readMessage(in);
    if (mIgnored.count(message.channelId) != 0) return false;
    if (const auto layout = mLayoutChannels.find(message.channelId);
        layout != mLayoutChannels.end()) {
        takeLayout(message, layout->second, offset);
        return false;
    }
    const auto camera = mCameras.find(message.channelId);
    if (camera == mCameras.end()) {
        if (mOnCut == OnCut::Salvage) {
            ++mFramesSkipped;
            return false;
        }
        fail(offset, "a message on channel " + std::to_string(message.channelId) +
                         ", which no Channel record before it defines");
    }
    frame.sn = camera->second.sn;
    frame.dataType = camera->second.dataType;
    frame.frameIndex = message.sequence;
    frame.logTimeNs = message.logTime;
    frame.data = message.data;
    frame.size = message.size;
    if (mCloudChannels.count(message.channelId) != 0) rebuildFrame(frame, offset);
    return true;
}

// A layout message waits for the cloud of its camera and sequence.
void RecordingReader::takeLayout(const Message& message, const std::string& sn,
                                 std::uint64_t offset) {
    std::string error;
    std::optional<tools::ros::FrameLayout> layout =
        tools::ros::decodeFrameLayout(message.data, message.size, error);
    if (!layout)
        fail(offset, "frame " + std::to_string(message.sequence) + " on " + layoutTopic(sn) +
                         ": not a FrameLayout: " + error);
    mLayouts[sn] = {message.sequence, std::move(*layout)};
}

// The point frame of a cloud and its layout (without one: head points only).
void RecordingReader::rebuildFrame(RecordedFrame& frame, std::uint64_t offset) {
    const auto layout = mLayouts.find(frame.sn);
    const bool paired = layout != mLayouts.end() && layout->second.first == frame.frameIndex;
    const std::string fault =
        frameFromRos2(frame.data, frame.size, paired ? &layout->second.second : nullptr, mRebuilt);
    if (paired) mLayouts.erase(layout);
    if (!fault.empty())
        fail(offset, "frame " + std::to_string(frame.frameIndex) + " on " +
                         tools::ros::pointsTopic(frame.sn) + ": " + fault);
    frame.data = mRebuilt.data();
    frame.size = mRebuilt.size();
}

void RecordingReader::openChunk(const Record& record) {
    ByteReader in(record.content.data(), record.content.size());
    const Chunk chunk = readChunk(in);
    if (const std::string fault = chunkSizeFault(chunk); !fault.empty()) fail(record.offset, fault);
    try {
        mChunk = chunkRecords(chunk);
    } catch (const RecordingError& error) {
        fail(record.offset, error.what());
    }
    if (chunk.uncompressedCrc != 0 &&
        crc32Of(mChunk.data(), mChunk.size()) != chunk.uncompressedCrc)
        fail(record.offset, "a chunk's CRC does not match its records");
    mChunkOffset = record.offset;
    mChunkRecords.emplace(mChunk.data(), mChunk.size());
}

// The open chunk's next record; true when it was a frame. The chunk closes
// after its last record.
bool RecordingReader::takeChunkRecord(RecordedFrame& frame) {
    ByteReader& records = *mChunkRecords;
    if (records.left() == 0) {
        mChunkRecords.reset();
        return false;
    }
    const std::uint64_t at = records.at();
    const auto where = [&](const std::string& what) {
        fail(mChunkOffset, "record " + std::to_string(at) + " of the chunk: " + what);
    };
    try {
        const std::uint8_t opcode = records.u8();
        const std::uint64_t length = records.u64();
        if (length > records.left())
            where("a " + opcodeName(opcode) + " record of " + std::to_string(length) +
                  " bytes runs past the chunk's end");
        ByteReader in(records.take(length), static_cast<std::size_t>(length));
        switch (opcode) {
            case kSchema:
                takeSchema(readSchema(in));
                return false;
            case kChannel:
                takeChannel(in, mChunkOffset);
                return false;
            case kMessage:
                return takeMessage(in, mChunkOffset, frame);
            default:
                where("a " + opcodeName(opcode) + " record, which a chunk cannot hold");
        }
    } catch (const FieldError& error) {
        where(error.what());
    }
    return false;
}

// Salvaging: goes on at the first whole chunk after the record at
// mRecordAt, in which fault was met; false when none comes. When that
// record is a chunk, the message indexes up to the next whole chunk are
// those of chunks lost, and count the frames skipped.
bool RecordingReader::resumeAfter(const std::string& fault) {
    if (mFirstFault.empty()) mFirstFault = fault;
    mChunkRecords.reset();
    const std::optional<std::uint64_t> chunk =
        findWholeChunk(mRecordAt + 1, mRecordOpcode == kChunk);
    if (!chunk) return false;
    mCutShort = false;  // what looked like a cut was a damaged length
    mAt = *chunk;
    seek(mIn, mAt);
    return true;
}

// The offset of the first whole chunk at or after from, passing over the
// MessageIndex records on the way (counting their frames as skipped when
// countIndexed says so).
std::optional<std::uint64_t> RecordingReader::findWholeChunk(std::uint64_t from,
                                                             bool countIndexed) {
    Bytes block;
    std::uint64_t blockAt = from;
    for (std::uint64_t at = from; at + kRecordPrefix <= mFileSize; ++at) {
        const std::uint64_t blockEnd = blockAt + block.size();
        if (block.empty() || (at + kIndexHead > blockEnd && blockEnd < mFileSize)) {
            blockAt = at;
            block.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(kScanBlock, mFileSize - at)));
            seek(mIn, at);
            if (!readExactly(mIn, block.data(), block.size())) return std::nullopt;
        }
        const std::uint8_t* prefix = block.data() + (at - blockAt);
        if (prefix[0] != kChunk && prefix[0] != kMessageIndex) continue;
        const std::uint64_t length = little64(prefix + 1);
        if (length > mFileSize - at - kRecordPrefix || length > kMostRecordBytes) continue;
        if (prefix[0] == kChunk) {
            if (isWholeChunk(at, length)) return at;
            continue;
        }
        if (length < kIndexHead - kRecordPrefix) continue;
        ByteReader head(prefix + kRecordPrefix, kIndexHead - kRecordPrefix);
        (void)head.u16();  // the channel
        const std::uint32_t entries = head.u32();
        if (entries + kIndexHead - kRecordPrefix != length || entries % 16 != 0) continue;
        if (countIndexed) mFramesSkipped += entries / 16;
        at += kRecordPrefix + length - 1;
    }
    return std::nullopt;
}

// Whether the length bytes at at are a Chunk record that decompresses and
// matches its CRC. Its fields before the records are looked at first, so
// that bytes which only look like a record's start cost little.
bool RecordingReader::isWholeChunk(std::uint64_t at, std::uint64_t length) {
    constexpr std::uint64_t kFields = 8 + 8 + 8 + 4 + 4 + 3 + 8;  // compression "lz4"
    if (length < kFields) return false;
    Bytes content(static_cast<std::size_t>(kFields));
    seek(mIn, at + kRecordPrefix);
    if (!readExactly(mIn, content.data(), kFields)) return false;
    try {
        ByteReader fields(content.data(), content.size());
        (void)fields.take(16);  // the message times
        const std::uint64_t claimed = fields.u64();
        if (fields.u32() == 0 || fields.string() != kChunkCompression ||
            fields.u64() != length - kFields || claimed > kMostRecordBytes)
            return false;
        content.resize(static_cast<std::size_t>(length));
        if (!readExactly(mIn, content.data() + kFields, length - kFields)) return false;
        ByteReader in(content.data(), content.size());
        const Chunk chunk = readChunk(in);
        if (!chunkSizeFault(chunk).empty()) return false;
        const Bytes records = chunkRecords(chunk);
        return crc32Of(records.data(), records.size()) == chunk.uncompressedCrc;
    } catch (const RecordingError&) {
        return false;
    }
}

}  // namespace quorlane::recording
