// Every point decoder this CPU runs must give the plain formula's bits:
// float(int16) * 0.001f and float(uint8) * 0.003921569f, for every value, at
// any count and any byte offset, touching no byte outside its records and no
// float outside its output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "point_decode.h"

namespace quorlane::point_decode {
// Names the decoder in failure messages.
void PrintTo(const Decoder& decoder, std::ostream* out) { *out << decoder.name; }
}  // namespace quorlane::point_decode

namespace {

using quorlane::point_decode::Decoder;

constexpr std::size_t kRecordSize = 9;
constexpr std::size_t kFloats = 6;
constexpr std::uint32_t kGuardBits = 0x7FC0DEAD;  // a NaN no decoder produces

std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float coordinate(std::int16_t millimetres) { return static_cast<float>(millimetres) * 0.001f; }
float colour(std::uint8_t byte) { return static_cast<float>(byte) * 0.003921569f; }

struct Record {
    std::int16_t x, y, z;
    std::uint8_t c0, c1, c2;
};

void appendRecord(std::vector<std::uint8_t>& bytes, const Record& r) {
    for (std::int16_t v : {r.x, r.y, r.z}) {
        const auto u = static_cast<std::uint16_t>(v);
        bytes.push_back(static_cast<std::uint8_t>(u));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    bytes.insert(bytes.end(), {r.c0, r.c1, r.c2});
}

std::vector<float> expectedFloats(const std::vector<Record>& records) {
    std::vector<float> out;
    for (const Record& r : records) {
        out.insert(out.end(), {coordinate(r.x), coordinate(r.y), coordinate(r.z), colour(r.c0),
                               colour(r.c1), colour(r.c2)});
    }
    return out;
}

// Record i carries x = i, y = i + 1, z = i + 2 (as int16) and colour bytes
// i, i + 85, i + 170, so 65536 records hold every value in every field.
Record sweepRecord(std::uint32_t i) {
    return {static_cast<std::int16_t>(static_cast<std::uint16_t>(i)),
            static_cast<std::int16_t>(static_cast<std::uint16_t>(i + 1)),
            static_cast<std::int16_t>(static_cast<std::uint16_t>(i + 2)),
            static_cast<std::uint8_t>(i),
            static_cast<std::uint8_t>(i + 85),
            static_cast<std::uint8_t>(i + 170)};
}

// Decodes records placed offset bytes into a buffer that ends exactly behind
// them, into an output offset floats into a guarded array; checks every
// float against the formula and that the guards are untouched.
void expectExactDecode(const Decoder& decoder, const std::vector<Record>& records,
                       std::size_t offset, std::size_t dstOffset) {
    std::vector<std::uint8_t> bytes(offset, 0xA5);
    for (const Record& r : records) appendRecord(bytes, r);
    bytes.shrink_to_fit();
    const std::vector<float> expected = expectedFloats(records);
    constexpr std::size_t kGuard = 16;
    std::vector<std::uint32_t> out(dstOffset + expected.size() + kGuard, kGuardBits);
    auto* dst = reinterpret_cast<float*>(out.data()) + dstOffset;

    decoder.decode(dst, bytes.data() + offset, static_cast<std::uint32_t>(records.size()));

    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(out[dstOffset + i], bitsOf(expected[i]))
            << "float " << i << " (record " << i / kFloats << ", field " << i % kFloats << ")";
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i >= dstOffset && i < dstOffset + expected.size()) continue;
        ASSERT_EQ(out[i], kGuardBits) << "guard float " << i << " written";
    }
}

class DecodeSimdTest : public ::testing::TestWithParam<Decoder> {};

TEST_P(DecodeSimdTest, EveryCoordinateAndColourValueIsBitExact) {
    std::vector<Record> records;
    for (std::uint32_t i = 0; i < 65536; ++i) records.push_back(sweepRecord(i));
    expectExactDecode(GetParam(), records, 0, 0);
}

TEST_P(DecodeSimdTest, OddCountsAndUnalignedOffsetsStayInsideTheirBytes) {
    struct Case {
        std::size_t count, offset, dstOffset;
    };
    const Case cases[] = {{0, 0, 0},  {1, 0, 0},   {1, 3, 1},  {2, 1, 0},    {3, 8, 3},
                          {4, 0, 1},  {5, 5, 0},   {7, 7, 2},  {8, 16, 0},   {9, 2, 5},
                          {15, 9, 1}, {31, 13, 7}, {33, 1, 0}, {100, 11, 3}, {257, 4, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + ", offset " + std::to_string(c.offset) +
                     ", output offset " + std::to_string(c.dstOffset));
        std::vector<Record> records;
        for (std::size_t i = 0; i < c.count; ++i) {
            records.push_back(sweepRecord(static_cast<std::uint32_t>(i * 2477 + c.offset * 31)));
        }
        expectExactDecode(GetParam(), records, c.offset, c.dstOffset);
    }
}

TEST_P(DecodeSimdTest, KnownValuesDecodeToTheirBits) {
    struct Case {
        Record record;
        std::uint32_t bits[kFloats];
    };
    const Case cases[] = {
        // 1000 mm is exactly 1 m; 1500 mm is 1.5000001, one ulp above 1.5;
        // colour 255 is exactly 1, 128 is 0.50196081, 3 one ulp above 3/255.
        {{1000, 1500, -32768, 255, 128, 3},
         {0x3F800000, 0x3FC00001, 0xC203126F, 0x3F800000, 0x3F008081, 0x3C40C0C2}},
        {{0, -1, 32767, 0, 1, 254},
         {0x00000000, 0xBA83126F, 0x42031169, 0x00000000, 0x3B808081, 0x3F7EFF00}},
    };
    for (const Case& c : cases) {
        // Several copies, so that vector loops decode them as well as tails.
        std::vector<Record> records(9, c.record);
        std::vector<std::uint8_t> bytes;
        for (const Record& r : records) appendRecord(bytes, r);
        std::vector<float> out(records.size() * kFloats);
        GetParam().decode(out.data(), bytes.data(), static_cast<std::uint32_t>(records.size()));
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(bitsOf(out[i]), c.bits[i % kFloats]) << "float " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SupportedDecoders, DecodeSimdTest,
                         ::testing::ValuesIn(quorlane::point_decode::supportedDecoders()),
                         [](const ::testing::TestParamInfo<Decoder>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (ch == '.') ch = '_';
                             }
                             return name;
                         });

TEST(DecodeSimdDispatch, FastestDecoderIsTheLastSupportedOne) {
    EXPECT_EQ(quorlane::point_decode::fastestDecoder(),
              quorlane::point_decode::supportedDecoders().back().decode);
}

}  // namespace
