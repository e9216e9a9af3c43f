// The plain decoding loop, for every CPU, and the run-time choice of decoder.
#include "point_decode.h"
#include "wire.h"

namespace quorlane::point_decode {

using namespace wire::point_frame;

// Turns packed records into floats, three scaled 16-bit coordinates and then three scaled colour
// bytes, and picks the decoder to use at run time. The plain loop here also finishes the records
// left over by the SIMD versions, so its arithmetic must match theirs.
void decodeScalar(float* dst, const std::uint8_t* records, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i, records += kRecordSize, dst += kFloatsPerVertex) {
        dst[0] = static_cast<float>(wire::readI16(records + kX)) * kMetresPerMillimetre;
        dst[1] = static_cast<float>(wire::readI16(records + kY)) * kMetresPerMillimetre;
        dst[2] = static_cast<float>(wire::readI16(records + kZ)) * kMetresPerMillimetre;
        dst[3] = static_cast<float>(records[kColour]) * kColourScale;
        dst[4] = static_cast<float>(records[kColour + 1]) * kColourScale;
        dst[5] = static_cast<float>(records[kColour + 2]) * kColourScale;
    }
}

std::vector<Decoder> supportedDecoders() {
    std::vector<Decoder> decoders{{"scalar", decodeScalar}};
#ifdef QUORLANE_DECODE_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.1")) decoders.push_back({"sse4.1", decodeSse41});
    // Has to stay last, because fastestDecoder takes the back of this list.
    if (__builtin_cpu_supports("avx2")) decoders.push_back({"avx2", decodeAvx2});
#endif
    return decoders;
}

DecodeFunction fastestDecoder() {
    // The CPU is queried on the first call only; initialising a local static is thread-safe.
    static const DecodeFunction fastest = supportedDecoders().back().decode;
    return fastest;
}

}  // namespace quorlane::point_decode
