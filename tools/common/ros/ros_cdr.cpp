/*
 * Turns the ROS message structs into CDR bytes and back. Each encode function hands its fields in
 * order to one CdrWriter, and its decode partner asks a CdrReader for them in the same order; the
 * bytes carry no field names, so the two must change together. A failure sticks in the reader:
 * later reads give zeros or empty values without touching the bytes, so the decode functions can
 * read straight through and ask ok() before returning the result.
 */
#include "ros_cdr.h"

#include <cstring>
#include <type_traits>

namespace quorlane::tools::ros {
namespace {

constexpr std::size_t kEncapsulationSize = 4;

// Appends fields behind the encapsulation header; take() moves the buffer out, so a writer serves
// one message.
class CdrWriter {
public:
    CdrWriter() : bytes_{0x00, 0x01, 0x00, 0x00} {}

    template <typename T>
    void put(T value) {
        static_assert(std::is_arithmetic_v<T>, "CDR primitives only");
        // Padding comes before the value, and after a string it is often needed: a PointCloud2
        // with frame_id "sn_1" has 8 + 4 + 5 = 17 bytes after the header, so height waits for
        // three zeros and starts at 20.
        align(sizeof(T));
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
        bytes_.insert(bytes_.end(), raw, raw + sizeof(T));  // little-endian hosts only
    }
    void putBool(bool value) { put<std::uint8_t>(value ? 1 : 0); }
    void putString(const std::string& text) {
        // The length includes the zero pushed below, so an empty string has length 1; the reader
        // refuses 0.
        put(static_cast<std::uint32_t>(text.size() + 1));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
    }
    void putBytes(const std::vector<std::uint8_t>& data) {
        put(static_cast<std::uint32_t>(data.size()));
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    }
    void reserve(std::size_t size) { bytes_.reserve(size); }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    // The header's 4 bytes are subtracted, since otherwise a double would land 4 bytes off its
    // place.
    void align(std::size_t size) {
        while ((bytes_.size() - kEncapsulationSize) % size != 0) bytes_.push_back(0);
    }
    std::vector<std::uint8_t> bytes_;
};

// Reads fields in order; the first failure stops it and names what was read.
class CdrReader {
public:
    CdrReader(const std::uint8_t* bytes, std::size_t size, std::string& error)
        : bytes_(bytes), size_(size), error_(error) {
        if (size < kEncapsulationSize) {
            fail("shorter than the CDR header");
        } else if (bytes[0] != 0 || bytes[1] > 1) {
            fail("not plain CDR (encapsulation " + std::to_string(bytes[0]) + " " +
                 std::to_string(bytes[1]) + ")");
        } else {
            // 1 is little-endian and 0 big-endian; the other two header bytes are not looked at.
            littleEndian_ = bytes[1] == 1;
            position_ = kEncapsulationSize;
        }
    }

    bool ok() const { return ok_; }

