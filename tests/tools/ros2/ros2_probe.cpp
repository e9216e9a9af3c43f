// The tests' other end of quorlane-ros2, on Cyclone's C API and the library:
//   listen       subscribes to cameras' point-cloud topics (and /tf_static),
//                checks every cloud, byte for byte, against the synthetic
//                scene and every transform against the extrinsics, and keeps
//                the first sample of each topic as CDR bytes for other readers
//   fetch-check  a render client that checks a device's frames against the
//                synthetic scene, whatever frame indices they came with
//   send         publishes clouds a reader must refuse or trim on a topic
//   measure      counts the clouds of cameras' topics that arrive in a span
//                and their age from the stamp (the fetch) to their receipt,
//                for the benchmark
// Exit status 0 when everything asked for arrived and matched.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dds_bus.h"
#include "extrinsics.h"
#include "program.h"
#include "quorlane.h"
#include "ros_cdr.h"
#include "ros_names.h"
#include "scene.h"
#include "scene_match.h"

namespace {

using namespace quorlane::tools;
using namespace quorlane::tools::ros;
using quorlane::tools::ros2::DdsBus;

// Clouds a listening reader keeps until taken: a check slower than the
// cameras (under a sanitizer) then loses none and looks only a frame ahead.
constexpr std::int32_t kListenDepth = 64;

// How far past the last matched frame index a cloud's frame is looked for.
constexpr std::uint32_t kIndexSearch = 400;

// The records of a scene frame in order, head run then body run.
std::vector<KinectPoint> sceneRecords(std::uint32_t seed, std::uint32_t index,
                                      std::uint32_t points) {
    const SceneFrame frame = generateSceneFrame(seed, index, points);
    std::vector<KinectPoint> records(frame.headNum + frame.bodyNum);
    std::memcpy(records.data(), frame.payload.data() + 8, sizeof(KinectPoint) * frame.headNum);
    std::memcpy(records.data() + frame.headNum, frame.payload.data() + 16 + 9 * frame.headNum,
                sizeof(KinectPoint) * frame.bodyNum);
    return records;
}

// The 16 bytes a record must become: metres as the library decodes them, y
// negated for the optical frame, and 0x00RRGGBB with the record's first
// colour byte as red.
std::array<std::uint8_t, 16> expectedPoint(const KinectPoint& record) {
    const float xyz[3] = {record.x * 0.001f, -(record.y * 0.001f), record.z * 0.001f};
    const std::uint32_t rgb = (std::uint32_t{record.colour[0]} << 16) |
                              (std::uint32_t{record.colour[1]} << 8) | record.colour[2];
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), xyz, 12);
    std::memcpy(bytes.data() + 12, &rgb, 4);
    return bytes;
}

bool dataMatches(const std::vector<std::uint8_t>& data, const std::vector<KinectPoint>& records) {
    if (data.size() != records.size() * 16) return false;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (std::memcmp(data.data() + 16 * i, expectedPoint(records[i]).data(), 16) != 0)
            return false;
    return true;
}

// Why a cloud is not in the layout every published cloud has, or empty.
std::string layoutFault(const PointCloud2& cloud, const std::string& frameId) {
    const char* names[4] = {"x", "y", "z", "rgb"};
    if (cloud.frameId != frameId) return "frame_id " + cloud.frameId;
    if (cloud.fields.size() != 4) return "fields: " + std::to_string(cloud.fields.size());
    for (std::uint32_t i = 0; i < 4; ++i) {
        const PointField& field = cloud.fields[i];
        if (field.name != names[i] || field.offset != 4 * i || field.datatype != 7 ||
            field.count != 1)
            return "field " + field.name;
    }
    if (cloud.height != 1 || cloud.pointStep != 16 || cloud.rowStep != 16 * cloud.width ||
        !cloud.isDense || cloud.isBigEndian || cloud.data.size() != 16ull * cloud.width)
        return "shape";
    if (cloud.stamp.sec < 1600000000) return "stamp " + std::to_string(cloud.stamp.sec);
    return {};
}

struct Listened {
    dds_entity_t reader = 0;
    std::uint32_t nextIndex = 0;
    std::uint64_t matched = 0;
    bool saved = false;
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* const kDigits = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) text += {kDigits[byte >> 4], kDigits[byte & 15]};
    return text;
}

