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

    // Replies leave without Nagle's delay (see sendAtOnce). asked: the
    // render extension's options the client's hello asked for
    // (renderOptionsAsked), all of which are granted.
    RenderSession(KinectSocketHandle socket, FrameTable& table, PeerReporter report,
                  std::uint32_t asked = 0);
    ~RenderSession();
    RenderSession(const RenderSession&) = delete;
    RenderSession& operator=(const RenderSession&) = delete;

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
    // The records of a reply to a client granted the extension: the grant
    // first in the first reply, then, with new frames only, the frames it
    // was not sent.
    std::vector<KinectDeviceFrame> extensionReply(const PinnedFrames& frames);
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
    std::uint32_t mGranted = 0;
    bool mGrantSent = false;
};

// The render extension's options that a render client's hello asks for:
// its data type byte behind the extension's tag in its SN bytes; 0 for a
// plain hello.
std::uint32_t renderOptionsAsked(std::uint8_t dataType, const RawSN& sn);

}  // namespace quorlane::tools
