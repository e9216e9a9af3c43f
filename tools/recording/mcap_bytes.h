// Little-endian fields of MCAP records, written into and read out of byte
// buffers. MCAP's strings, byte arrays and maps carry a uint32 length in
// bytes; a record is an opcode byte, a uint64 content length and its content.
// A reader never reads past its buffer: a field that does not fit throws
// RecordingError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlane::recording {

// A recording that cannot be written or read, with what and where.
class RecordingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A field that runs past the record holding it: the record's reader says
// which record and where.
class FieldError : public RecordingError {
public:
    using RecordingError::RecordingError;
};

using Bytes = std::vector<std::uint8_t>;
using StringMap = std::map<std::string, std::string>;

// The CRC-32 of MCAP (the one of zlib and PNG), continued from crc.
std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);
// The CRC of bytes A then B from the CRCs of each and B's size.
std::uint32_t crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::size_t sizeB);

class ByteWriter {
public:
    explicit ByteWriter(Bytes& out) : mOut(out) {}
    void u8(std::uint8_t value) { mOut.push_back(value); }
    void u16(std::uint16_t value) { little(value, 2); }
    void u32(std::uint32_t value) { little(value, 4); }
    void u64(std::uint64_t value) { little(value, 8); }
    void raw(const std::uint8_t* data, std::size_t size) {
        mOut.insert(mOut.end(), data, data + size);
    }
    void string(const std::string& text);
    void map(const StringMap& entries);
    // A uint32 byte length, then what fill writes.
    template <typename Fill>
    void lengthPrefixed(Fill fill) {
        const std::size_t start = mOut.size();
        u32(0);
        fill();
        patch(start, mOut.size() - start - 4, 4);
    }
    // A record: the opcode, a uint64 content length, then what fill writes.
    template <typename Fill>
    void record(std::uint8_t opcode, Fill fill) {
        u8(opcode);
        const std::size_t start = mOut.size();
        u64(0);
        fill();
        patch(start, mOut.size() - start - 8, 8);
    }
    const Bytes& bytes() const { return mOut; }

private:
    void patch(std::size_t at, std::uint64_t value, int bytes);
    void little(std::uint64_t value, int bytes);
    Bytes& mOut;
};

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}
    std::uint8_t u8() { return static_cast<std::uint8_t>(little(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(little(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
    std::uint64_t u64() { return little(8); }
    std::string string();
    StringMap map();
    // size bytes, returned as a pointer into the buffer.
    const std::uint8_t* take(std::uint64_t size);
    std::size_t left() const { return mSize - mAt; }
    std::size_t at() const { return mAt; }

private:
    std::uint64_t little(int bytes);
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mAt = 0;
};

}  // namespace quorlane::recording
