// AVX2 decoder: four records (36 bytes) become three vectors of eight floats.
// Each 128-bit half is shuffled on its own (as in the SSE4.1 decoder) from a
// 16-byte window broadcast into both halves; the windows start at bytes 0, 12
// and 20, so the last one ends exactly with the fourth record.
#include "point_decode.h"

#ifdef QUORLANE_DECODE_X86
#include <immintrin.h>

#include "wire.h"

namespace quorlane::point_decode {
namespace {

using namespace wire::point_frame;

constexpr std::uint32_t kRecordsPerStep = 4;
constexpr char Z = -1;  // shuffle index that yields a zero byte

#define QUORLANE_AVX2 __attribute__((target("avx2")))

QUORLANE_AVX2 inline __m256 convert(const std::uint8_t* window, __m256i shuffle, __m256 scale) {
    const __m256i bytes =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(window)));
    const __m256i lanes = _mm256_srai_epi32(_mm256_shuffle_epi8(bytes, shuffle), 16);
    return _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), scale);
}

struct Constants {
    __m256i shuffles[3];
    __m256 scales[3];
};

QUORLANE_AVX2 inline void decodeFour(float* dst, const std::uint8_t* src, const Constants& k) {
    _mm256_storeu_ps(dst + 0, convert(src + 0, k.shuffles[0], k.scales[0]));
    _mm256_storeu_ps(dst + 8, convert(src + 12, k.shuffles[1], k.scales[1]));
    _mm256_storeu_ps(dst + 16, convert(src + 20, k.shuffles[2], k.scales[2]));
}

}  // namespace

QUORLANE_AVX2 void decodeAvx2(float* dst, const std::uint8_t* records, std::uint32_t count) {
    const float m = kMetresPerMillimetre;
    const float c = kColourScale;
    // Vectors: [x0 y0 z0 c0 c0' c0'' x1 y1] [z1 c1 c1' c1'' x2 y2 z2 c2]
    // [c2' c2'' x3 y3 z3 c3 c3' c3'']; shuffle indices count from each window.
    const Constants k{
        {_mm256_setr_epi8(Z, Z, 0, 1, Z, Z, 2, 3, Z, Z, 4, 5, Z, Z, 6, Z,  //
                          Z, Z, 7, Z, Z, Z, 8, Z, Z, Z, 9, 10, Z, Z, 11, 12),
         _mm256_setr_epi8(Z, Z, 1, 2, Z, Z, 3, Z, Z, Z, 4, Z, Z, Z, 5, Z,  //
                          Z, Z, 6, 7, Z, Z, 8, 9, Z, Z, 10, 11, Z, Z, 12, Z),
         _mm256_setr_epi8(Z, Z, 5, Z, Z, Z, 6, Z, Z, Z, 7, 8, Z, Z, 9, 10,  //
                          Z, Z, 11, 12, Z, Z, 13, Z, Z, Z, 14, Z, Z, Z, 15, Z)},
        {_mm256_setr_ps(m, m, m, c, c, c, m, m), _mm256_setr_ps(m, c, c, c, m, m, m, c),
         _mm256_setr_ps(c, c, m, m, m, c, c, c)}};
    std::uint32_t done = 0;
    for (; done + kRecordsPerStep <= count; done += kRecordsPerStep) {
        decodeFour(dst + kFloatsPerVertex * done, records + kRecordSize * done, k);
    }
    decodeScalar(dst + kFloatsPerVertex * done, records + kRecordSize * done, count - done);
}

}  // namespace quorlane::point_decode
#endif
