/*
 * Turns JSON text into placements in one forward pass and applies a placement to interleaved
 * points. Each parse function makes a fresh reader, whose methods call one another down from
 * object to matrix to number, all moving the same read position. They report success as a bool;
 * the first failure, with its byte offset, reaches the caller's error only when read or readOne
 * gives up. Reading extrinsics from a path puts the path in front of that message.
 */
#include "extrinsics.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace quorlane::tools {
namespace {

// A reader of the one JSON shape an extrinsics file has: an object of
// strings to arrays of numbers or of arrays of numbers.
class ExtrinsicsReader {
public:
    explicit ExtrinsicsReader(const std::string& text) : mText(text) {}

    std::optional<Extrinsics> read(std::string& error);
    std::optional<Placement> readOne(std::string& error);

private:
    bool fail(const std::string& what);
    void skipSpace();
    bool take(char expected);
    bool readString(std::string& out);
    bool readNumber(double& out);
    bool readNumbers(std::vector<double>& out, int depth);
    bool readPlacement(Placement& out);

    // A reference, not a copy: the text must outlive the reader, so the parse functions use the
    // reader as a temporary within one expression.
    const std::string& mText;
    std::size_t mAt = 0;
    std::string mError;
};

// Returns false so that callers can write take(':') || fail(...). Only the first message is kept,
// with the offset where reading broke off.
bool ExtrinsicsReader::fail(const std::string& what) {
    if (mError.empty()) mError = what + " at byte " + std::to_string(mAt);
    return false;
}

void ExtrinsicsReader::skipSpace() {
    while (mAt < mText.size() &&
           (mText[mAt] == ' ' || mText[mAt] == '\t' || mText[mAt] == '\n' || mText[mAt] == '\r'))
        ++mAt;
}

// On a mismatch only white space is consumed, so a caller can try another character at the same
// place.
bool ExtrinsicsReader::take(char expected) {
    skipSpace();
    if (mAt < mText.size() && mText[mAt] == expected) {
        ++mAt;
        return true;
    }
    return false;
}

// A string of printable ASCII with the usual escapes; \u only below 0x80.
bool ExtrinsicsReader::readString(std::string& out) {
    if (!take('"')) return fail("expected a string");
    out.clear();
    while (mAt < mText.size()) {
        const char c = mText[mAt++];
        if (c == '"') return true;
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative
        // and count as control characters.
        if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
        if (c != '\\') {
            out += c;
            continue;
        }
        if (mAt >= mText.size()) break;
        const char escaped = mText[mAt++];
        // kCoded and kDecoded run in parallel: 'n' is at index 2 of the first, and index 2 of the
        // second is a newline.
        static const std::string kPlain = "\"\\/", kCoded = "bfnrt", kDecoded = "\b\f\n\r\t";
        if (kPlain.find(escaped) != std::string::npos) {
            out += escaped;
        } else if (const auto coded = kCoded.find(escaped); coded != std::string::npos) {
            out += kDecoded[coded];
        } else if (escaped == 'u' && mAt + 4 <= mText.size()) {
            unsigned code = 0;
            const char* const digits = mText.data() + mAt;
            const auto parsed = std::from_chars(digits, digits + 4, code, 16);
            // from_chars stops at the first character that is no hex digit, so the end pointer
            // shows whether all four were read: 0041 gives 0x41, 'A', while 00g1 fails.
            if (parsed.ptr != digits + 4 || code >= 0x80) return fail("unsupported \\u escape");
            out += static_cast<char>(code);
            mAt += 4;
        } else {
            return fail("bad escape in a string");
        }
    }
    return fail("unterminated string");
}

bool ExtrinsicsReader::readNumber(double& out) {
    skipSpace();
    const char* const start = mText.data() + mAt;
    const auto parsed = std::from_chars(start, mText.data() + mText.size(), out);
    // from_chars also accepts inf and nan, which the finite check turns away. The position has not
    // moved past the number yet, so the message points at its start.
    if (parsed.ec != std::errc() || !std::isfinite(out)) return fail("expected a number");
    mAt += static_cast<std::size_t>(parsed.ptr - start);
    return true;
}

// An array of numbers, or (depth 0) of arrays of numbers, flattened.
bool ExtrinsicsReader::readNumbers(std::vector<double>& out, int depth) {
    if (!take('[')) return fail("expected an array");
    if (take(']')) return true;
    do {
        skipSpace();
        // Only a look ahead: the recursive call takes the bracket itself. Rows append to the same
        // vector, so [[1,0],[0,1]] becomes 1, 0, 0, 1.
        const bool nested = mAt < mText.size() && mText[mAt] == '[';
        if (nested && depth > 0) return fail("arrays nested too deep");
        double number = 0;
        if (nested ? !readNumbers(out, depth + 1) : !readNumber(number)) return false;
        if (!nested) out.push_back(number);
    } while (take(','));
    return take(']') || fail("expected ',' or ']'");
}

bool ExtrinsicsReader::readPlacement(Placement& out) {
    std::vector<double> numbers;
    if (!readNumbers(numbers, 0)) return false;
    if (numbers.size() != 16)
        return fail("a matrix needs 16 numbers, not " + std::to_string(numbers.size()));
    if (numbers[12] != 0 || numbers[13] != 0 || numbers[14] != 0 || numbers[15] != 1)
        return fail("a matrix's fourth row must be 0 0 0 1");
    for (std::size_t i = 0; i < out.rows.size(); ++i) out.rows[i] = numbers[i];
    return true;
}

std::optional<Extrinsics> ExtrinsicsReader::read(std::string& error) {
    Extrinsics extrinsics;
    bool ok = take('{') || fail("expected '{'");
    if (ok && !take('}')) {
        do {
            std::string sn;
            Placement placement;
            ok = readString(sn) && (take(':') || fail("expected ':'")) && readPlacement(placement);
            // emplace leaves an existing entry alone and says so, which makes a repeated key an
            // error instead of a silent choice between two matrices.
            if (ok && !extrinsics.emplace(sn, placement).second) ok = fail("SN " + sn + " twice");
        } while (ok && take(','));
        ok = ok && (take('}') || fail("expected ',' or '}'"));
    }
    skipSpace();
    if (ok && mAt != mText.size()) ok = fail("text after the object");
    if (ok) return extrinsics;
    error = mError;
    return std::nullopt;
}

std::optional<Placement> ExtrinsicsReader::readOne(std::string& error) {
    Placement placement;
    bool ok = readPlacement(placement);
    skipSpace();
    if (ok && mAt != mText.size()) ok = fail("text after the matrix");
    if (ok) return placement;
    error = mError;
    return std::nullopt;
}

}  // namespace

