/*
 * Answers one render client's requests, one command per call: serveCommand reads a command byte
 * and either replies from the frame table or changes the list of bound devices, which later
 * fetches use as their filter. A false result means the client is finished with; the socket is
 * left for the caller to close.
 */
#include "render_session.h"

#include <algorithm>
#include <iostream>
#include <string>

#include "program.h"

namespace quorlane::tools {
namespace {

void report(const std::string& message) {
    std::cerr << "quorlane-mediator: " << message << std::endl;
}

}  // namespace

bool RenderSession::serveCommand() {
    std::uint8_t command = 0;
    // Any result but KINECT_OK ends the session, so a failed read is reported as a departure too.
    if (kinect_parse_render_cmd(&command, mSocket) != KINECT_OK) {
        report("render client left");
        return false;
    }
    switch (command) {
        case KINECT_CMD_FETCH_ALL_DEVICES:
            return sendFrames();
        case KINECT_CMD_QUERY_AVAILABLE_DEVICES:
            return sendDeviceList();
        case KINECT_CMD_BIND_DEVICE: {
            char sn[KINECT_SN_LENGTH] = {};
            // The serial follows the command byte on the same socket; after a partial read the
            // next command could not be located, so the client is dropped.
            if (kinect_recv_bind_device(sn, mSocket) != KINECT_OK) {
                report("render client dropped: its bind request broke off");
                return false;
            }
            // Binds add up, and repeating one leaves a single entry. The serial is not checked
            // against the table.
            if (std::find(mBound.begin(), mBound.end(), rawSN(sn)) == mBound.end())
                mBound.push_back(rawSN(sn));
            report("render client bound device " + snText(sn));
            return true;
        }
        case KINECT_CMD_UNBIND_DEVICE:
            // Clears every bind at once; with the list empty, the next fetch covers all devices
            // again.
            mBound.clear();
            report("render client unbound its devices");
            return true;
        default:
            report("render client sent unknown command " + std::to_string(command) + "; ignored");
            return true;
    }
}

// Every online device with a frame, or only those of them that the client
// bound. The frames stay pinned until the reply is sent.
bool RenderSession::sendFrames() {
    const PinnedFrames frames = mTable->pinLatest(mBound);
    const std::vector<KinectDeviceFrame>& records = frames.records();
    // Starts at 1 for the count byte: two frames of 1000 and 500 data bytes give 1 + 2 * sizeof
    // frameInfo + 1500.
    std::uint64_t bytes = 1;
    for (const KinectDeviceFrame& record : records) bytes += sizeof record.frameInfo + record.dataSize;
    const auto count = static_cast<std::uint8_t>(records.size());
    if (kinect_send_all_devices_data(mSocket, count, records.data()) != KINECT_OK) {
        report("render client dropped: sending frames failed");
        return false;
    }
    // Reached only after a successful send, so a failed reply adds nothing to the total.
    mTable->countSent(bytes);
    return true;
}

bool RenderSession::sendDeviceList() {
    std::string sns;
    for (const RawSN& sn : mTable->onlineDevices()) sns += sn;
    // The serials lie end to end without separators, so the length divided by KINECT_SN_LENGTH is
    // their number; with no device online it is 0 and the reply is still sent.
    const auto count = static_cast<std::uint8_t>(sns.size() / KINECT_SN_LENGTH);
    if (kinect_send_available_devices(mSocket, count, sns.data()) != KINECT_OK) {
        report("render client dropped: sending the device list failed");
        return false;
    }
    mTable->countSent(1 + sns.size());
    return true;
}

}  // namespace quorlane::tools