    template <typename T>
    T get(const char* what) {
        static_assert(std::is_arithmetic_v<T>, "CDR primitives only");
        T value{};
        // align may move past the end, so has must run before the copy. On failure the caller gets
        // zero.
        if (!align(sizeof(T)) || !has(sizeof(T), what)) return value;
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, bytes_ + position_, sizeof(T));
        if (!littleEndian_) {
            // Reverses the value in place by swapping from both ends; a one-byte value takes no
            // step.
            for (std::size_t i = 0; i < sizeof(T) / 2; ++i)
                std::swap(raw[i], raw[sizeof(T) - 1 - i]);
        }
        std::memcpy(&value, raw, sizeof(T));
        position_ += sizeof(T);
        return value;
    }
    bool getBool(const char* what) { return get<std::uint8_t>(what) != 0; }
    std::string getString(const char* what) {
        const auto length = get<std::uint32_t>(what);
        // Even an empty text has length 1, and with 0 the index length - 1 below would wrap. After
        // fail, has returns false, which ends the method before that.
        if (length == 0) fail(std::string(what) + ": a length of 0");
        if (!has(length, what)) return {};
        const auto* start = reinterpret_cast<const char*>(bytes_ + position_);
        if (start[length - 1] != '\0') {
            fail(std::string(what) + ": no terminating zero");
            return {};
        }
        position_ += length;
        return std::string(start, length - 1);
    }
    std::vector<std::uint8_t> getBytes(const char* what) {
        const auto length = get<std::uint32_t>(what);
        // The length is held against the bytes left before the vector is made, so a length near 4
        // GB in a short message allocates nothing.
        if (!ok_ || !has(length, what)) return {};
        std::vector<std::uint8_t> data(bytes_ + position_, bytes_ + position_ + length);
        position_ += length;
        return data;
    }
    // A sequence count, refused when even elements of leastSize bytes each
    // could not fit in what is left.
    std::uint32_t getCount(const char* what, std::size_t leastSize) {
        const auto count = get<std::uint32_t>(what);
        // Dividing avoids the overflow a product could have: with 140 bytes left and a least size
        // of 14, up to 10 elements pass. ok_ is tested first because only then is position_ known
        // to be within size_.
        if (ok_ && count > (size_ - position_) / leastSize) {
            fail(std::string(what) + ": " + std::to_string(count) + " elements past the end");
        }
        // 0 after a failure keeps the caller's loop from starting.
        return ok_ ? count : 0;
    }
    void fail(const std::string& reason) {
        // Only the first reason is kept, as later ones would merely follow from it.
        if (ok_) error_ = reason;
        ok_ = false;
    }

private:
    bool align(std::size_t size) {
        const std::size_t offset = (position_ - kEncapsulationSize) % size;
        if (offset != 0) position_ += size - offset;
        return ok_;
    }
    bool has(std::size_t count, const char* what) {
        // position_ > size_ is tested first, since padding can carry it past the end and size_ -
        // position_ would then wrap to a huge number.
        if (ok_ && (position_ > size_ || count > size_ - position_)) {
            fail(std::string(what) + ": past the end of the data");
        }
        return ok_;
    }

    const std::uint8_t* bytes_;
    std::size_t size_;
    std::string& error_;
    std::size_t position_ = 0;
    bool littleEndian_ = true;
    bool ok_ = true;
};

void putHeader(CdrWriter& out, const Time& stamp, const std::string& frameId) {
    out.put(stamp.sec);
    out.put(stamp.nanosec);
    out.putString(frameId);
}

void getHeader(CdrReader& in, Time& stamp, std::string& frameId) {
    stamp.sec = in.get<std::int32_t>("header.stamp.sec");
    stamp.nanosec = in.get<std::uint32_t>("header.stamp.nanosec");
    frameId = in.getString("header.frame_id");
}

void putField(CdrWriter& out, const PointField& field) {
    out.putString(field.name);
    out.put(field.offset);
    out.put(field.datatype);
    out.put(field.count);
}

// One statement for each field fixes the order of the reads; as arguments of one call they could
// run in another order.
PointField getField(CdrReader& in) {
    PointField field;
    field.name = in.getString("fields.name");
    field.offset = in.get<std::uint32_t>("fields.offset");
    field.datatype = in.get<std::uint8_t>("fields.datatype");
    field.count = in.get<std::uint32_t>("fields.count");
    return field;
}

void putTransform(CdrWriter& out, const TransformStamped& transform) {
    putHeader(out, transform.stamp, transform.parentFrame);
    out.putString(transform.childFrame);
    for (const double value : transform.translation) out.put(value);
    for (const double value : transform.rotation) out.put(value);
}

TransformStamped getTransform(CdrReader& in) {
    TransformStamped transform;
    getHeader(in, transform.stamp, transform.parentFrame);
    transform.childFrame = in.getString("child_frame_id");
    for (double& value : transform.translation) value = in.get<double>("translation");
    for (double& value : transform.rotation) value = in.get<double>("rotation");
    return transform;
}

// The least bytes a PointField and a TransformStamped take in CDR.
constexpr std::size_t kLeastFieldSize = 4 + 1 + 4 + 1 + 4;
// 8 for the stamp, 5 for each of two empty frame names (length and zero) and 56 for seven doubles
// make 74. Padding is left out, so the figure is a lower bound and getCount refuses no count that
// could fit.
constexpr std::size_t kLeastTransformSize = 8 + 5 + 5 + 7 * 8;

}  // namespace

