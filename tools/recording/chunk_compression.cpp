/*
 * Packs a chunk's bytes into one LZ4 frame and unpacks such a frame again. Packing is a single
 * library call into a buffer sized for the worst case and then trimmed. Unpacking runs a streaming
 * context in a loop until the frame ends, then requires that the input and the stated output size
 * are both used up exactly. Failures of either leave as RecordingError, so a returned buffer holds
 * a whole result.
 */
#include "chunk_compression.h"

#include <lz4frame.h>

#include <memory>
#include <string>

namespace quorlane::recording {

Bytes compressChunk(const std::uint8_t* data, std::size_t size) {
    LZ4F_preferences_t preferences{};
    preferences.frameInfo.blockSizeID = LZ4F_max4MB;
    preferences.frameInfo.blockMode = LZ4F_blockIndependent;
    // The chunk's own CRC covers the content.
    preferences.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
    preferences.frameInfo.contentSize = size;
    Bytes out(LZ4F_compressFrameBound(size, &preferences));
    const std::size_t written =
        LZ4F_compressFrame(out.data(), out.size(), data, size, &preferences);
    if (LZ4F_isError(written))
        throw RecordingError(std::string("LZ4 cannot compress a chunk: ") +
                             LZ4F_getErrorName(written));
    out.resize(written);
    return out;
}

Bytes decompressChunk(const std::uint8_t* data, std::size_t size, std::size_t uncompressedSize) {
    LZ4F_dctx* context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)))
        throw RecordingError("LZ4 has no memory to decompress a chunk");
    // Frees the context on every way out, including the throws inside the loop.
    const std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> owner(
        context, LZ4F_freeDecompressionContext);
    Bytes out(uncompressedSize);
    std::size_t inAt = 0;
    std::size_t outAt = 0;
    for (;;) {
        std::size_t inSize = size - inAt;
        std::size_t outSize = out.size() - outAt;
        const std::size_t hint =
            LZ4F_decompress(context, out.data() + outAt, &outSize, data + inAt, &inSize, nullptr);
        if (LZ4F_isError(hint))
            throw RecordingError(std::string("a chunk does not decompress: ") +
                                 LZ4F_getErrorName(hint));
        inAt += inSize;
        outAt += outSize;
        if (hint == 0) break;  // the frame is complete
        // LZ4 still wants input but neither read nor wrote a byte. Without this test a truncated
        // frame, or one that has filled out, would loop forever.
        if (inSize == 0 && outSize == 0)
            throw RecordingError(
                "a chunk's LZ4 data ends early or holds more than its stated size");
    }
    // Trailing bytes count as damage too: with size 100 and a frame of 90 bytes, inAt stops at 90
    // and this throws.
    if (outAt != uncompressedSize || inAt != size)
        throw RecordingError("a chunk decompresses to " + std::to_string(outAt) +
                             " bytes, not the " + std::to_string(uncompressedSize) +
                             " its record states");
    return out;
}

}  // namespace quorlane::recording
