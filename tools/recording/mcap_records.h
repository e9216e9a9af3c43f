// The MCAP records that recordings use, with their fields in the order the
// format defines them, and how each is written and read. A written record is
// appended to a byte buffer; a read one is parsed from a record's content.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mcap_bytes.h"

namespace quorlane::recording {

// The 8 bytes at the start and the end of every MCAP file.
constexpr std::uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
// Opcode byte and uint64 content length.
constexpr std::size_t kRecordPrefix = 9;

enum Opcode : std::uint8_t {
    kHeader = 0x01,
    kFooter = 0x02,
    kSchema = 0x03,
    kChannel = 0x04,
    kMessage = 0x05,
    kChunk = 0x06,
    kMessageIndex = 0x07,
    kChunkIndex = 0x08,
    kStatistics = 0x0B,
    kMetadata = 0x0C,
    kMetadataIndex = 0x0D,
    kSummaryOffset = 0x0E,
    kDataEnd = 0x0F,
};

struct Schema {
    std::uint16_t id = 0;
    std::string name;
    std::string encoding;
    std::string data;
};

struct Channel {
    std::uint16_t id = 0;
    std::uint16_t schemaId = 0;
    std::string topic;
    std::string messageEncoding;
    StringMap metadata;
};

// A message's fields; data points into the buffer it was read from.
struct Message {
    std::uint16_t channelId = 0;
    std::uint32_t sequence = 0;
    std::uint64_t logTime = 0;
    std::uint64_t publishTime = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

struct Chunk {
    std::uint64_t messageStartTime = 0;
    std::uint64_t messageEndTime = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint32_t uncompressedCrc = 0;
    std::string compression;
    const std::uint8_t* records = nullptr;  // into the buffer it was read from
    std::size_t recordsSize = 0;
};

// Log time and offset in the chunk's uncompressed records, per message.
using MessageIndexEntries = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct ChunkIndex {
    std::uint64_t messageStartTime = 0;
    std::uint64_t messageEndTime = 0;
    std::uint64_t chunkStartOffset = 0;
    std::uint64_t chunkLength = 0;
    std::vector<std::pair<std::uint16_t, std::uint64_t>> messageIndexOffsets;
    std::uint64_t messageIndexLength = 0;
    std::string compression;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
};

struct Statistics {
    std::uint64_t messageCount = 0;
    std::uint16_t schemaCount = 0;
    std::uint32_t channelCount = 0;
    std::uint32_t metadataCount = 0;
    std::uint32_t chunkCount = 0;
    std::uint64_t messageStartTime = 0;
    std::uint64_t messageEndTime = 0;
    std::vector<std::pair<std::uint16_t, std::uint64_t>> channelMessageCounts;
};

struct Metadata {
    std::string name;
    StringMap entries;
};

struct Footer {
    std::uint64_t summaryStart = 0;
    std::uint64_t summaryOffsetStart = 0;
    std::uint32_t summaryCrc = 0;
};

// ---- Writing: each appends one whole record -------------------------------
void writeHeader(ByteWriter& out, const std::string& profile, const std::string& library);
void writeSchema(ByteWriter& out, const Schema& schema);
void writeChannel(ByteWriter& out, const Channel& channel);
void writeMessage(ByteWriter& out, const Message& message);
void writeChunk(ByteWriter& out, const Chunk& chunk);
void writeMessageIndex(ByteWriter& out, std::uint16_t channelId,
                       const MessageIndexEntries& entries);
void writeChunkIndex(ByteWriter& out, const ChunkIndex& index);
void writeStatistics(ByteWriter& out, const Statistics& statistics);
void writeMetadata(ByteWriter& out, const Metadata& metadata);
void writeMetadataIndex(ByteWriter& out, std::uint64_t offset, std::uint64_t length,
                        const std::string& name);
void writeSummaryOffset(ByteWriter& out, std::uint8_t opcode, std::uint64_t start,
                        std::uint64_t length);
void writeDataEnd(ByteWriter& out, std::uint32_t dataSectionCrc);
// The footer's summaryCrc is not taken from footer: it is computed, as the
// format defines it, over the summary (what out holds from summaryAt on) and
// the footer's bytes before the CRC.
void writeFooter(ByteWriter& out, const Footer& footer, std::size_t summaryAt);

// ---- Reading: each parses one record's content ----------------------------
Schema readSchema(ByteReader& in);
Channel readChannel(ByteReader& in);
Message readMessage(ByteReader& in);
Chunk readChunk(ByteReader& in);
ChunkIndex readChunkIndex(ByteReader& in);
Statistics readStatistics(ByteReader& in);
Metadata readMetadata(ByteReader& in);
Footer readFooter(ByteReader& in);

// The name of an opcode, for messages ("Chunk", "opcode 0x42").
std::string opcodeName(std::uint8_t opcode);

}  // namespace quorlane::recording
