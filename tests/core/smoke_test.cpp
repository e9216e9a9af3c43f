/*
 * Connects the library as a render client to a raw listener and checks that its hello is a 2
 * followed by thirteen zeros, then that it disconnects without error.
 */
#include <gtest/gtest.h>

#include "log_capture.h"
#include "loopback.h"
#include "quorlane.h"

using namespace quorlane::test;

TEST(Smoke, RenderHelloReachesRawListener) {
    RawListener listener;
    ASSERT_NE(listener.port(), 0);
    LogCapture log;
    ASSERT_EQ(kinect_init_render("127.0.0.1", listener.port()), KINECT_OK);
    RawPeer mediator = listener.accept();
    Bytes hello = mediator.receive(14);
    Bytes expected(14, 0);
    expected[0] = 2;
    EXPECT_EQ(hello, expected);
    EXPECT_TRUE(log.hasLine("KinectSocket::sendClientInfo done successfully"));
    EXPECT_EQ(kinect_disconnect(), KINECT_OK);
}