// Our reading of a sample as JSON, in the shape the node reader prints.
std::string cloudJson(const PointCloud2& cloud) {
    std::ostringstream json;
    json << "{\"frame_id\":\"" << cloud.frameId << "\",\"sec\":" << cloud.stamp.sec
         << ",\"nanosec\":" << cloud.stamp.nanosec << ",\"height\":" << cloud.height
         << ",\"width\":" << cloud.width << ",\"fields\":[";
    for (std::size_t i = 0; i < cloud.fields.size(); ++i)
        json << (i ? "," : "") << "[\"" << cloud.fields[i].name << "\"," << cloud.fields[i].offset
             << "," << int(cloud.fields[i].datatype) << "," << cloud.fields[i].count << "]";
    json << "],\"is_bigendian\":" << (cloud.isBigEndian ? "true" : "false")
         << ",\"point_step\":" << cloud.pointStep << ",\"row_step\":" << cloud.rowStep
         << ",\"data\":\"" << hex(cloud.data)
         << "\",\"is_dense\":" << (cloud.isDense ? "true" : "false") << "}";
    return json.str();
}

std::string transformsJson(const std::vector<TransformStamped>& transforms) {
    std::ostringstream json;
    json << std::setprecision(17) << "[";
    for (std::size_t i = 0; i < transforms.size(); ++i) {
        const TransformStamped& t = transforms[i];
        json << (i ? "," : "") << "{\"frame_id\":\"" << t.parentFrame << "\",\"child\":\""
             << t.childFrame << "\",\"sec\":" << t.stamp.sec << ",\"nanosec\":" << t.stamp.nanosec
             << ",\"values\":[" << t.translation[0] << "," << t.translation[1] << ","
             << t.translation[2] << "," << t.rotation[0] << "," << t.rotation[1] << ","
             << t.rotation[2] << "," << t.rotation[3] << "]}";
    }
    json << "]";
    return json.str();
}

// A sample's bytes and our reading of them, for another reader to compare.
void save(const std::string& dir, const std::string& name, const std::vector<std::uint8_t>& bytes,
          const std::string& json) {
    if (dir.empty()) return;
    std::ofstream(dir + "/" + name + ".cdr", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    std::ofstream(dir + "/" + name + ".json") << json << "\n";
}

// A cloud of one camera: its layout checked, then its data against the
// scene's frames from the last matched index on. False on a cloud that
// matches no frame.
bool checkCloud(const std::string& sn, Listened& camera, const std::vector<std::uint8_t>& bytes,
                const std::string& saveDir) {
    std::string error;
    const std::optional<PointCloud2> cloud = decodePointCloud2(bytes.data(), bytes.size(), error);
    if (!cloud) {
        std::cerr << sn << ": undecodable sample: " << error << "\n";
        return false;
    }
    if (!camera.saved) save(saveDir, cameraName(sn), bytes, cloudJson(*cloud));
    camera.saved = true;
    if (const std::string fault = layoutFault(*cloud, cameraName(sn)); !fault.empty()) {
        std::cerr << sn << ": cloud not in the published layout: " << fault << "\n";
        return false;
    }
    for (std::uint32_t index = camera.nextIndex; index < camera.nextIndex + kIndexSearch; ++index)
        if (dataMatches(cloud->data, sceneRecords(seedForSN(sn), index, cloud->width))) {
            camera.nextIndex = index + 1;
            ++camera.matched;
            return true;
        }
    std::cerr << sn << ": a cloud of " << cloud->width << " points matches no frame from index "
              << camera.nextIndex << "\n";
    return false;
}

// q * v * conj(q) for a unit quaternion (x, y, z, w).
std::array<double, 3> rotate(const std::array<double, 4>& q, const std::array<double, 3>& v) {
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double tx = 2 * (y * v[2] - z * v[1]), ty = 2 * (z * v[0] - x * v[2]),
                 tz = 2 * (x * v[1] - y * v[0]);
    return {v[0] + w * tx + y * tz - z * ty, v[1] + w * ty + z * tx - x * tz,
            v[2] + w * tz + x * ty - y * tx};
}

// Whether the transform carries optical points where the placement puts
// them in a z-up world (world x, y, z = room x, z, y), for a few points.
bool placesLikeExtrinsics(const TransformStamped& transform, const Placement& placement) {
    const std::array<std::array<double, 3>, 4> optical{
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.3, -2, 5}}};
    for (const auto& point : optical) {
        const double camera[3] = {point[0], -point[1], point[2]};
        double room[3];
        for (int row = 0; row < 3; ++row)
            room[row] = placement.rows[row * 4] * camera[0] +
                        placement.rows[row * 4 + 1] * camera[1] +
                        placement.rows[row * 4 + 2] * camera[2] + placement.rows[row * 4 + 3];
        const double world[3] = {room[0], room[2], room[1]};
        const std::array<double, 3> moved = rotate(transform.rotation, point);
        for (int axis = 0; axis < 3; ++axis)
            if (std::fabs(moved[axis] + transform.translation[axis] - world[axis]) > 1e-9)
                return false;
    }
    return true;
}

