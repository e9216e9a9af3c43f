// The extrinsics file: the shapes it may take, the mistakes it is refused for.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "extrinsics.h"

namespace quorlane::tools {
namespace {

TEST(Extrinsics, FlatAndNestedMatricesReadTheSame) {
    std::string error;
    const auto read = parseExtrinsics(
        R"({ "000000000001": [1, 0, 0, 0.5,  0, 1, 0, -2e-1,  0, 0, 1, 3,  0, 0, 0, 1],
             "cam\"2\u0041": [[0, -1, 0, 0], [1, 0, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]] })",
        error);
    ASSERT_TRUE(read) << error;
    ASSERT_EQ(read->size(), 2u);
    // Only the first three rows are kept, row by row, with the shift in every fourth place. The
    // last row is checked on reading and then dropped.
    EXPECT_EQ(read->at("000000000001").rows,
              (std::array<double, 12>{1, 0, 0, 0.5, 0, 1, 0, -0.2, 0, 0, 1, 3}));
    EXPECT_EQ(read->at("cam\"2A").rows,
              (std::array<double, 12>{0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}));
    // An object without cameras is valid and gives an empty map, not a failure.
    EXPECT_TRUE(parseExtrinsics(" {} ", error)->empty());
}

TEST(Extrinsics, MalformedFilesAreRefusedWithTheReason) {
    const std::string identity = "[1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]";
    // The reasons are matched as parts of the message, so it may say more, such as where the
    // mistake is. 1e999 is well formed but too large for a double, and so it is refused like a
    // text in a number's place.
    const struct {
        std::string text, reason;
    } cases[] = {
        {"", "expected '{'"},
        {"[" + identity + "]", "expected '{'"},
        {R"({"a": [1,0,0,0, 0,1,0,0, 0,0,1,0]})", "16 numbers, not 12"},
        {R"({"a": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,1,1]})", "fourth row must be 0 0 0 1"},
        {R"({"a": [[[1]]]})", "nested too deep"},
        {R"({"a": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,"1"]})", "expected a number"},
        {R"({"a": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1e999]})", "expected a number"},
        {R"({"a": )" + identity + R"(, "a": )" + identity + "}", "SN a twice"},
        {R"({"a": )" + identity + "} x", "text after the object"},
        {R"({"a": )" + identity, "expected ',' or '}'"},
        {R"({"a)", "unterminated string"},
        {R"({"\u00e9": )" + identity + "}", "unsupported \\u escape"},
        {R"({a: )" + identity + "}", "expected a string"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parseExtrinsics(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " gave: " << error;
    }
}

TEST(Extrinsics, FileThatCannotBeReadIsNamed) {
    std::string error;
    EXPECT_FALSE(readExtrinsics("no-such-dir/extrinsics.json", error));
    EXPECT_EQ(error, "no-such-dir/extrinsics.json: cannot be read");
}

TEST(Extrinsics, PlacedPointsMoveAndKeepTheirColours) {
    Placement placement;  // a quarter turn about y, then 2 m along x
    // The rows read x' = z + 2, y' = y, z' = -x. The point (1, 2, 3) goes to (5, 2, -1), and (-1,
    // 0, 0.5) goes to (2.5, 0, 1).
    placement.rows = {0, 0, 1, 2, 0, 1, 0, 0, -1, 0, 0, 0};
    float vertices[12] = {1, 2, 3, 0.5f, 0.25f, 1, -1, 0, 0.5f, 0, 0, 0};
    // The count is in points of six floats, not in floats, and the array is changed in place. All
    // three old coordinates are needed before the first is overwritten, since z' uses the old x.
    placePoints(placement, vertices, 2);
    const float expected[12] = {5, 2, -1, 0.5f, 0.25f, 1, 2.5f, 0, 1, 0, 0, 0};
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(vertices[i], expected[i]) << i;
}

}  // namespace
}  // namespace quorlane::tools
