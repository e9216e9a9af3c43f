/*
 * Reads a recording front to back as a stream of frames, and separately reads the summary at its
 * end. The constructor checks the magic and the Header; next then pulls top-level records, keeping
 * schemas, channels and metadata as they pass and returning one frame per message. A chunk is
 * unpacked into mChunk and drained before the next top-level record is read. Frames point into
 * mRecord or mChunk, so the next call may overwrite them. A running CRC follows the top-level
 * bytes and is compared at DataEnd.
 */
#include "recording_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "chunk_compression.h"

namespace quorlane::recording {

namespace {

// LZ4 expands data by at most 255 times: a chunk claiming more is damaged,
// and its claim is not allocated.
constexpr std::uint64_t kMostExpansion = 255;
// The footer's 20 content bytes are two uint64 offsets and a uint32 CRC, so the whole record takes
// 29.
constexpr std::uint64_t kFooterSize = kRecordPrefix + 20;

// Leaves the stream at its start, which the constructor needs before reading the magic. A stream
// that cannot tell its position counts as empty.
std::uint64_t streamSize(std::istream& in) {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

std::uint64_t little64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

// A short read returns false and may leave out partly filled.
bool readExactly(std::istream& in, std::uint8_t* out, std::uint64_t size) {
    in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
    return static_cast<std::uint64_t>(in.gcount()) == size;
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
    // Must precede the first read, since measuring the size moves the stream.
    mFileSize = streamSize(in);
    std::uint8_t magic[sizeof kMagic] = {};
    if (!readExactly(mIn, magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0)
        throw RecordingError("not an MCAP file: it does not start with the MCAP magic");
    // The data section's CRC starts at the file's first byte, so the magic is counted in.
    mCrc = crc32Of(magic, sizeof magic);
    mAt = sizeof magic;
    Record header;
    // A missing or cut Header throws even with OnCut::Stop, because readRecord's false is an error
    // here.
    if (!readRecord(header) || header.opcode != kHeader)
        fail(sizeof magic, "an MCAP file starts with a Header record");
}

// The next top-level record; false when the data ends there (cut short,
// with OnCut::Stop). Its bytes count in the data section's CRC.
bool RecordingReader::readRecord(Record& record) {
    std::uint8_t prefix[kRecordPrefix];
    // On success at least the 9 prefix bytes lie beyond mAt, so the subtraction below cannot wrap.
    if (!readPrefix(prefix, mAt)) return false;
    const std::uint64_t length = little64(prefix + 1);
    const std::uint64_t left = mFileSize - mAt - kRecordPrefix;
    // Tested before the resize, so a damaged length cannot ask for more memory than the file has
    // bytes.
    if (length > left) {
        const std::string what = "a " + opcodeName(prefix[0]) + " record of " +
                                 std::to_string(length) + " bytes runs past the end of the file (" +
                                 std::to_string(left) + " bytes left)";
        return endOfFrames(what);
    }
    record.opcode = prefix[0];
    record.offset = mAt;
    // Saved before this record is added, since a DataEnd record's CRC stops just short of the
    // record itself.
    record.crcBefore = mCrc;
    record.content.resize(static_cast<std::size_t>(length));
    if (!readExactly(mIn, record.content.data(), length))
        return endOfFrames("the file cannot be read");
    // The CRC and mAt advance only after the whole record is in, so after a cut mAt still marks
    // the end of the last whole record. A record at 8 with 10 content bytes moves it to 8 + 9 + 10
    // = 27.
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

// A file that ends early: an error, or the end of its frames.
bool RecordingReader::endOfFrames(const std::string& why) {
    if (mOnCut == OnCut::Fail)
        fail(
            mAt,
            why + ": the file is cut short or damaged (quorlane-record --recover mends a cut one)");
    // With mDone set, later calls of next return false at once; mCutShort tells this end from a
    // regular one.
    mCutShort = true;
    mDone = true;
    return false;
}

bool RecordingReader::next(RecordedFrame& frame) {
    while (!mDone) {
        // An open chunk goes first, which keeps frames in file order. A false from takeChunkRecord
        // means either a record that is no frame or a chunk just closed, so the loop looks again.
        if (mChunkRecords) {
            if (takeChunkRecord(frame)) return true;
            continue;
        }
        bool gotFrame = false;
        // Reads into the member rather than a local, because a frame outside a chunk points into
        // its content after next returns.
        if (!readRecord(mRecord)) return false;
        if (!takeTopRecord(mRecord, frame, gotFrame)) return false;
        if (gotFrame) return true;
    }
    return false;
}

// Takes one record of the data section; false at its end (DataEnd).
bool RecordingReader::takeTopRecord(Record& record, RecordedFrame& frame, bool& gotFrame) {
    ByteReader in(record.content.data(), record.content.size());
    // Turns a FieldError into an error with the record's name and offset. What fail throws is a
    // plain RecordingError, so it passes the catch below unchanged.
    try {
        switch (record.opcode) {
            case kHeader:
                fail(record.offset, "a second Header record");
            case kSchema:
                // Only the id is kept; takeChannel needs it to check a channel's reference.
                mSchemas.insert(readSchema(in).id);
                break;
            case kChannel:
                takeChannel(in, record.offset);
                break;
            case kMessage:
                fillFrame(readMessage(in), record.offset, frame);
                gotFrame = true;
                break;
            case kChunk:
                // Yields no frame yet: gotFrame stays false and next goes on with the chunk's
                // records.
                openChunk(record);
                break;
            case kMetadata:
                mMetadata.push_back(readMetadata(in));
                break;
            case kDataEnd: {
                // The CRC covers the bytes before this record.
                const std::uint32_t crc = in.u32();
                // A stored 0 means that no CRC was recorded.
                if (crc != 0 && crc != record.crcBefore)
                    fail(record.offset, "the data section's CRC does not match its bytes");
                // Ends the frames here; the summary behind DataEnd is left to readSummary.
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

void RecordingReader::takeChannel(ByteReader& in, std::uint64_t offset) {
    const Channel channel = readChannel(in);
    // Schema id 0 is MCAP's mark for a channel without a schema, so it is not looked up.
    if (channel.schemaId != 0 && mSchemas.count(channel.schemaId) == 0)
        fail(offset, "channel " + std::to_string(channel.id) + " names schema " +
                         std::to_string(channel.schemaId) +
                         ", which no Schema record before it defines");
    RecordedCamera camera;
    const auto hex = channel.metadata.find(kSnHexKey);
    const auto type = channel.metadata.find(kDataTypeKey);
    // The order of the tests matters: hex is compared with end before it is dereferenced, and
    // snFromHex fills camera.sn as it checks.
    if (channel.messageEncoding != kMessageEncoding || hex == channel.metadata.end() ||
        !snFromHex(hex->second, camera.sn) || type == channel.metadata.end())
        fail(offset, "channel " + std::to_string(channel.id) + " (" + channel.topic +
                         ") is not a camera of a Quorlane recording");
    const unsigned long dataType = std::strtoul(type->second.c_str(), nullptr, 10);
    // A number too large for strtoul comes back as its maximum and is refused by the same range
    // test.
    if (type->second.empty() || dataType > 255)
        fail(offset, "channel " + std::to_string(channel.id) + " has the data type '" +
                         type->second + "', not a number of 0 to 255");
    camera.dataType = static_cast<std::uint8_t>(dataType);
    // A repeated channel id replaces the earlier camera, and later messages use the new one.
    mCameras[channel.id] = camera;
}

void RecordingReader::fillFrame(const Message& message, std::uint64_t offset,
                                RecordedFrame& frame) const {
    // The message carries only a channel id; SN and data type come from the Channel record, which
    // must have come before it.
    const auto camera = mCameras.find(message.channelId);
    if (camera == mCameras.end())
        fail(offset, "a message on channel " + std::to_string(message.channelId) +
                         ", which no Channel record before it defines");
    frame.sn = camera->second.sn;
    frame.dataType = camera->second.dataType;
    frame.frameIndex = message.sequence;
    frame.logTimeNs = message.logTime;
    // Borrowed from the record or chunk buffer, not copied.
    frame.data = message.data;
    frame.size = message.size;
}

void RecordingReader::openChunk(const Record& record) {
    ByteReader in(record.content.data(), record.content.size());
    const Chunk chunk = readChunk(in);
    // Runs before decompressChunk allocates the claimed size. With 100 bytes of records the limit
    // is 255 * 100 + 9 = 25509.
    if (chunk.uncompressedSize > kMostExpansion * chunk.recordsSize + kRecordPrefix)
        fail(record.offset, "a chunk claims " + std::to_string(chunk.uncompressedSize) +
                                " bytes, more than its " + std::to_string(chunk.recordsSize) +
                                " bytes can hold");
    if (chunk.compression == kChunkCompression) {
        try {
            // Replaces the previous chunk's bytes. Its reader is closed by then, as next opens a
            // chunk only when none is open.
            mChunk = decompressChunk(chunk.records, chunk.recordsSize,
                                     static_cast<std::size_t>(chunk.uncompressedSize));
        } catch (const RecordingError& error) {
            // decompressChunk does not know where the chunk lies, so the offset is added here.
            fail(record.offset, error.what());
        }
    } else if (chunk.compression.empty() && chunk.uncompressedSize == chunk.recordsSize) {
        // Stored records are copied into mChunk, so that the code below handles both kinds alike.
        mChunk.assign(chunk.records, chunk.records + chunk.recordsSize);
    } else {
        fail(record.offset, "a chunk compressed with '" + chunk.compression +
                                "', which this reader does not know");
    }
    // Computed over the unpacked records; 0 means that none was stored.
    if (chunk.uncompressedCrc != 0 &&
        crc32Of(mChunk.data(), mChunk.size()) != chunk.uncompressedCrc)
        fail(record.offset, "a chunk's CRC does not match its records");
    mChunkOffset = record.offset;
    // The reader points into mChunk, which must not change until the reader is reset.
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
    // Taken before the opcode is read, so errors name the start of the record. It counts within
    // the uncompressed records, while mChunkOffset is the chunk's place in the file.
    const std::uint64_t at = records.at();
    const auto where = [&](const std::string& what) {
        fail(mChunkOffset, "record " + std::to_string(at) + " of the chunk: " + what);
    };
    try {
        const std::uint8_t opcode = records.u8();
        const std::uint64_t length = records.u64();
        // take would refuse this length too, but only here can the message name the opcode.
        if (length > records.left())
            where("a " + opcodeName(opcode) + " record of " + std::to_string(length) +
                  " bytes runs past the chunk's end");
        // Bounds the parser to this record, and moves records on to the next one whatever the
        // parser reads.
        ByteReader in(records.take(length), static_cast<std::size_t>(length));
        switch (opcode) {
            case kSchema:
                mSchemas.insert(readSchema(in).id);
                return false;
            case kChannel:
                // A record in a chunk has no file position of its own, so errors give the chunk's.
                takeChannel(in, mChunkOffset);
                return false;
            case kMessage:
                fillFrame(readMessage(in), mChunkOffset, frame);
                return true;
            default:
                where("a " + opcodeName(opcode) + " record, which a chunk cannot hold");
        }
    } catch (const FieldError& error) {
        where(error.what());
    }
    return false;
}

// Works from the end: footer first, then the section it points to. It moves the stream, and
// RecordingReader reads on from wherever the stream stands, so the two must not take turns on one
// stream.
Summary readSummary(std::istream& in) {
    const std::uint64_t size = streamSize(in);
    // At least 8 + 8 + 29 = 45 bytes, which also keeps the subtraction in the seek below from
    // wrapping.
    if (size < sizeof kMagic * 2 + kFooterSize)
        throw RecordingError("no summary: the file is too short to end with an MCAP footer");
    // The last 37 bytes: the footer record and the closing magic.
    Bytes end(kFooterSize + sizeof kMagic);
    in.seekg(static_cast<std::streamoff>(size - end.size()));
    if (!readExactly(in, end.data(), end.size()) ||
        std::memcmp(end.data() + kFooterSize, kMagic, sizeof kMagic) != 0 || end[0] != kFooter ||
        little64(end.data() + 1) != kFooterSize - kRecordPrefix)
        throw RecordingError(
            "no summary: the file does not end with an MCAP footer and magic "
            "(cut short? quorlane-record --recover mends it)");
    ByteReader footerFields(end.data() + kRecordPrefix, kFooterSize - kRecordPrefix);
    const Footer footer = readFooter(footerFields);
    // The footer's position, which is also where the summary section ends.
    const std::uint64_t footerAt = size - end.size();
    // An offset beyond the footer would make the size below wrap. One equal to footerAt gives an
    // empty summary.
    if (footer.summaryStart == 0 || footer.summaryStart > footerAt)
        throw RecordingError("no summary: the footer points to none");
    Bytes summary(static_cast<std::size_t>(footerAt - footer.summaryStart));
    in.seekg(static_cast<std::streamoff>(footer.summaryStart));
    if (!readExactly(in, summary.data(), summary.size()))
        throw RecordingError("the summary section cannot be read");
    std::uint32_t crc = crc32Of(summary.data(), summary.size());
    // Continues over the footer without its last 4 bytes, the CRC itself, just as writeFooter
    // computes it.
    crc = crc32Of(end.data(), kFooterSize - 4, crc);
    if (footer.summaryCrc != 0 && crc != footer.summaryCrc)
        throw RecordingError("the summary section's CRC does not match its bytes");
    Summary result;
    ByteReader records(summary.data(), summary.size());
    try {
        while (records.left() > 0) {
            const std::uint8_t opcode = records.u8();
            const std::uint64_t length = records.u64();
            // Steps over the whole record at once, so the kinds not picked out below are skipped
            // unparsed.
            ByteReader content(records.take(length), static_cast<std::size_t>(length));
            if (opcode == kStatistics) result.statistics = readStatistics(content);
            if (opcode == kChunkIndex) result.chunkIndexes.push_back(readChunkIndex(content));
            if (opcode == kChannel) result.channels.push_back(readChannel(content));
        }
    } catch (const FieldError& error) {
        throw RecordingError(std::string("the summary section is damaged: ") + error.what());
    }
    return result;
}

}  // namespace quorlane::recording
