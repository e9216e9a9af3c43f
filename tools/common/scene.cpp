// The synthetic scene: a ray cast per depth pixel against a few ellipsoids (the
// figure), boxes, a floor and walls. Only +, -, *, / and sqrt are used on
// doubles, and the random numbers come from a fixed generator, so every
// platform produces the same bytes.
#include "scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

namespace quorlane::tools {
namespace {

// splitmix64: small, fast and identical everywhere.
class Random {
public:
    explicit Random(std::uint64_t seed) : mState(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (mState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

private:
    std::uint64_t mState;
};

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator*(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
Vec3 scale(Vec3 a, Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 normalized(const Vec3& a) { return a * (1.0 / std::sqrt(dot(a, a))); }

using Colour = Vec3;  // red, green, blue in 0..255

// Depth camera intrinsics, roughly those of a Kinect v2 depth sensor, and its
// working range. Camera space: x right, y up, z forward, in millimetres.
constexpr double kInverseFocal = 1.0 / 365.0;
constexpr double kCentreU = 255.5;
constexpr double kCentreV = 211.5;
constexpr double kMinRange = 500.0;
constexpr double kMaxRange = 4500.0;
constexpr double kFloorY = -1100.0;
constexpr double kWallZ = 4200.0;
// The rest of the room, all out of the default view: every point that view
// sees has |x| <= 0.7 z, and z > 0.
constexpr double kSideWallX = 3000.0;
constexpr double kFrontWallZ = -1500.0;
constexpr double kNoHit = 1e9;  // beyond the working range, so a hole

// A ray from the camera, in room space. Its direction's camera-space z is 1,
// so the ray parameter is the depth.
struct Ray {
    Vec3 origin;
    Vec3 direction;
};

struct Hit {
    double depth = 0;  // the ray's direction has z == 1, so depth is the ray parameter
    Vec3 normal;
    Colour colour;
    bool head = false;
};

struct PixelRect {
    int uLow, uHigh, vLow, vHigh;

    bool contains(int u, int v) const { return u >= uLow && u <= uHigh && v >= vLow && v <= vHigh; }
};

struct Ellipsoid {
    Vec3 centre;
    Vec3 inverseRadii;
    Colour colour;
    bool head;
    Vec3 scaledOrigin;  // the camera in the space where the ellipsoid is a unit sphere
    double originTerm;  // |scaledOrigin|^2 - 1
};

struct Box {
    Vec3 low, high;
    Colour colour;
    PixelRect rect;
};

struct Scene {
    std::array<Ellipsoid, 6> figure;
    PixelRect figureRect;
    Box box;
    std::vector<Box> furniture;  // along the side walls and behind the default view
    bool wholeRoom;              // false for the default view, which sees only the floor and wall
    float bodyParam;
};

// A rect that every pixel is in, for the views that are not culled.
constexpr PixelRect kEveryPixel{-1, 1 << 20, -1, 1 << 20};

Ellipsoid makeEllipsoid(Vec3 centre, Vec3 radii, Colour colour, bool head, const Vec3& camera) {
    const Vec3 inverse{1.0 / radii.x, 1.0 / radii.y, 1.0 / radii.z};
    const Vec3 origin = scale(centre - camera, inverse) * -1.0;
    return {centre, inverse, colour, head, origin, dot(origin, origin) - 1.0};
}

// The pixels that a camera-space box can cover, with a margin.
PixelRect projectRect(Vec3 low, Vec3 high) {
    double uLow = kSceneWidth, uHigh = 0, vLow = kSceneHeight, vHigh = 0;
    for (double z : {low.z, high.z}) {
        for (double x : {low.x, high.x}) {
            const double u = kCentreU + x / z / kInverseFocal;
            uLow = std::min(uLow, u);
            uHigh = std::max(uHigh, u);
        }
        for (double y : {low.y, high.y}) {
            const double v = kCentreV - y / z / kInverseFocal;
            vLow = std::min(vLow, v);
            vHigh = std::max(vHigh, v);
        }
    }
    return {static_cast<int>(uLow) - 2, static_cast<int>(uHigh) + 2, static_cast<int>(vLow) - 2,
            static_cast<int>(vHigh) + 2};
}

double fraction(double value) { return value - std::floor(value); }

// A ping-pong motion in -1..1 that slows down at both ends.
double swingAt(double phase) {
    const double p = fraction(phase);
    const double s = p < 0.5 ? 4.0 * p - 1.0 : 3.0 - 4.0 * p;
    return s * (1.5 - 0.5 * s * s);
}

const std::array<Colour, 6> kPalette = {
    {{200, 60, 50}, {60, 140, 200}, {70, 170, 90}, {220, 180, 60}, {150, 80, 170}, {230, 120, 40}}};

// A cabinet along the right wall, a shelf along the left one and a pillar
// behind the default camera, sized and coloured by the room seed.
std::vector<Box> furnitureOf(std::uint32_t seed) {
    const auto colour = [seed](std::uint32_t shift) {
        return kPalette[(seed + shift) % kPalette.size()];
    };
    const double cabinetTop = kFloorY + 1200.0 + 60.0 * (seed % 4);
    const double shelfTop = kFloorY + 800.0 + 50.0 * (seed % 3);
    const double pillarX = -300.0 + 100.0 * (seed % 3);
    return {{{1950, kFloorY, 1100}, {2650, cabinetTop, 1900}, colour(1), kEveryPixel},
            {{-2700, kFloorY, 500}, {-1600, shelfTop, 1500}, colour(2), kEveryPixel},
            {{pillarX, kFloorY, -1000}, {pillarX + 500, 1400, -600}, colour(4), kEveryPixel}};
}

// A figure about 1.75 m tall walking to and fro, swinging arms and legs. The
// default view culls by pixel rects; other views test every pixel.
Scene buildScene(std::uint32_t seed, std::uint32_t frameIndex, const Vec3& camera, bool wholeRoom) {
    const double offset = fraction(seed * 0.6180339887498949);  // seeds far apart in phase
    const double x = 800.0 * swingAt(frameIndex / 180.0 + offset);
    const double z = 2700.0 + 250.0 * swingAt(frameIndex / 360.0 + offset + 0.25);
    const double step = swingAt(frameIndex / 30.0 + offset);
    const Colour skin{225, 180, 150};
    const Colour shirt = kPalette[seed % kPalette.size()];
    const Colour trousers{50, 60, 110};

    const Vec3 c = camera;
    Scene scene{};
    scene.figure = {
        makeEllipsoid({x, 540, z}, {110, 125, 110}, skin, true, c),
        makeEllipsoid({x, 90, z}, {190, 310, 120}, shirt, false, c),
        makeEllipsoid({x - 95, -640, z + 130 * step}, {85, 460, 85}, trousers, false, c),
        makeEllipsoid({x + 95, -640, z - 130 * step}, {85, 460, 85}, trousers, false, c),
        makeEllipsoid({x - 265, 80, z - 110 * step}, {60, 320, 60}, shirt, false, c),
        makeEllipsoid({x + 265, 80, z + 110 * step}, {60, 320, 60}, shirt, false, c)};
    const double boxX = -1500.0 + 40.0 * (seed % 6);
    const Vec3 boxLow{boxX, kFloorY, 2000}, boxHigh{boxX + 550, kFloorY + 500, 2500};
    scene.box = {boxLow, boxHigh, kPalette[(seed + 3) % kPalette.size()], kEveryPixel};
    scene.wholeRoom = wholeRoom;
    if (wholeRoom) {
        scene.figureRect = kEveryPixel;
        scene.furniture = furnitureOf(seed);
    } else {
        scene.figureRect = projectRect({x - 340, kFloorY, z - 400}, {x + 340, 680, z + 400});
        scene.box.rect = projectRect(boxLow, boxHigh);
    }
    scene.bodyParam = static_cast<float>(x / 1000.0);
    return scene;
}

void hitEllipsoid(const Ellipsoid& e, const Ray& ray, Hit& best) {
    const Vec3 d = scale(ray.direction, e.inverseRadii);
    const double a = dot(d, d);
    const double b = 2.0 * dot(e.scaledOrigin, d);
    const double discriminant = b * b - 4.0 * a * e.originTerm;
    if (discriminant < 0) return;
    const double t = (-b - std::sqrt(discriminant)) / (2.0 * a);
    if (t <= 0 || t >= best.depth) return;
    const Vec3 local = ray.direction * t - (e.centre - ray.origin);
    best = {t, normalized(scale(scale(local, e.inverseRadii), e.inverseRadii)), e.colour, e.head};
}

// The slab test; the face that the ray enters through gives the normal.
void hitBox(const Box& box, const Ray& ray, Hit& best) {
    const Vec3 low = box.low - ray.origin, high = box.high - ray.origin;
    const double lows[3] = {low.x, low.y, low.z};
    const double highs[3] = {high.x, high.y, high.z};
    const double dirs[3] = {ray.direction.x, ray.direction.y, ray.direction.z};
    double tNear = 0, tFar = best.depth;
    int entryAxis = -1;
    for (int axis = 0; axis < 3; ++axis) {
        if (dirs[axis] == 0) {
            if (lows[axis] > 0 || highs[axis] < 0) return;
            continue;
        }
        double t1 = lows[axis] / dirs[axis], t2 = highs[axis] / dirs[axis];
        if (t1 > t2) std::swap(t1, t2);
        if (t1 > tNear) {
            tNear = t1;
            entryAxis = axis;
        }
        tFar = std::min(tFar, t2);
        if (tNear >= tFar) return;
    }
    if (entryAxis < 0) return;
    double normal[3] = {0, 0, 0};
    normal[entryAxis] = dirs[entryAxis] > 0 ? -1.0 : 1.0;
    best = {tNear, {normal[0], normal[1], normal[2]}, box.colour, false};
}

// Where a ray meets the plane where the axis coordinate is at; kNoHit when
// it runs away from the plane or along it.
double planeDepth(double origin, double direction, double at) {
    const double t = direction == 0 ? kNoHit : (at - origin) / direction;
    return t > 0 ? t : kNoHit;
}

// The side walls and the wall behind the default camera, each in a colour
// of its own with smooth gradients; only where nearer than best.
void hitOtherWalls(const Ray& ray, Hit& best) {
    const Vec3 o = ray.origin, d = ray.direction;
    const double right = planeDepth(o.x, d.x, kSideWallX), left = planeDepth(o.x, d.x, -kSideWallX);
    const double front = planeDepth(o.z, d.z, kFrontWallZ);
    if (right < best.depth) {
        const Vec3 p = o + d * right;
        best = {
            right, {-1, 0, 0}, {120 + 0.012 * p.z, 150 + 0.010 * p.y, 190 - 0.006 * p.z}, false};
    }
    if (left < best.depth) {
        const Vec3 p = o + d * left;
        best = {left, {1, 0, 0}, {150 - 0.010 * p.z, 185 + 0.010 * p.y, 130 + 0.008 * p.z}, false};
    }
    if (front < best.depth) {
        const Vec3 p = o + d * front;
        best = {front, {0, 0, 1}, {200 - 0.012 * p.x, 150 + 0.010 * p.y, 175 + 0.008 * p.x}, false};
    }
}

// The floor or the back wall, with smooth colour gradients across them; in
// the whole room, the other walls too.
Hit hitBackground(const Ray& ray, bool wholeRoom) {
    const double floorDepth =
        ray.direction.y < 0 ? (kFloorY - ray.origin.y) / ray.direction.y : kNoHit;
    const double wallDepth = planeDepth(ray.origin.z, ray.direction.z, kWallZ);
    Hit hit;
    if (floorDepth < wallDepth) {
        const Vec3 p = ray.origin + ray.direction * floorDepth;
        hit = {floorDepth,
               {0, 1, 0},
               {150 - 0.012 * (p.z - 2000), 120 - 0.010 * (p.z - 2000), 90 + 0.006 * p.x},
               false};
    } else {
        const Vec3 p = ray.origin + ray.direction * wallDepth;
        hit = {wallDepth,
               {0, 0, -1},
               {185 + 0.012 * p.x, 175 + 0.010 * p.y, 160 - 0.008 * p.x},
               false};
    }
    if (wholeRoom) hitOtherWalls(ray, hit);
    return hit;
}

Hit castRay(const Scene& scene, int u, int v, const Ray& ray) {
    Hit hit = hitBackground(ray, scene.wholeRoom);
    if (scene.box.rect.contains(u, v)) hitBox(scene.box, ray, hit);
    for (const Box& piece : scene.furniture) hitBox(piece, ray, hit);
    if (scene.figureRect.contains(u, v)) {
        for (const Ellipsoid& part : scene.figure) hitEllipsoid(part, ray, hit);
    }
    return hit;
}

// How likely a pixel is a hole: out of range, at a depth edge (flying
// pixels), at a grazing angle, or plain sensor dropout.
double holeChance(const Hit& hit, const Vec3& direction, double previousDepth) {
    if (hit.depth < kMinRange || hit.depth > kMaxRange) return 1.0;
    if (previousDepth > 0 && std::fabs(hit.depth - previousDepth) > 200.0) return 0.5;
    const double facing = dot(hit.normal, direction);
    if (facing * facing < 0.04 * dot(direction, direction)) return 0.4;
    return 0.015;
}

// Rounds half up, within [low, high]. The offset keeps the truncation on
// positive values, where it equals floor.
int roundClamped(double value, int low, int high) {
    const double clamped = std::clamp(value, double(low), double(high));
    return std::min(static_cast<int>(clamped + 0.5 - low) + low, high);
}

void putU32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putRecord(std::uint8_t* out, const int xyz[3], const std::uint8_t rgb[3]) {
    for (std::size_t i = 0; i < 3; ++i) {
        const auto bits = static_cast<std::uint16_t>(xyz[i]);
        out[2 * i] = static_cast<std::uint8_t>(bits);
        out[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    std::memcpy(out + 6, rgb, 3);
}

// Builds a payload in one buffer sized for the whole scan: body records go
// straight into it, the few head records aside, and finish() moves the body
// run up behind them. Fresh large buffers cost page faults, so there is one.
class PayloadBuilder {
public:
    explicit PayloadBuilder(std::uint32_t capacity) {
        mFrame.payload.resize(16 + std::size_t{9} * capacity);
    }

    void add(bool toHead, const int xyz[3], const std::uint8_t rgb[3]) {
        if (toHead) {
            std::uint8_t record[9];
            putRecord(record, xyz, rgb);
            mHead.insert(mHead.end(), record, record + 9);
            mHeadAt.push_back(mFrame.headNum + mFrame.bodyNum);
            ++mFrame.headNum;
        } else {
            putRecord(&mFrame.payload[16 + std::size_t{9} * mFrame.bodyNum++], xyz, rgb);
        }
    }

    // Random bytes everywhere but the head count; finish() writes the counts.
    void fillRandom(Random& random) {
        std::vector<std::uint8_t>& bytes = mFrame.payload;
        for (std::size_t i = 8; i < bytes.size(); i += 8) {
            const std::uint64_t bits = random.next();
            for (std::size_t b = 0; b < 8 && i + b < bytes.size(); ++b)
                bytes[i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
        }
    }

    SceneFrame finish(std::uint32_t headNum, std::uint32_t bodyNum, float bodyParam) {
        mFrame.headNum = headNum;
        mFrame.bodyNum = bodyNum;
        return finish(bodyParam);
    }

    // Keeps keep of the points added, spread evenly over the scan: point i of
    // n stays when floor((i + 1) * keep / n) steps up, so exactly keep stay.
    // The same keep always keeps the same points, so a receiver regenerates
    // a frame from its point count.
    void thin(std::uint32_t keep) {
        const std::uint64_t total = mFrame.headNum + mFrame.bodyNum;
        if (keep >= total) return;
        std::uint32_t headIn = 0, bodyIn = 0, headOut = 0, bodyOut = 0;
        std::uint8_t* body = &mFrame.payload[16];
        for (std::uint64_t i = 0; i < total; ++i) {
            const bool stays = (i + 1) * keep / total > i * keep / total;
            const bool head = headIn < mFrame.headNum && mHeadAt[headIn] == i;
            if (head && stays)
                std::memmove(&mHead[9 * std::size_t{headOut++}], &mHead[9 * std::size_t{headIn}],
                             9);
            else if (!head && stays)
                std::memmove(body + 9 * std::size_t{bodyOut++}, body + 9 * std::size_t{bodyIn}, 9);
            (head ? headIn : bodyIn) += 1;
        }
        mFrame.headNum = headOut;
        mFrame.bodyNum = bodyOut;
        mHead.resize(9 * std::size_t{headOut});
    }

    SceneFrame finish(float bodyParam) {
        const std::size_t headBytes = std::size_t{9} * mFrame.headNum;
        const std::size_t bodyBytes = std::size_t{9} * mFrame.bodyNum;
        std::uint8_t* out = mFrame.payload.data();
        if (!mHead.empty()) {
            std::memmove(out + 16 + headBytes, out + 16, bodyBytes);
            std::memcpy(out + 8, mHead.data(), headBytes);
        }
        putU32(out, mFrame.headNum);
        putU32(out + 4, 0);
        putU32(out + 8 + headBytes, mFrame.bodyNum);
        std::uint32_t paramBits;
        std::memcpy(&paramBits, &bodyParam, sizeof paramBits);
        putU32(out + 12 + headBytes, paramBits);
        mFrame.payload.resize(16 + headBytes + bodyBytes);
        return std::move(mFrame);
    }

private:
    SceneFrame mFrame;
    std::vector<std::uint8_t> mHead;
    std::vector<std::uint32_t> mHeadAt;  // each head point's place in the scan
};

std::uint64_t streamSeed(std::uint32_t seed, std::uint32_t frameIndex) {
    return (static_cast<std::uint64_t>(seed) << 32 | frameIndex) ^ 0x51A7E5CE4E5ull;
}

Vec3 rotated(const std::array<double, 9>& m, const Vec3& v) {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
            m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

}  // namespace

bool SceneCamera::hasDefaultPose() const {
    return rotation == SceneCamera{}.rotation && position == SceneCamera{}.position;
}

SceneFrame generateSceneFrame(std::uint32_t seed, std::uint32_t frameIndex, std::uint32_t maxPoints,
                              const SceneCamera& camera) {
    const bool posed = !camera.hasDefaultPose();
    const Vec3 origin{camera.position[0] * 1000.0, camera.position[1] * 1000.0,
                      camera.position[2] * 1000.0};
    const Scene scene = buildScene(camera.roomSeed.value_or(seed), frameIndex, origin, posed);
    const Vec3 light = normalized({-0.35, 0.75, -0.56});
    Random random(streamSeed(seed, frameIndex));
    PayloadBuilder builder(kSceneWidth * kSceneHeight);
    for (int v = 0; v < static_cast<int>(kSceneHeight); ++v) {
        const double rowY = (kCentreV - v) * kInverseFocal;
        double previousDepth = 0;
        for (int u = 0; u < static_cast<int>(kSceneWidth); ++u) {
            const Vec3 direction{(u - kCentreU) * kInverseFocal, rowY, 1.0};
            const Ray ray{origin, posed ? rotated(camera.rotation, direction) : direction};
            const Hit hit = castRay(scene, u, v, ray);
            const double drop = random.uniform();
            const double noise = random.uniform() + random.uniform() - 1.0;  // triangular, -1..1
            const std::uint64_t colourBits = random.next();
            const double chance = holeChance(hit, ray.direction, previousDepth);
            previousDepth = hit.depth;
            if (drop < chance) continue;

            // Depth noise: a standard deviation of about 1 mm at 1 m and 5 mm at 4 m.
            const double metres = hit.depth * 0.001;
            const double depth =
                hit.depth + noise * (0.7 + 0.27 * metres * metres) * 2.449489742783178;
            const int xyz[3] = {roundClamped(depth * direction.x, -32768, 32767),
                                roundClamped(depth * direction.y, -32768, 32767),
                                roundClamped(depth, -32768, 32767)};
            const double shade = 0.4 + 0.6 * std::max(0.0, dot(hit.normal, light));
            const double channels[3] = {hit.colour.x, hit.colour.y, hit.colour.z};
            std::uint8_t rgb[3];
            for (int c = 0; c < 3; ++c) {
                const int jitter = static_cast<int>((colourBits >> (8 * c)) % 5) - 2;
                rgb[c] =
                    static_cast<std::uint8_t>(roundClamped(channels[c] * shade + jitter, 0, 255));
            }
            builder.add(hit.head, xyz, rgb);
        }
    }
    builder.thin(maxPoints);
    return builder.finish(scene.bodyParam);
}

SceneFrame generateNoiseFrame(std::uint32_t seed, std::uint32_t pointCount) {
    Random random(streamSeed(seed, 0xFFFFFFFFu) ^ 0xA5A5A5A5A5A5A5A5ull);
    PayloadBuilder builder(pointCount);
    builder.fillRandom(random);
    return builder.finish(pointCount / 4, pointCount - pointCount / 4, 0.0f);
}

}  // namespace quorlane::tools