std::vector<std::uint8_t> encodePointCloud2(const PointCloud2& cloud) {
    CdrWriter out;
    // 256 is room for the header and the field list; longer ones only make the buffer grow.
    out.reserve(cloud.data.size() + 256);
    putHeader(out, cloud.stamp, cloud.frameId);
    out.put(cloud.height);
    out.put(cloud.width);
    out.put(static_cast<std::uint32_t>(cloud.fields.size()));
    for (const PointField& field : cloud.fields) putField(out, field);
    out.putBool(cloud.isBigEndian);
    out.put(cloud.pointStep);
    out.put(cloud.rowStep);
    out.putBytes(cloud.data);
    out.putBool(cloud.isDense);
    return out.take();
}

std::vector<std::uint8_t> encodeTfMessage(const std::vector<TransformStamped>& transforms) {
    CdrWriter out;
    out.put(static_cast<std::uint32_t>(transforms.size()));
    for (const TransformStamped& transform : transforms) putTransform(out, transform);
    return out.take();
}

std::vector<std::uint8_t> encodeFrameLayout(const FrameLayout& layout) {
    CdrWriter out;
    out.putBool(layout.isPointFrame);
    out.put(layout.headPoints);
    // An array of fixed length has no count in front, unlike extra below.
    for (const std::uint8_t byte : layout.programOwn) out.put(byte);
    out.put(layout.bodyParam);
    out.putBytes(layout.extra);
    return out.take();
}

std::optional<PointCloud2> decodePointCloud2(const std::uint8_t* bytes, std::size_t size,
                                             std::string& error) {
    CdrReader in(bytes, size, error);
    PointCloud2 cloud;
    getHeader(in, cloud.stamp, cloud.frameId);
    cloud.height = in.get<std::uint32_t>("height");
    cloud.width = in.get<std::uint32_t>("width");
    const std::uint32_t fieldCount = in.getCount("fields", kLeastFieldSize);
    for (std::uint32_t i = 0; i < fieldCount && in.ok(); ++i) cloud.fields.push_back(getField(in));
    cloud.isBigEndian = in.getBool("is_bigendian");
    cloud.pointStep = in.get<std::uint32_t>("point_step");
    cloud.rowStep = in.get<std::uint32_t>("row_step");
    cloud.data = in.getBytes("data");
    cloud.isDense = in.getBool("is_dense");
    // The field loop stops early on a failure, so the cloud may be half filled here and is
    // dropped.
    if (!in.ok()) return std::nullopt;
    return cloud;
}

std::optional<std::vector<TransformStamped>> decodeTfMessage(const std::uint8_t* bytes,
                                                             std::size_t size, std::string& error) {
    CdrReader in(bytes, size, error);
    std::vector<TransformStamped> transforms;
    const std::uint32_t count = in.getCount("transforms", kLeastTransformSize);
    for (std::uint32_t i = 0; i < count && in.ok(); ++i) transforms.push_back(getTransform(in));
    if (!in.ok()) return std::nullopt;
    return transforms;
}

std::optional<FrameLayout> decodeFrameLayout(const std::uint8_t* bytes, std::size_t size,
                                             std::string& error) {
    CdrReader in(bytes, size, error);
    FrameLayout layout;
    layout.isPointFrame = in.getBool("is_point_frame");
    layout.headPoints = in.get<std::uint32_t>("head_points");
    for (std::uint8_t& byte : layout.programOwn) byte = in.get<std::uint8_t>("program_own");
    layout.bodyParam = in.get<float>("body_param");
    layout.extra = in.getBytes("extra");
    if (!in.ok()) return std::nullopt;
    return layout;
}

}  // namespace quorlane::tools::ros
