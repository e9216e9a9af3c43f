// A table of calls to the exported functions that need a connection object,
// each writing only into one Outputs record, so that a test can prove that a
// call left every output as it was.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "quorlane.h"

namespace quorlane::test {

// Every output buffer an exported function may write, filled with a pattern.
struct Outputs {
    KinectDeviceFrame frame;
    KinectDecodedFrame* array;
    KinectSocketHandle socket;
    std::uint64_t snKey;
    std::uint32_t frameIndex;
    std::uint32_t vertexNum;
    std::uint32_t secondaryVertexNum;
    std::uint32_t trianglesNum;
    float vertices[6];
    std::uint8_t triangles[8];
    std::uint8_t count;
    std::uint8_t clientType;
    std::uint8_t dataType;
    std::uint8_t cmd;
    char sn[KINECT_SN_LENGTH * 255];
};

// Fills every byte of outputs with the pattern 0xAB.
void fillWithPattern(Outputs& outputs);
// True when every byte of outputs still holds the pattern.
bool holdsPattern(const Outputs& outputs);

// kinect_accept_and_recv_client_info into outputs: socket, clientType,
// dataType, sn and snKey.
std::int32_t acceptClientInfo(Outputs& outputs);

struct ExportCall {
    const char* name;
    // True for the functions that return a pending init failure at once.
    bool checked;
    std::int32_t (*call)(Outputs& outputs);
};

// Test names show the function name only.
void PrintTo(const ExportCall& call, std::ostream* os);

// Every exported function but the init functions, kinect_disconnect and
// kinect_free_devices_data. Socket arguments are the invalid socket value.
const std::vector<ExportCall>& objectCalls();
// The subset that makes the pending-error check.
std::vector<ExportCall> checkedCalls();

}  // namespace quorlane::test
