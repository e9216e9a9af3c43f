// Helpers shared by the connection-core tests: scripted raw peers, reading
// values out of log lines, hello bytes and socket liveness.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "temp_dir.h"

namespace quorlane::test {

// Plays a peer's side in a thread: sends each piece with a pause after it,
// so that the receiver sees them as separate segments, then closes the
// connection if asked. The destructor waits for the script to finish.
class PeerScript {
public:
    PeerScript(RawPeer peer, std::vector<Bytes> pieces, bool closeAtEnd);
    ~PeerScript();
    PeerScript(const PeerScript&) = delete;
    PeerScript& operator=(const PeerScript&) = delete;

    // False when a send of the script failed (checked after join()).
    bool sentAll() const { return mSentAll; }
    void join();

private:
    void run(std::vector<Bytes> pieces, bool closeAtEnd);

    RawPeer mPeer;
    bool mSentAll = true;
    std::thread mThread;
};

// The rest of the first line that starts with prefix, or "" when none does.
std::string valueAfter(const std::vector<std::string>& lines, const std::string& prefix);

// A 14-byte client hello: type, data type and 12 SN bytes (zero-padded).
Bytes helloBytes(std::uint8_t clientType, std::uint8_t dataType, const std::string& sn);

// True while handle names an open socket of this process.
bool socketIsOpen(SocketHandle handle);

// The IPv4 address a socket is bound to, dotted ("0.0.0.0" for the wildcard).
std::string localAddressOf(SocketHandle handle);

// The lines that constructing a client logs when it connects at once to the
// first address, whose socket is handle.
std::vector<std::string> connectedClientLog(const std::string& handle);

// The text of a file, read in text mode as it was written.
std::string readFile(const std::filesystem::path& path);

// True when the program runs under Wine rather than on Windows itself.
bool runningUnderWine();

}  // namespace quorlane::test
