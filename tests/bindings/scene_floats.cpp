// scene_floats SEED FRAME_INDEX MAX_POINTS [ROOM_SEED X,Y,Z,YAW,PITCH,ROLL]
// Writes one synthetic scene frame as a render client receives it, of the
// default camera or of one posed as quorlane-device --room-seed --pose, for
// the binding tests to compare against: u32 head points, u32 body points, then six
// float32 per point (x, y, z in metres, three colours), little-endian, on
// standard output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "camera_pose.h"
#include "scene.h"
#include "scene_match.h"

int main(int argc, char** argv) {
    std::string error;
    std::optional<quorlane::tools::SceneCamera> camera = quorlane::tools::SceneCamera{};
    if (argc == 6) camera = quorlane::tools::cameraFromPoseText(argv[5], error);
    if ((argc != 4 && argc != 6) || !camera) {
        static_cast<void>(std::fputs(
            "usage: scene_floats SEED FRAME_INDEX MAX_POINTS [ROOM_SEED X,Y,Z,YAW,PITCH,ROLL]\n",
            stderr));
        return 2;
    }
    const auto number = [](const char* text) {
        return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
    };
    if (argc == 6) camera->roomSeed = number(argv[4]);
    const quorlane::tools::SceneFrame frame = quorlane::tools::generateSceneFrame(
        number(argv[1]), number(argv[2]), number(argv[3]), *camera);
    const std::vector<float> floats = quorlane::tools::decodePayload(frame.payload);
    const std::uint32_t counts[2] = {frame.headNum, frame.bodyNum};
    const bool written =
        std::fwrite(counts, sizeof counts, 1, stdout) == 1 &&
        std::fwrite(floats.data(), sizeof(float), floats.size(), stdout) == floats.size() &&
        std::fflush(stdout) == 0;
    return written ? 0 : 1;
}