// The transforms of /tf_static against the extrinsics: every camera's there.
bool checkTransforms(const std::vector<std::uint8_t>& bytes, const Extrinsics& extrinsics,
                     const std::string& worldFrame, const std::string& saveDir) {
    std::string error;
    const auto transforms = decodeTfMessage(bytes.data(), bytes.size(), error);
    if (transforms) save(saveDir, "tf_static", bytes, transformsJson(*transforms));
    if (!transforms || transforms->size() != extrinsics.size()) {
        std::cerr << "tf_static: " << (transforms ? "other transforms" : error) << "\n";
        return false;
    }
    for (const auto& [sn, placement] : extrinsics) {
        bool found = false;
        for (const TransformStamped& transform : *transforms)
            found = found || (transform.parentFrame == worldFrame &&
                              transform.childFrame == cameraName(sn) &&
                              placesLikeExtrinsics(transform, placement));
        if (!found) {
            std::cerr << "tf_static: no right transform for " << sn << "\n";
            return false;
        }
    }
    return true;
}

struct ListenOptions {
    std::uint32_t domain = 0;
    std::vector<std::string> sns;
    std::uint64_t frames = 5;
    double seconds = 20;
    std::string extrinsicsPath;
    std::string worldFrame = "world";
    std::string saveDir;
};

int listen(const ListenOptions& options) {
    std::string error;
    const auto bus = DdsBus::open(options.domain, error);
    std::optional<Extrinsics> extrinsics = readExtrinsics(options.extrinsicsPath, error);
    if (!bus || !extrinsics) {
        std::cerr << error << "\n";
        return 1;
    }
    std::map<std::string, Listened> cameras;
    for (const std::string& sn : options.sns)
        cameras[sn].reader = bus->pointsReader(pointsTopic(sn), false, kListenDepth);
    const dds_entity_t tf = extrinsics->empty() ? 0 : bus->tfStaticReader();
    bool transformsChecked = extrinsics->empty();
    const auto deadline = Clock::now() + std::chrono::duration<double>(options.seconds);
    auto done = [&] {
        for (const auto& [sn, camera] : cameras)
            if (camera.matched < options.frames) return false;
        return transformsChecked;
    };
    while (!done() && Clock::now() < deadline) {
        bus->waitForSamples(std::chrono::milliseconds(100));
        for (auto& [sn, camera] : cameras)
            while (const auto bytes = ros2::takeSerialized(camera.reader)) {
                if (!checkCloud(sn, camera, *bytes, options.saveDir)) return 1;
            }
        if (tf > 0)
            while (const auto bytes = ros2::takeSerialized(tf)) {
                if (!checkTransforms(*bytes, *extrinsics, options.worldFrame, options.saveDir))
                    return 1;
                transformsChecked = true;
            }
    }
    for (const auto& [sn, camera] : cameras)
        std::cout << "camera " << sn << " matched " << camera.matched << "\n";
    std::cout << "transforms " << (transformsChecked ? "checked" : "missing") << std::endl;
    return done() ? 0 : 1;
}

struct FetchOptions {
    std::string server;
    std::string sn;
    std::uint64_t frames = 5;
    double seconds = 20;
};

