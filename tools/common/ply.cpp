/*
 * Writes decoded vertices as PLY, reads PLY files into PlyPoints and packs such points into a
 * frame payload. Reading has three steps and stops at the first that fails: readHeader collects
 * the vertex count and the property list, locateFields finds the wanted columns, and readBody
 * walks the records and hands each one to storePoint. Values pass through double on the way,
 * whatever type the file stores. Multi-byte values are built and split by shifts, so the byte
 * order of the host does not matter.
 */
#include "ply.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorlane::tools {
namespace {

// Lowest byte first: 0x01020304 goes out as 04 03 02 01.
void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// memcpy takes the float's bits unchanged; reading them through a cast pointer would break the
// aliasing rules.
void appendFloat(std::vector<std::uint8_t>& out, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    appendLittleEndian(out, bits);
}

// Rounds to the nearest step and clamps: 0.5 gives 127.5 and so 128, while 1.2 gives 255.
std::uint8_t colourByte(float value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value * 255.0f), 0L, 255L));
}

struct Property {
    std::string name;
    std::string type;
};

// Size in bytes under both the short and the sized type names. 0 means a type that cannot be read,
// and readHeader refuses it, so the code after the header can count on a real size.
int typeSize(const std::string& type) {
    if (type == "char" || type == "uchar" || type == "int8" || type == "uint8") return 1;
    if (type == "short" || type == "ushort" || type == "int16" || type == "uint16") return 2;
    if (type == "int" || type == "uint" || type == "int32" || type == "uint32" || type == "float" ||
        type == "float32")
        return 4;
    if (type == "double" || type == "float64") return 8;
    return 0;
}

bool isFloatType(const std::string& type) {
    return type == "float" || type == "float32" || type == "double" || type == "float64";
}

// Needs typeSize(type) readable bytes. They are gathered into the low end of a 64-bit word first
// and then read as the given type.
double readBinary(const std::uint8_t* bytes, const std::string& type) {
    std::uint64_t bits = 0;
    const int size = typeSize(type);
    for (int i = 0; i < size; ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    if (type == "float" || type == "float32") {
        float value;
        const auto narrow = static_cast<std::uint32_t>(bits);
        std::memcpy(&value, &narrow, sizeof value);
        return value;
    }
    if (type == "double" || type == "float64") {
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    const bool isSigned = type == "char" || type == "int8" || type == "short" || type == "int16" ||
                          type == "int" || type == "int32";
    // Sign extension for the narrower types: an int16 stored as FE FF gives 0xFFFE, its bit 15 is
    // set, the upper 48 bits are filled with ones, and the result is -2.
    if (isSigned && size < 8 && (bits >> (8 * size - 1)) != 0)
        bits |= ~std::uint64_t{0} << (8 * size);
    return isSigned ? static_cast<double>(static_cast<std::int64_t>(bits))
                    : static_cast<double>(bits);
}

// The properties stay in file order, which is both the column order of an ASCII line and the byte
// layout of a binary record.
struct Header {
    std::string format;
    std::uint64_t vertexCount = 0;
    std::vector<Property> properties;
};

// On success the stream stands just behind the end_header line, where readBody goes on. The format
// word is only stored here; readBody judges it.
bool readHeader(std::istream& in, Header& header, std::string& error) {
    std::string line;
    if (!std::getline(in, line) || line.rfind("ply", 0) != 0) {
        error = "not a PLY file";
        return false;
    }
    bool inVertex = false, sawVertex = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        if (keyword == "end_header") {
            if (!sawVertex) error = "no vertex element";
            return sawVertex;
        }
        if (keyword == "format") {
            words >> header.format;
        } else if (keyword == "element") {
            std::string name;
            std::uint64_t count = 0;
            words >> name >> count;
            if (name == "vertex" && !sawVertex && header.properties.empty()) {
                header.vertexCount = count;
                inVertex = sawVertex = true;
            } else if (!sawVertex) {
                error = "the vertex element must come first";
                return false;
            } else {
                // The properties of later elements, such as faces, are then skipped and do not
                // widen the vertex record.
                inVertex = false;
            }
        } else if (keyword == "property" && inVertex) {
            Property property;
            words >> property.type >> property.name;
            // This also refuses list properties, whose type word is "list"; a record must have a
            // fixed size.
            if (typeSize(property.type) == 0) {
                error = "unsupported vertex property type " + property.type;
                return false;
            }
            header.properties.push_back(property);
        }
    }
    error = "header without end_header";
    return false;
}

// The first property of that name wins; -1 means there is none.
int indexOf(const Header& header, const char* name) {
    for (std::size_t i = 0; i < header.properties.size(); ++i)
        if (header.properties[i].name == name) return static_cast<int>(i);
    return -1;
}

// The positions of x, y, z, red, green, blue among the properties; colours -1
// when absent.
bool locateFields(const Header& header, int fields[6], std::string& error) {
    const char* names[6] = {"x", "y", "z", "red", "green", "blue"};
    for (int i = 0; i < 6; ++i) fields[i] = indexOf(header, names[i]);
    if (fields[0] < 0 || fields[1] < 0 || fields[2] < 0) {
        error = "vertex element without x, y and z";
        return false;
    }
    return true;
}

// Each call adds three floats and three bytes, which keeps xyz and rgb in step. A missing channel
// becomes 200. Colours of a float type are taken as 0..1 and scaled, integer ones are used as they
// are.
void storePoint(const Header& header, const int fields[6], const std::vector<double>& values,
                PlyPoints& points) {
    for (int axis = 0; axis < 3; ++axis)
        points.xyz.push_back(static_cast<float>(values[fields[axis]]));
    for (int channel = 3; channel < 6; ++channel) {
        const int field = fields[channel];
        double value = 200;
        if (field >= 0) {
            value = values[field];
            if (isFloatType(header.properties[field].type)) value *= 255.0;
        }
        // Adding 0.5 before the truncating cast rounds to nearest: a float colour of 0.5 becomes
        // 127.5, then 128. The clamp keeps wide integer types within a byte.
        points.rgb.push_back(static_cast<std::uint8_t>(std::clamp(value + 0.5, 0.0, 255.0)));
    }
}

bool readBody(std::istream& in, const Header& header, const int fields[6], PlyPoints& points,
              std::string& error) {
    const bool ascii = header.format == "ascii";
    if (!ascii && header.format != "binary_little_endian") {
        error = "unsupported PLY format " + header.format;
        return false;
    }
    // Three floats and three uchar properties, for example, give 15 bytes.
    std::size_t stride = 0;
    for (const Property& property : header.properties) stride += typeSize(property.type);
    // Not empty, since locateFields has already required x, y and z.
    std::vector<std::uint8_t> record(stride);
    std::vector<double> values(header.properties.size());
    for (std::uint64_t i = 0; i < header.vertexCount; ++i) {
        if (ascii) {
            // Values are split at any white space, so line breaks carry no meaning here.
            for (double& value : values) in >> value;
        } else {
            in.read(reinterpret_cast<char*>(record.data()), static_cast<std::streamsize>(stride));
            std::size_t offset = 0;
            for (std::size_t p = 0; p < values.size(); ++p) {
                values[p] = readBinary(&record[offset], header.properties[p].type);
                offset += typeSize(header.properties[p].type);
            }
        }
        // Tested before storing, so that a short record is not added; the points read before it
        // stay in the result.
        if (!in) {
            error = "the file ends inside vertex " + std::to_string(i);
            return false;
        }
        storePoint(header, fields, values, points);
    }
    return true;
}

}  // namespace

