// One render client's commands, answered from the frame table: fetch, the
// device list, bind and unbind.
#pragma once

#include <vector>

#include "frame_table.h"
#include "quorlane.h"

namespace quorlane::tools {

class RenderSession {
public:
    RenderSession(KinectSocketHandle socket, FrameTable& table) : mSocket(socket), mTable(&table) {}

    KinectSocketHandle socket() const { return mSocket; }
    // Reads and answers one command. false when the client left or has to be
    // dropped; the reason is reported.
    bool serveCommand();

private:
    bool sendFrames();
    bool sendDeviceList();

    KinectSocketHandle mSocket;
    FrameTable* mTable;
    std::vector<RawSN> mBound;  // empty: serve every device
};

}  // namespace quorlane::tools