// Fetches until the device's frames matched the scene of its SN's seed,
// every point bit for bit, `frames` times.
int fetchCheck(const FetchOptions& options) {
    const std::optional<ServerAddress> server = parseServerAddress(options.server);
    if (!server || kinect_init_render(server->host.c_str(), server->port) != KINECT_OK) return 1;
    std::vector<float> vertices(std::size_t{KINECT_MAX_FRAME_POINTS} * 6);
    std::uint32_t nextIndex = 0, lastFrame = 0;
    std::uint64_t matched = 0, fetched = 0;
    const auto deadline = Clock::now() + std::chrono::duration<double>(options.seconds);
    while (matched < options.frames && Clock::now() < deadline) {
        std::uint8_t count = 0;
        if (kinect_fetch_all_devices_allocated(&count, false) != KINECT_OK) return 1;
        for (int i = 0; i < count; ++i) {
            char sn[KINECT_SN_LENGTH];
            std::uint8_t type = 0;
            std::uint32_t index = 0, head = 0, body = 0, triangles = 0;
            if (kinect_fetch_one_device_allocated(sn, &type, &index, &head, vertices.data(), &body,
                                                  &triangles, nullptr, i) != KINECT_OK ||
                snText(sn) != options.sn || (fetched != 0 && index == lastFrame))
                continue;
            ++fetched;
            lastFrame = index;
            const std::uint32_t points = head + body;
            bool found = false;
            for (std::uint32_t scene = nextIndex; !found && scene < nextIndex + kIndexSearch;
                 ++scene) {
                const std::vector<float> expected =
                    decodePayload(generateSceneFrame(seedForSN(options.sn), scene, points).payload);
                found = expected.size() == std::size_t{points} * 6 &&
                        std::memcmp(expected.data(), vertices.data(), expected.size() * 4) == 0;
                if (found) nextIndex = scene + 1;
            }
            if (!found) {
                std::cerr << "frame " << index << " of " << points
                          << " points matches no scene frame from " << nextIndex << "\n";
                return 1;
            }
            ++matched;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kinect_disconnect();
    std::cout << "device " << options.sn << " matched " << matched << std::endl;
    return matched >= options.frames ? 0 : 1;
}

struct SendOptions {
    std::uint32_t domain = 0;
    std::string topic;
};

// A cloud of its own layout: 24-byte points with x, y, z at 4, 8, 12 and a
// uint32 rgba at 20, a value per field set by fill.
PointCloud2 oddCloud(std::uint32_t count, void (*fill)(std::uint32_t, float*)) {
    PointCloud2 cloud;
    cloud.frameId = "odd";
    cloud.height = 1;
    cloud.width = count;
    cloud.fields = {{"x", 4, PointField::kFloat32, 1},
                    {"y", 8, PointField::kFloat32, 1},
                    {"z", 12, PointField::kFloat32, 1},
                    {"rgba", 20, PointField::kUint32, 1}};
    cloud.pointStep = 24;
    cloud.rowStep = 24 * count;
    cloud.data.resize(std::size_t{24} * count);
    for (std::uint32_t i = 0; i < count; ++i) {
        float xyz[3];
        fill(i, xyz);
        std::memcpy(cloud.data.data() + std::size_t{24} * i + 4, xyz, 12);
    }
    return cloud;
}

// The clouds that a reader refuses or trims, in this order: no x; x as
// float64; data shorter than its rows; a field past the point; a third of
// the points NaN; no points; 40 m away; 300000 points.
std::vector<PointCloud2> oddClouds() {
    std::vector<PointCloud2> clouds;
    const auto near = [](std::uint32_t i, float* xyz) {
        xyz[0] = 0.001f * static_cast<float>(i % 100);
        xyz[1] = 0.5f;
        xyz[2] = 2;
    };
    clouds.push_back(oddCloud(10, near));
    clouds.back().fields.erase(clouds.back().fields.begin());
    clouds.push_back(oddCloud(10, near));
    clouds.back().fields[0].datatype = PointField::kFloat64;
    clouds.push_back(oddCloud(10, near));
    clouds.back().data.resize(24 * 9);
    clouds.push_back(oddCloud(10, near));
    clouds.back().fields[3].offset = 22;
    clouds.push_back(oddCloud(30, [](std::uint32_t i, float* xyz) {
        xyz[0] = i % 3 == 0 ? std::nanf("") : 0.1f;
        xyz[1] = 0;
        xyz[2] = 1;
    }));
    clouds.back().isDense = false;
    clouds.push_back(oddCloud(0, near));
    clouds.push_back(oddCloud(20, [](std::uint32_t i, float* xyz) {
        xyz[0] = 0;
        xyz[1] = 0;
        xyz[2] = i < 5 ? 40.0f : 1.0f;
    }));
    clouds.push_back(oddCloud(300000, near));
    return clouds;
}

// The odd clouds, reliable, once a reader matched, so that none is lost.
int send(const SendOptions& options) {
    std::string error;
    const auto bus = DdsBus::open(options.domain, error);
    if (!bus) return 1;
    const dds_entity_t writer = bus->pointsWriter(options.topic, true);
    dds_publication_matched_status_t status{};
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (status.current_count == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        dds_get_publication_matched_status(writer, &status);
    }
    if (status.current_count == 0) return 1;
    const std::vector<PointCloud2> clouds = oddClouds();
    for (const PointCloud2& cloud : clouds) {
        if (!ros2::writeCloud(writer, cloud, error)) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::cout << "sent " << clouds.size() << std::endl;
    return 0;
}

struct MeasureOptions {
    std::uint32_t domain = 0;
    std::vector<std::string> sns;
    double seconds = 10;
    bool reliable = false;
};

double ageMilliseconds(const Time& stamp) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return (now - stamp.sec - stamp.nanosec * 1e-9) * 1e3;
}

// One line per camera "camera SN received N", then "age_ms MEDIAN P99".
int measure(const MeasureOptions& options) {
    std::string error;
    const auto bus = DdsBus::open(options.domain, error);
    if (!bus) return 1;
    std::map<std::string, std::pair<dds_entity_t, std::uint64_t>> cameras;
    for (const std::string& sn : options.sns)
        cameras[sn] = {bus->pointsReader(pointsTopic(sn), options.reliable), 0};
    std::vector<double> ages;
    const auto end = Clock::now() + std::chrono::duration<double>(options.seconds);
    while (Clock::now() < end) {
        bus->waitForSamples(std::chrono::milliseconds(50));
        for (auto& [sn, camera] : cameras)
            while (const auto bytes = ros2::takeSerialized(camera.first)) {
                const auto cloud = decodePointCloud2(bytes->data(), bytes->size(), error);
                if (!cloud) continue;
                ages.push_back(ageMilliseconds(cloud->stamp));
                ++camera.second;
            }
    }
    for (const auto& [sn, camera] : cameras)
        std::cout << "camera " << sn << " received " << camera.second << "\n";
    std::sort(ages.begin(), ages.end());
    const auto at = [&](double share) {
        return ages.empty() ? 0.0 : ages[static_cast<std::size_t>(share * double(ages.size() - 1))];
    };
    std::cout << "age_ms " << at(0.5) << " " << at(0.99) << std::endl;
    return 0;
}

int run(int argc, char** argv) {
    CLI::App app{"ros2_probe"};
    app.require_subcommand(1);
    ListenOptions listenOptions;
    CLI::App* listenCommand = app.add_subcommand("listen");
    listenCommand->add_option("--domain", listenOptions.domain);
    listenCommand->add_option("--sn", listenOptions.sns)->required();
    listenCommand->add_option("--frames", listenOptions.frames);
    listenCommand->add_option("--seconds", listenOptions.seconds);
    listenCommand->add_option("--extrinsics", listenOptions.extrinsicsPath);
    listenCommand->add_option("--world-frame", listenOptions.worldFrame);
    listenCommand->add_option("--save", listenOptions.saveDir);
    FetchOptions fetchOptions;
    CLI::App* fetchCommand = app.add_subcommand("fetch-check");
    fetchCommand->add_option("--server", fetchOptions.server)->required();
    fetchCommand->add_option("--sn", fetchOptions.sn)->required();
    fetchCommand->add_option("--frames", fetchOptions.frames);
    fetchCommand->add_option("--seconds", fetchOptions.seconds);
    SendOptions sendOptions;
    CLI::App* sendCommand = app.add_subcommand("send");
    sendCommand->add_option("--domain", sendOptions.domain);
    sendCommand->add_option("--topic", sendOptions.topic)->required();
    MeasureOptions measureOptions;
    CLI::App* measureCommand = app.add_subcommand("measure");
    measureCommand->add_option("--domain", measureOptions.domain);
    measureCommand->add_option("--sn", measureOptions.sns)->required();
    measureCommand->add_option("--seconds", measureOptions.seconds);
    measureCommand->add_flag("--reliable", measureOptions.reliable);
    CLI11_PARSE(app, argc, argv);
    if (measureCommand->parsed()) return measure(measureOptions);
    if (listenCommand->parsed()) return listen(listenOptions);
    if (fetchCommand->parsed()) return fetchCheck(fetchOptions);
    return send(sendOptions);
}

}  // namespace

int main(int argc, char** argv) { return runReportingErrors("ros2_probe", run, argc, argv); }