// Reads six floats per point from vertices. A failed open leaves the stream in its failed state,
// so the writes do nothing and the last line returns false.
bool writePly(const std::string& path, const float* vertices, std::uint32_t pointCount) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "ply\nformat binary_little_endian 1.0\ncomment written by quorlane-render\n"
        << "element vertex " << pointCount << "\n"
        << "property float x\nproperty float y\nproperty float z\n"
        << "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
    std::vector<std::uint8_t> body;
    // 15 bytes per point: three floats of 4 bytes and three colour bytes.
    body.reserve(std::size_t{15} * pointCount);
    for (std::uint32_t i = 0; i < pointCount; ++i, vertices += 6) {
        for (int axis = 0; axis < 3; ++axis) appendFloat(body, vertices[axis]);
        for (int channel = 3; channel < 6; ++channel) body.push_back(colourByte(vertices[channel]));
    }
    out.write(reinterpret_cast<const char*>(body.data()),
              static_cast<std::streamsize>(body.size()));
    return static_cast<bool>(out);
}

bool readPly(const std::string& path, PlyPoints& points, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    Header header;
    int fields[6];
    // When the file cannot be opened, points keeps its old contents; from here on they are gone,
    // even if reading fails.
    points = PlyPoints{};
    return readHeader(in, header, error) && locateFields(header, fields, error) &&
           readBody(in, header, fields, points, error);
}

// The payload is a count of 0, a zero word, the point count and a zero float, 16 bytes together,
// then 9 bytes per point. Two points make 34 bytes.
std::vector<std::uint8_t> payloadFromPly(const PlyPoints& points, std::uint32_t maxPoints) {
    // The minimum is taken as size_t, so a large cloud is limited before the cast can cut its
    // count.
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(points.xyz.size() / 3, maxPoints));
    std::vector<std::uint8_t> payload;
    payload.reserve(16 + std::size_t{9} * count);
    appendLittleEndian(payload, 0);  // no head points
    appendLittleEndian(payload, 0);
    appendLittleEndian(payload, count);
    appendFloat(payload, 0.0f);
    for (std::uint32_t i = 0; i < count; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            const double metres = points.xyz[3 * i + axis];
            // Clamped before rounding so that the result fits 16 bits; NaN and infinity become 0.
            // 1.5 m gives 1500, or 0x05DC, stored as DC 05.
            const double millimetres =
                std::isfinite(metres) ? std::clamp(metres * 1000.0, -32768.0, 32767.0) : 0.0;
            const auto bits =
                static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(millimetres)));
            payload.push_back(static_cast<std::uint8_t>(bits));
            payload.push_back(static_cast<std::uint8_t>(bits >> 8));
        }
        const std::uint8_t* rgb = &points.rgb[std::size_t{3} * i];
        payload.insert(payload.end(), rgb, rgb + 3);
    }
    return payload;
}

}  // namespace quorlane::tools
