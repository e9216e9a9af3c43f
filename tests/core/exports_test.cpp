// The global connection object through the exported functions: calls with no
// object, kinect_disconnect, and a new role after kinect_disconnect.
#include <gtest/gtest.h>

#include "core_helpers.h"
#include "export_calls.h"
#include "log_capture.h"
#include "loopback.h"
#include "quorlane.h"

namespace quorlane::test {
namespace {

// The code is 0 because the init succeeded; after a failed init the same line carries the failure
// code.
const std::string kDestructorLinesOfWorkingObject =
    "KinectSocket::~KinectSocket start mErrorCode=0\n"
    "KinectSocket::~KinectSocket done\n";

// Port 0 lets the system pick a free port, so this cannot collide with a port in use. The ASSERT
// macros leave only this function, not the test that calls it.
void startAndStopMediator() {
    KinectSocketHandle listenSocket = 0;
    ASSERT_EQ(kinect_init_mediator(&listenSocket, 0), KINECT_OK);
    ASSERT_EQ(kinect_disconnect(), KINECT_OK);
}

class NoObject : public ::testing::TestWithParam<ExportCall> {
protected:
    // The pattern has to be in place before the call, so that even an output set to zero would
    // show up. Log and outputs are both checked, since a function could return the right code and
    // still have written something.
    void expectRefusedWithoutTouchingOutputs() {
        const ExportCall& call = GetParam();
        Outputs outputs;
        fillWithPattern(outputs);
        LogCapture log;
        EXPECT_EQ(call.call(outputs), KINECT_ERR_NO_OBJECT);
        EXPECT_EQ(log.text(), std::string(call.name) + " Failed since no connection object\n");
        EXPECT_TRUE(holdsPattern(outputs));
    }
};

TEST_P(NoObject, BeforeTheFirstInit) { expectRefusedWithoutTouchingOutputs(); }

TEST_P(NoObject, AfterDisconnect) {
    startAndStopMediator();
    expectRefusedWithoutTouchingOutputs();
}

INSTANTIATE_TEST_SUITE_P(EveryObjectFunction, NoObject, ::testing::ValuesIn(objectCalls()),
                         [](const ::testing::TestParamInfo<ExportCall>& info) {
                             // Test names may hold only letters, digits and underscores, which a C
                             // function name satisfies.
                             return std::string(info.param.name);
                         });

TEST(NoObjectFree, FreeingNullNeedsNoObject) {
    LogCapture log;
    EXPECT_EQ(kinect_free_devices_data(nullptr), KINECT_OK);
    EXPECT_EQ(log.text(), "");
}

TEST(Disconnect, WithoutObjectReturnsZeroAndLogsNothing) {
    LogCapture log;
    EXPECT_EQ(kinect_disconnect(), KINECT_OK);
    EXPECT_EQ(log.text(), "");
}

TEST(Disconnect, SecondCallFindsNoObject) {
    KinectSocketHandle listenSocket = 0;
    ASSERT_EQ(kinect_init_mediator(&listenSocket, 0), KINECT_OK);
    // Capturing starts after the init, so the comparison sees only what kinect_disconnect logs.
    LogCapture log;
    EXPECT_EQ(kinect_disconnect(), KINECT_OK);
    EXPECT_EQ(log.text(), kDestructorLinesOfWorkingObject);
    // Without this the first call's destructor lines would still be in the text checked below.
    log.clear();
    EXPECT_EQ(kinect_disconnect(), KINECT_OK);
    EXPECT_EQ(log.text(), "");
}

enum class Role { Device, Render, Mediator };

const char* roleName(Role role) {
    switch (role) {
        case Role::Device:
            return "Device";
        case Role::Render:
            return "Render";
        case Role::Mediator:
            return "Mediator";
    }
    return "";
}

// Takes the role, shows that it works with a raw peer, and ends it.
void runRole(Role role) {
    // One test runs two roles through this function, so a failure message has to say which of them
    // was active.
    SCOPED_TRACE(roleName(role));
    if (role == Role::Mediator) {
        KinectSocketHandle listenSocket = 0;
        ASSERT_EQ(kinect_init_mediator(&listenSocket, 0), KINECT_OK);
        // The mediator was started on port 0, so the real port has to be read back from its
        // listening socket.
        RawPeer render = RawPeer::connectTo(platform::localPort(listenSocket));
        ASSERT_TRUE(render.valid());
        ASSERT_TRUE(render.send(helloBytes(KINECT_CLIENT_RENDER, 0, "")));
        Outputs client{};
        ASSERT_EQ(acceptClientInfo(client), KINECT_OK);
        RawPeer accepted(client.socket);
        EXPECT_EQ(client.clientType, KINECT_CLIENT_RENDER);
    } else {
        // The listener must exist before the init, which connects at once. The system completes
        // the connection in the listen queue, so this one thread can run the init first and accept
        // afterwards.
        RawListener mediator;
        const bool device = role == Role::Device;
        ASSERT_EQ(device ? kinect_init_device("127.0.0.1", mediator.port(), "000000000007", 5)
                         : kinect_init_render("127.0.0.1", mediator.port()),
                  KINECT_OK);
        RawPeer client = mediator.accept();
        // Both hellos are 14 bytes. The device sends its data type 5 and its SN; the render client
        // sends data type 0 and an empty SN, which is padded to 12 zero bytes.
        EXPECT_EQ(client.receive(14), device ? helloBytes(KINECT_CLIENT_DEVICE, 5, "000000000007")
                                             : helloBytes(KINECT_CLIENT_RENDER, 0, ""));
    }
    // Ends the role, so that the next runRole starts without a connection object.
    EXPECT_EQ(kinect_disconnect(), KINECT_OK);
}

struct RoleChange {
    Role first;
    Role second;
};

void PrintTo(const RoleChange& change, std::ostream* os) {
    *os << roleName(change.first) << " then " << roleName(change.second);
}

class NewRoleAfterDisconnect : public ::testing::TestWithParam<RoleChange> {};

TEST_P(NewRoleAfterDisconnect, SecondRoleWorks) {
    LogCapture log;
    runRole(GetParam().first);
    runRole(GetParam().second);
}

// The three pairs put each role once in first and once in second place, so each is tried both as
// the one cleaned up and as the one that follows. The names read like RenderThenMediator.
INSTANTIATE_TEST_SUITE_P(Roles, NewRoleAfterDisconnect,
                         ::testing::Values(RoleChange{Role::Render, Role::Mediator},
                                           RoleChange{Role::Mediator, Role::Device},
                                           RoleChange{Role::Device, Role::Render}),
                         [](const ::testing::TestParamInfo<RoleChange>& info) {
                             return std::string(roleName(info.param.first)) + "Then" +
                                    roleName(info.param.second);
                         });

}  // namespace
}  // namespace quorlane::test
