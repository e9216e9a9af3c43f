// Point record decoders: the plain loop and SIMD versions of it, chosen once
// at run time by what the CPU supports. Each turns count 9-byte records into
// 6 floats apiece with the same single-precision multiplications, so every
// version gives the same bits. Internal: tests and benchmarks call each
// version directly.
#pragma once

#include <cstdint>
#include <vector>

namespace quorlane::point_decode {

// Decodes count records starting at records into 6 * count floats at dst.
// Reads exactly 9 * count bytes and writes exactly 6 * count floats.
using DecodeFunction = void (*)(float* dst, const std::uint8_t* records, std::uint32_t count);

void decodeScalar(float* dst, const std::uint8_t* records, std::uint32_t count);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORLANE_DECODE_X86 1
void decodeSse41(float* dst, const std::uint8_t* records, std::uint32_t count);
void decodeAvx2(float* dst, const std::uint8_t* records, std::uint32_t count);
#endif

struct Decoder {
    const char* name;
    DecodeFunction decode;
};

// The decoders this build has and this CPU can run, plain loop first, the
// fastest last.
std::vector<Decoder> supportedDecoders();

// The fastest supported decoder, chosen on first use.
DecodeFunction fastestDecoder();

}  // namespace quorlane::point_decode
