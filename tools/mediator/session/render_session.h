// One render client's commands, answered from the frame table: fetch, the
// device list, bind and unbind. The caller sets the library's deadlines, so
// that a reply the client does not take in time fails and drops the client.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "log/mediator_log.h"
#include "quorlane.h"
#include "table/frame_table.h"

namespace quorlane::tools {

class RenderSession {
public:
    // The most unknown command bytes a client may send; the next drops it.
    static constexpr int kUnknownCommandsAllowed = 3;

    // Replies leave without Nagle's delay (see sendAtOnce).
    RenderSession(KinectSocketHandle socket, FrameTable& table, PeerReporter report);

    KinectSocketHandle socket() const { return mSocket; }
    // From now on a fetch waits, for at most ms milliseconds, until a device
    // it would carry has a frame that this client was not sent; then (or
    // after ms) it is answered as always. 0: answered at once.
    void holdFetches(int ms) { mHoldMs = ms; }
    // Reads and answers one command. false when the client left or has to be
    // dropped; the reason is reported.
    bool serveCommand();
    // Answers commands as they come until the client leaves, is dropped or a
    // stop is requested: the loop of a process that serves this one client.
    void serveUntilGone();

private:
    bool sendFrames();
    void awaitUnsentFrame() const;
    bool hasUnsentFrame() const;
    bool sendDeviceList();
    bool bindDevice();
    bool ignoreUnknown(std::uint8_t command);

    KinectSocketHandle mSocket;
    FrameTable* mTable;
    PeerReporter mReport;
    std::vector<RawSN> mBound;  // empty: serve every device
    int mUnknownCommands = 0;
    int mHoldMs = 0;
    std::map<RawSN, std::uint64_t> mSent;  // the sequences of the last reply's frames
};

}  // namespace quorlane::tools
