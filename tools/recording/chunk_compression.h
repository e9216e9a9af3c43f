// The compression of a recording's chunks: MCAP's "lz4", which is the LZ4
// frame format (magic 0x184D2204, then blocks), not the bare LZ4 blocks that
// the library sends frames in.
#pragma once

#include <cstdint>

#include "mcap_bytes.h"

namespace quorlane::recording {

// The name MCAP's Chunk record gives this compression.
constexpr const char* kChunkCompression = "lz4";

// One LZ4 frame holding size bytes of data.
Bytes compressChunk(const std::uint8_t* data, std::size_t size);

// The uncompressedSize bytes in the LZ4 frame data; throws RecordingError
// when the frame is malformed or does not hold exactly that many bytes.
Bytes decompressChunk(const std::uint8_t* data, std::size_t size, std::size_t uncompressedSize);

}  // namespace quorlane::recording
