// An MCAP file read from a stream: exact reads, its size, and its end (the
// closing magic, the footer and the summary section before it) checked.
#pragma once

#include <cstdint>
#include <istream>
#include <vector>

#include "mcap_records.h"

namespace quorlane::recording {

// The stream's size, read from its end; the stream is left at its start.
std::uint64_t streamSize(std::istream& in);
// size bytes from where the stream is; false when it holds fewer.
bool readExactly(std::istream& in, std::uint8_t* out, std::uint64_t size);
// Moves the stream to offset, clearing an end of file met before.
void seek(std::istream& in, std::uint64_t offset);
// The little-endian uint64 at bytes.
std::uint64_t little64(const std::uint8_t* bytes);

// The end of a file: its footer and where that starts.
struct FileEnd {
    Footer footer;
    std::uint64_t footerAt = 0;
    // Where the data section must end: the summary's start, or the footer
    // when there is no summary.
    std::uint64_t dataEnd() const {
        return footer.summaryStart != 0 ? footer.summaryStart : footerAt;
    }
};

// Checks the end of the file in (size bytes): the closing magic, the footer,
// and the summary's records, which must fill the bytes up to the footer,
// each no longer than kMostRecordBytes, with the summary CRC of the footer.
// Throws RecordingError saying what is wrong.
FileEnd checkFileEnd(std::istream& in, std::uint64_t size);

// The summary section of a whole file, read from its end: the statistics,
// the chunk indexes and the channels, its end checked as above.
struct Summary {
    Statistics statistics;
    std::vector<ChunkIndex> chunkIndexes;
    std::vector<Channel> channels;
};
// Throws RecordingError when the file has no summary or its end is damaged.
Summary readSummary(std::istream& in);

}  // namespace quorlane::recording