std::optional<Placement> parsePlacement(const std::string& text, std::string& error) {
    return ExtrinsicsReader(text).readOne(error);
}

std::optional<Extrinsics> parseExtrinsics(const std::string& text, std::string& error) {
    return ExtrinsicsReader(text).read(error);
}

std::optional<std::string> readFileText(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that cannot be opened leaves in failed. An empty file fails only the output stream,
    // so it yields an empty string, not an error.
    if (!in) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    return text.str();
}

std::optional<Extrinsics> readExtrinsics(const std::string& path, std::string& error) {
    if (path.empty()) return Extrinsics{};
    const std::optional<std::string> text = readFileText(path, error);
    if (!text) return std::nullopt;
    std::optional<Extrinsics> extrinsics = parseExtrinsics(*text, error);
    if (!extrinsics) error = path + ": " + error;
    return extrinsics;
}

void placePoints(const Placement& placement, float* vertices, std::uint32_t count) {
    const std::array<double, 12>& m = placement.rows;
    for (std::uint32_t i = 0; i < count; ++i) {
        float* const p = vertices + static_cast<std::size_t>(i) * 6;
        // Copied before the loop, since each row overwrites one coordinate and needs all three old
        // ones. With row 0 as 1 0 0 2, x = 0.5 becomes 2.5.
        const double x = p[0], y = p[1], z = p[2];
        for (std::size_t row = 0; row < 3; ++row)
            p[row] = static_cast<float>(m[row * 4] * x + m[row * 4 + 1] * y + m[row * 4 + 2] * z +
                                        m[row * 4 + 3]);
    }
}

}  // namespace quorlane::tools
