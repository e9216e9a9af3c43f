/*
 * Maps each record struct to its bytes and back. The writers wrap their fields in
 * ByteWriter::record, which fills in the content length afterwards; the footer alone is laid out
 * by hand. The readers expect a ByteReader placed at the start of a record's content, with opcode
 * and length already taken off, and they rely on it to throw FieldError when a field does not fit.
 * Field order is the format itself, so a writer and its reader must change together.
 */
#include "mcap_records.h"

#include <iterator>

namespace quorlane::recording {

namespace {

// Parses a map of uint16 keys to uint64 values, 10 bytes per entry. A length that is no multiple
// of 10 throws: with 25, two entries are read and the third fails on its value, with 3 bytes left.
// Order and repeated ids are kept.
std::vector<std::pair<std::uint16_t, std::uint64_t>> readIdMap(ByteReader& in) {
    const std::uint32_t size = in.u32();
    ByteReader entries(in.take(size), size);
    std::vector<std::pair<std::uint16_t, std::uint64_t>> result;
    while (entries.left() > 0) {
        // Read in its own statement because the order in which function arguments are evaluated is
        // not fixed, and the id precedes the value in the buffer.
        const std::uint16_t id = entries.u16();
        result.emplace_back(id, entries.u64());
    }
    return result;
}

void writeIdMap(ByteWriter& out,
                const std::vector<std::pair<std::uint16_t, std::uint64_t>>& entries) {
    // The length is counted in bytes, not entries: three entries give 30.
    out.lengthPrefixed([&] {
        for (const auto& [id, value] : entries) {
            out.u16(id);
            out.u64(value);
        }
    });
}

}  // namespace

void writeHeader(ByteWriter& out, const std::string& profile, const std::string& library) {
    out.record(kHeader, [&] {
        out.string(profile);
        out.string(library);
    });
}

void writeSchema(ByteWriter& out, const Schema& schema) {
    out.record(kSchema, [&] {
        out.u16(schema.id);
        out.string(schema.name);
        out.string(schema.encoding);
        out.string(schema.data);  // bytes with a uint32 length, as a string is
    });
}

void writeChannel(ByteWriter& out, const Channel& channel) {
    out.record(kChannel, [&] {
        out.u16(channel.id);
        out.u16(channel.schemaId);
        out.string(channel.topic);
        out.string(channel.messageEncoding);
        out.map(channel.metadata);
    });
}

void writeMessage(ByteWriter& out, const Message& message) {
    out.record(kMessage, [&] {
        out.u16(message.channelId);
        out.u32(message.sequence);
        out.u64(message.logTime);
        out.u64(message.publishTime);
        // The payload has no length of its own; readMessage gets its size from what is left of the
        // record.
        out.raw(message.data, message.size);  // the rest of the record
    });
}

void writeChunk(ByteWriter& out, const Chunk& chunk) {
    out.record(kChunk, [&] {
        out.u64(chunk.messageStartTime);
        out.u64(chunk.messageEndTime);
        out.u64(chunk.uncompressedSize);
        out.u32(chunk.uncompressedCrc);
        out.string(chunk.compression);
        // This length is a uint64, so string and lengthPrefixed, which write a uint32, do not fit
        // here.
        out.u64(chunk.recordsSize);
        out.raw(chunk.records, chunk.recordsSize);
    });
}

void writeMessageIndex(ByteWriter& out, std::uint16_t channelId,
                       const MessageIndexEntries& entries) {
    out.record(kMessageIndex, [&] {
        out.u16(channelId);
        // Each entry is two uint64 fields, so the byte length is known beforehand: 3 entries give
        // 48.
        out.u32(static_cast<std::uint32_t>(entries.size() * 16));
        for (const auto& [logTime, offset] : entries) {
            out.u64(logTime);
            out.u64(offset);
        }
    });
}

void writeChunkIndex(ByteWriter& out, const ChunkIndex& index) {
    out.record(kChunkIndex, [&] {
        out.u64(index.messageStartTime);
        out.u64(index.messageEndTime);
        out.u64(index.chunkStartOffset);
        out.u64(index.chunkLength);
        // Must stay between the chunk's length and the index length, where readChunkIndex calls
        // readIdMap.
        writeIdMap(out, index.messageIndexOffsets);
        out.u64(index.messageIndexLength);
        out.string(index.compression);
        out.u64(index.compressedSize);
        out.u64(index.uncompressedSize);
    });
}

void writeStatistics(ByteWriter& out, const Statistics& statistics) {
    out.record(kStatistics, [&] {
        out.u64(statistics.messageCount);
        out.u16(statistics.schemaCount);
        out.u32(statistics.channelCount);
        out.u32(0);  // attachments
        out.u32(statistics.metadataCount);
        out.u32(statistics.chunkCount);
        out.u64(statistics.messageStartTime);
        out.u64(statistics.messageEndTime);
        writeIdMap(out, statistics.channelMessageCounts);
    });
}

void writeMetadata(ByteWriter& out, const Metadata& metadata) {
    out.record(kMetadata, [&] {
        out.string(metadata.name);
        out.map(metadata.entries);
    });
}

void writeMetadataIndex(ByteWriter& out, std::uint64_t offset, std::uint64_t length,
                        const std::string& name) {
    out.record(kMetadataIndex, [&] {
        out.u64(offset);
        out.u64(length);
        out.string(name);
    });
}

void writeSummaryOffset(ByteWriter& out, std::uint8_t opcode, std::uint64_t start,
                        std::uint64_t length) {
    out.record(kSummaryOffset, [&] {
        // The opcode of the records that the group holds, not of this record, whose own opcode is
        // written by record.
        out.u8(opcode);
        out.u64(start);
        out.u64(length);
    });
}

void writeDataEnd(ByteWriter& out, std::uint32_t dataSectionCrc) {
    out.record(kDataEnd, [&] { out.u32(dataSectionCrc); });
}

void writeFooter(ByteWriter& out, const Footer& footer, std::size_t summaryAt) {
    // Taken before the footer is appended; it separates the summary from the footer in the CRC
    // below.
    const std::size_t footerAt = out.bytes().size();
    // Written by hand: the CRC covers the record's own opcode and length.
    out.u8(kFooter);
    // The content length, 20: two uint64 offsets and the uint32 CRC. It is written up front
    // because the CRC covers it, while record would fill it in only after the content.
    out.u64(8 + 8 + 4);
    out.u64(footer.summaryStart);
    out.u64(footer.summaryOffsetStart);
    std::uint32_t crc = 0;
    // Without a summary the CRC field stays 0, which readSummary takes as nothing to check.
    if (footer.summaryStart != 0) {
        const Bytes& bytes = out.bytes();
        // summaryAt is an index into out, whereas footer.summaryStart is a position in the file;
        // the two differ when out does not begin at the file's start.
        crc = crc32Of(bytes.data() + summaryAt, footerAt - summaryAt);
        // Continues over the footer's first 25 bytes: opcode, length and both offsets. The data
        // pointer is fetched after those appends, since growing the vector can move its bytes.
        crc = crc32Of(bytes.data() + footerAt, bytes.size() - footerAt, crc);
    }
    out.u32(crc);
}

Schema readSchema(ByteReader& in) {
    Schema schema;
    schema.id = in.u16();
    schema.name = in.string();
    schema.encoding = in.string();
    schema.data = in.string();
    return schema;
}

Channel readChannel(ByteReader& in) {
    Channel channel;
    channel.id = in.u16();
    channel.schemaId = in.u16();
    channel.topic = in.string();
    channel.messageEncoding = in.string();
    channel.metadata = in.map();
    return channel;
}

Message readMessage(ByteReader& in) {
    Message message;
    message.channelId = in.u16();
    message.sequence = in.u32();
    message.logTime = in.u64();
    message.publishTime = in.u64();
    // Everything after the fixed fields is payload, possibly none. The message borrows it, so the
    // buffer behind in must outlive the message.
    message.size = in.left();
    message.data = in.take(message.size);
    return message;
}

Chunk readChunk(ByteReader& in) {
    Chunk chunk;
    chunk.messageStartTime = in.u64();
    chunk.messageEndTime = in.u64();
    chunk.uncompressedSize = in.u64();
    chunk.uncompressedCrc = in.u32();
    chunk.compression = in.string();
    const std::uint64_t size = in.u64();
    chunk.records = in.take(size);
    // Narrowed only after take has shown that size fits in the buffer. The records are borrowed,
    // not copied, and are still compressed if compression says so.
    chunk.recordsSize = static_cast<std::size_t>(size);
    return chunk;
}

ChunkIndex readChunkIndex(ByteReader& in) {
    ChunkIndex index;
    index.messageStartTime = in.u64();
    index.messageEndTime = in.u64();
    index.chunkStartOffset = in.u64();
    index.chunkLength = in.u64();
    index.messageIndexOffsets = readIdMap(in);
    index.messageIndexLength = in.u64();
    index.compression = in.string();
    index.compressedSize = in.u64();
    index.uncompressedSize = in.u64();
    return index;
}

Statistics readStatistics(ByteReader& in) {
    Statistics statistics;
    statistics.messageCount = in.u64();
    statistics.schemaCount = in.u16();
    statistics.channelCount = in.u32();
    (void)in.u32();  // attachments
    statistics.metadataCount = in.u32();
    statistics.chunkCount = in.u32();
    statistics.messageStartTime = in.u64();
    statistics.messageEndTime = in.u64();
    statistics.channelMessageCounts = readIdMap(in);
    return statistics;
}

Metadata readMetadata(ByteReader& in) {
    Metadata metadata;
    metadata.name = in.string();
    metadata.entries = in.map();
    return metadata;
}

Footer readFooter(ByteReader& in) {
    Footer footer;
    footer.summaryStart = in.u64();
    footer.summaryOffsetStart = in.u64();
    // Only parsed here; readSummary compares it with the bytes.
    footer.summaryCrc = in.u32();
    return footer;
}

std::string opcodeName(std::uint8_t opcode) {
    // Indexed by opcode, so the order matters. Slot 0 is null because opcode 0 has no name, and
    // the test below sends it to the hex form.
    static const char* const kNames[] = {
        nullptr,    "Header",        "Footer",        "Schema",     "Channel",         "Message",
        "Chunk",    "MessageIndex",  "ChunkIndex",    "Attachment", "AttachmentIndex", "Statistics",
        "Metadata", "MetadataIndex", "SummaryOffset", "DataEnd"};
    if (opcode >= 1 && opcode < std::size(kNames)) return kNames[opcode];
    static const char kHex[] = "0123456789abcdef";
    // One digit per half byte: 0x9c gives "opcode 0x9c".
    return std::string("opcode 0x") + kHex[opcode >> 4] + kHex[opcode & 15];
}

}  // namespace quorlane::recording
