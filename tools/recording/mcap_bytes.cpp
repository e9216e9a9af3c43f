/*
 * Appends little-endian fields to a byte vector, parses them back from a bounded buffer, and wraps
 * zlib's CRC-32. All integers pass through the two little methods, and all reads through take,
 * which holds the one bounds check. Strings and maps are built from these, with their lengths in
 * front.
 */
#include "mcap_bytes.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace quorlane::recording {

std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    uLong value = crc;
    // zlib takes at most a uInt of bytes at a time.
    constexpr std::size_t kStep = std::numeric_limits<uInt>::max();
    // With size 0 the loop does not run and crc comes back unchanged. This matters for an empty
    // vector, whose data may be null: zlib answers a null buffer with its initial value, which
    // would lose the running CRC.
    for (std::size_t done = 0; done < size; done += kStep) {
        const std::size_t part = std::min(kStep, size - done);
        value = ::crc32(value, data + done, static_cast<uInt>(part));
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::size_t sizeB) {
    // z_off_t is 32 bits on Windows: the writer combines whole records of a
    // few megabytes at most.
    return static_cast<std::uint32_t>(::crc32_combine(crcA, crcB, static_cast<z_off_t>(sizeB)));
}

void ByteWriter::little(std::uint64_t value, int bytes) {
    // Lowest byte first: 0x0102 in 2 bytes is appended as 02 01.
    for (int i = 0; i < bytes; ++i) mOut.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void ByteWriter::string(const std::string& text) {
    u32(static_cast<std::uint32_t>(text.size()));
    raw(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void ByteWriter::patch(std::size_t at, std::uint64_t value, int bytes) {
    // Overwrites bytes that must already exist; lengthPrefixed and record append zeros for it
    // first.
    for (int i = 0; i < bytes; ++i) mOut[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void ByteWriter::map(const StringMap& entries) {
    lengthPrefixed([&] {
        for (const auto& [key, value] : entries) {
            string(key);
            string(value);
        }
    });
}

std::uint64_t ByteReader::little(int bytes) {
    const std::uint8_t* field = take(static_cast<std::uint64_t>(bytes));
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{field[i]} << (8 * i);
    return value;
}

const std::uint8_t* ByteReader::take(std::uint64_t size) {
    // Comparing with left(), not adding size to mAt, keeps a huge size from wrapping around.
    if (size > left())
        throw FieldError("a field of " + std::to_string(size) + " bytes runs past its record (" +
                         std::to_string(left()) + " bytes left)");
    const std::uint8_t* field = mData + mAt;
    mAt += static_cast<std::size_t>(size);
    return field;
}

std::string ByteReader::string() {
    const std::uint32_t size = u32();
    const std::uint8_t* text = take(size);
    return {reinterpret_cast<const char*>(text), size};
}

StringMap ByteReader::map() {
    const std::uint32_t size = u32();
    // Bounds the entries by the map's own length, so a string cannot run on into the record's next
    // field.
    ByteReader entries(take(size), size);
    StringMap result;
    while (entries.left() > 0) {
        // The key comes first in the buffer, so it is read in its own statement. A repeated key
        // keeps its last value.
        std::string key = entries.string();
        result[key] = entries.string();
    }
    return result;
}

}  // namespace quorlane::recording
