/*
 * Validates the tail of an MCAP file and reads its summary from there. Control runs backwards from
 * the end: the fixed-size footer and magic are read first, then the footer's offsets are bounded,
 * and only then are the summary's records walked, because the walk's subtractions rely on those
 * bounds. Reading a summary walks it twice, once for the CRC and once to parse. These functions
 * move the caller's stream and leave it wherever they finish.
 */
#include "mcap_file.h"

#include <cstring>
#include <string>

#include "recording_format.h"

namespace quorlane::recording {

std::uint64_t little64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    // Each byte is widened before the shift; as a promoted int, a shift of 32 or more would be
    // undefined.
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

void seek(std::istream& in, std::uint64_t offset) {
    // A short read leaves failbit set, and seekg does not move a stream in that state.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
}

namespace {

// 9 + 20 = 29 bytes: the content is two uint64 offsets and a uint32 CRC.
constexpr std::uint64_t kFooterSize = kRecordPrefix + 20;

[[noreturn]] void failAt(std::uint64_t offset, const std::string& what) {
    throw RecordingError("at offset " + std::to_string(offset) + ": " + what);
}

// The footer record and the magic after it, at the end of the file.
FileEnd readFooterAtEnd(std::istream& in, std::uint64_t size, Bytes& end) {
    end.resize(kFooterSize + sizeof kMagic);
    // Counts the opening magic too, so the least size accepted is 8 + 37 = 45 bytes; this also
    // keeps the subtraction for footerAt from wrapping.
    if (size < sizeof kMagic + end.size())
        throw RecordingError(
            "the file is too short to end with an MCAP footer: it is cut short or damaged");
    FileEnd result;
    result.footerAt = size - end.size();
    seek(in, result.footerAt);
    if (!readExactly(in, end.data(), end.size()) ||
        std::memcmp(end.data() + kFooterSize, kMagic, sizeof kMagic) != 0 || end[0] != kFooter ||
        little64(end.data() + 1) != kFooterSize - kRecordPrefix)
        throw RecordingError(
            "the file does not end with an MCAP footer and magic: it is cut short or damaged");
    ByteReader fields(end.data() + kRecordPrefix, kFooterSize - kRecordPrefix);
    result.footer = readFooter(fields);
    return result;
}

void checkFooterPoints(const FileEnd& end) {
    const Footer& footer = end.footer;
    if (footer.summaryStart == 0) {
        if (footer.summaryOffsetStart != 0 || footer.summaryCrc != 0)
            failAt(end.footerAt, "the footer gives summary offsets or a CRC but no summary");
        return;
    }
    // An offset of 0 means no summary offset section; one equal to footerAt means an empty one.
    const bool offsetsInside =
        footer.summaryOffsetStart == 0 || (footer.summaryOffsetStart >= footer.summaryStart &&
                                           footer.summaryOffsetStart <= end.footerAt);
    if (footer.summaryStart < sizeof kMagic || footer.summaryStart > end.footerAt || !offsetsInside)
        failAt(end.footerAt, "the footer points outside the file's summary section");
}

// Calls take(opcode, offset, content) for each summary record, in order.
template <typename Take>
void walkSummary(std::istream& in, const FileEnd& end, Take take) {
    Bytes content;
    seek(in, end.footer.summaryStart);
    // Each length is bounded by the bytes left, so at can reach footerAt but never pass it.
    for (std::uint64_t at = end.footer.summaryStart; at < end.footerAt;) {
        std::uint8_t prefix[kRecordPrefix];
        if (end.footerAt - at < kRecordPrefix || !readExactly(in, prefix, sizeof prefix))
            failAt(at, "a summary record's opcode and length run into the footer");
        const std::uint64_t length = little64(prefix + 1);
        const std::string record = "a " + opcodeName(prefix[0]) + " record of the summary";
        // Compared by subtraction, since adding a huge length to at could wrap. With 20 bytes left
        // before the footer, the content may take at most 11.
        if (length > end.footerAt - at - kRecordPrefix)
            failAt(at, record + " runs into the footer");
        // Checked before the resize, so a damaged length in a large file is not allocated.
        if (length > kMostRecordBytes)
            failAt(at, record + " takes " + std::to_string(length) +
                           " bytes, more than a record of a recording can (" +
                           std::to_string(kMostRecordBytes) + ")");
        content.resize(static_cast<std::size_t>(length));
        if (!readExactly(in, content.data(), length)) failAt(at, record + " cannot be read");
        // take gets the whole prefix, which the CRC needs. Both buffers are reused for the next
        // record, and take must not move the stream, as the walk reads on without seeking.
        take(prefix, at, content);
        at += kRecordPrefix + length;
    }
}

}  // namespace

std::uint64_t streamSize(std::istream& in) {
    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // tellg gives -1 on failure, which becomes size 0.
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

bool readExactly(std::istream& in, std::uint8_t* out, std::uint64_t size) {
    in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
    return static_cast<std::uint64_t>(in.gcount()) == size;
}

// The summary CRC covers the summary and the footer up to the CRC itself.
FileEnd checkFileEnd(std::istream& in, std::uint64_t size) {
    Bytes footerBytes;
    const FileEnd end = readFooterAtEnd(in, size, footerBytes);
    checkFooterPoints(end);
    if (end.footer.summaryStart == 0) return end;
    std::uint32_t crc = 0;
    walkSummary(in, end, [&](const std::uint8_t* prefix, std::uint64_t, const Bytes& content) {
        crc = crc32Of(prefix, kRecordPrefix, crc);
        crc = crc32Of(content.data(), content.size(), crc);
    });
    // The first 25 of the footer's 29 bytes, leaving out the CRC field; they come last, as in the
    // file.
    crc = crc32Of(footerBytes.data(), kFooterSize - 4, crc);
    // A stored CRC of 0 means none was computed, so nothing is compared.
    if (end.footer.summaryCrc != 0 && crc != end.footer.summaryCrc)
        failAt(end.footer.summaryStart, "the summary section's CRC does not match its bytes");
    return end;
}

Summary readSummary(std::istream& in) {
    const FileEnd end = checkFileEnd(in, streamSize(in));
    if (end.footer.summaryStart == 0) throw RecordingError("no summary: the footer points to none");
    Summary result;
    walkSummary(in, end, [&](const std::uint8_t* prefix, std::uint64_t at, const Bytes& content) {
        ByteReader fields(content.data(), content.size());
        try {
            // Records of other kinds are passed over; a repeated Statistics record replaces the
            // one before.
            if (prefix[0] == kStatistics) result.statistics = readStatistics(fields);
            if (prefix[0] == kChunkIndex) result.chunkIndexes.push_back(readChunkIndex(fields));
            if (prefix[0] == kChannel) result.channels.push_back(readChannel(fields));
        } catch (const FieldError& error) {
            // A FieldError does not know its place in the file, so the record's offset is added
            // here.
            failAt(at, "the summary section is damaged: " + std::string(error.what()));
        }
    });
    return result;
}

}  // namespace quorlane::recording
