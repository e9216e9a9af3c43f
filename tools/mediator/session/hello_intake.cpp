#include "session/hello_intake.h"

#include "program.h"
#include "socket_wait.h"

namespace quorlane::tools {
namespace {

constexpr int kParting = 1000;  // ms a device turned away has to read why

bool accepted(KinectSocketHandle socket) { return socket != KINECT_INVALID_SOCKET && socket != 0; }

}  // namespace

std::optional<Arrival> acceptHello(int helloTimeoutMs, int timeoutMs, const Reporter& report) {
    Arrival arrival;
    std::uint64_t snKey = 0;
    kinect_set_timeouts(helloTimeoutMs, timeoutMs);
    const std::int32_t result = kinect_accept_and_recv_client_info(
        &arrival.socket, &arrival.hello.clientType, &arrival.hello.dataType,
        arrival.hello.sn.data(), &snKey);
    kinect_set_timeouts(timeoutMs, timeoutMs);
    if (!accepted(arrival.socket)) return std::nullopt;  // another process took the connection
    PeerAddress& peer = arrival.hello.peer;
    (void)peerIPv4(arrival.socket, &peer.ip, &peer.port);
    if (result != KINECT_OK) {
        report(
            LogKind::HelloFailed, peer.ip,
            "a client's hello from " + peer.text() + " did not arrive: " + describeResult(result));
        closeSocket(arrival.socket);
        return std::nullopt;
    }
    return arrival;
}

void turnAway(const Arrival& arrival, const std::string& reason) {
    if (arrival.hello.isDevice() && !reason.empty()) {
        sendWithoutWaiting(arrival.socket, "quorlane-mediator: turned away: " + reason + "\n");
        shutDownAndDrain(arrival.socket, kParting);
    }
    closeSocket(arrival.socket);
}

}  // namespace quorlane::tools
