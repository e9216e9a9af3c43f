// SSE4.1 decoder: two records (18 bytes) become three vectors of four floats.
// A byte shuffle puts each int16 field into the top half of a 32-bit lane,
// and each colour byte into the third byte with a zero above it; an
// arithmetic shift by 16 then yields the sign-extended coordinate or the
// zero-extended colour, which is converted and multiplied exactly as the
// plain loop does.
#include "point_decode.h"

#ifdef QUORLANE_DECODE_X86
#include <immintrin.h>

#include "wire.h"

namespace quorlane::point_decode {
namespace {

using namespace wire::point_frame;

constexpr std::uint32_t kRecordsPerStep = 2;
constexpr char Z = -1;  // shuffle index that yields a zero byte

#define QUORLANE_SSE41 __attribute__((target("sse4.1")))

QUORLANE_SSE41 inline __m128 convert(__m128i bytes, __m128i shuffle, __m128 scale) {
    const __m128i lanes = _mm_srai_epi32(_mm_shuffle_epi8(bytes, shuffle), 16);
    return _mm_mul_ps(_mm_cvtepi32_ps(lanes), scale);
}

QUORLANE_SSE41 inline void decodeTwo(float* dst, const std::uint8_t* src, const __m128i* shuffles,
                                     const __m128* scales) {
    // Bytes 0..15 and 2..17: together they cover both records without
    // reading past them.
    const __m128i front = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i back = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2));
    _mm_storeu_ps(dst + 0, convert(front, shuffles[0], scales[0]));
    _mm_storeu_ps(dst + 4, convert(front, shuffles[1], scales[1]));
    _mm_storeu_ps(dst + 8, convert(back, shuffles[2], scales[2]));
}

}  // namespace

QUORLANE_SSE41 void decodeSse41(float* dst, const std::uint8_t* records, std::uint32_t count) {
    const float m = kMetresPerMillimetre;
    const float c = kColourScale;
    // Lanes: [x0 y0 z0 c0] [c0' c0'' x1 y1] [z1 c1 c1' c1''].
    const __m128i shuffles[3] = {
        _mm_setr_epi8(Z, Z, 0, 1, Z, Z, 2, 3, Z, Z, 4, 5, Z, Z, 6, Z),
        _mm_setr_epi8(Z, Z, 7, Z, Z, Z, 8, Z, Z, Z, 9, 10, Z, Z, 11, 12),
        _mm_setr_epi8(Z, Z, 11, 12, Z, Z, 13, Z, Z, Z, 14, Z, Z, Z, 15, Z),  // from byte 2
    };
    const __m128 scales[3] = {_mm_setr_ps(m, m, m, c), _mm_setr_ps(c, c, m, m),
                              _mm_setr_ps(m, c, c, c)};
    std::uint32_t done = 0;
    for (; done + kRecordsPerStep <= count; done += kRecordsPerStep) {
        decodeTwo(dst + kFloatsPerVertex * done, records + kRecordSize * done, shuffles, scales);
    }
    decodeScalar(dst + kFloatsPerVertex * done, records + kRecordSize * done, count - done);
}

}  // namespace quorlane::point_decode
#endif
