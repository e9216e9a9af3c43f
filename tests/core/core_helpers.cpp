/*
 * Support code for the socket tests: a thread plays a scripted peer while the test drives the
 * other end, and free functions build hello bytes, pick values out of log lines and query a socket
 * by its handle. The script's thread uses the peer from construction until join(), and the send
 * result is an ordinary bool shared between the two threads, so it is settled only after join().
 * The socket queries work on raw handles and leave closing them to the caller.
 */
#include "core_helpers.h"

#include <chrono>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <winsock2.h>
// After winsock2.h, so that windows.h does not bring the old winsock.h.
#include <windows.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace quorlane::test {

// mThread is the last member declared, so mPeer and mSentAll are initialised before the thread
// starts to use them.
PeerScript::PeerScript(RawPeer peer, std::vector<Bytes> pieces, bool closeAtEnd)
    : mPeer(std::move(peer)), mThread([this, pieces = std::move(pieces), closeAtEnd]() mutable {
          run(std::move(pieces), closeAtEnd);
      }) {}

PeerScript::~PeerScript() { join(); }

void PeerScript::join() {
    // A test may join early to read sentAll(); the destructor then finds nothing joinable and
    // returns at once.
    if (mThread.joinable()) mThread.join();
}

void PeerScript::run(std::vector<Bytes> pieces, bool closeAtEnd) {
    for (const Bytes& piece : pieces) {
        // A failed send is remembered but does not end the script: the remaining pieces are still
        // tried.
        if (!mPeer.send(piece)) mSentAll = false;
        // Long enough for the receiver to take the piece before the next.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (closeAtEnd) mPeer.close();
}

std::string valueAfter(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    }
    // A line that equals prefix gives the same empty result as no match.
    return std::string();
}

Bytes helloBytes(std::uint8_t clientType, std::uint8_t dataType, const std::string& sn) {
    Bytes bytes{clientType, dataType};
    appendText(bytes, sn, 12);
    return bytes;
}

bool socketIsOpen(SocketHandle handle) {
    // SO_TYPE is only a probe: reading it changes nothing, and the call fails when handle names no
    // socket.
    int type = 0;
#if defined(_WIN32)
    int length = sizeof type;
    return getsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_TYPE,
                      reinterpret_cast<char*>(&type), &length) == 0;
#else
    socklen_t length = sizeof type;
    return getsockopt(static_cast<int>(handle), SOL_SOCKET, SO_TYPE, &type, &length) == 0;
#endif
}

std::string localAddressOf(SocketHandle handle) {
    sockaddr_in local{};
#if defined(_WIN32)
    int length = sizeof local;
    if (getsockname(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return std::string();
#else
    socklen_t length = sizeof local;
    if (getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return std::string();
#endif
    // sin_addr is in network byte order, so its bytes in memory are already in dotted order: 127,
    // 0, 0, 1 for loopback.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&local.sin_addr);
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

std::vector<std::string> connectedClientLog(const std::string& handle) {
    return {"KinectSocket::KinectSocket start",
            "KinectSocket::initSocket create mConnectSocket=" + handle,
            "KinectSocket::initSocket connect to mConnectSocket=" + handle + " successfully",
            "NelgraveKinectSocket::NelgraveKinectSocket SET SO_KEEPALIVE result=0",
            "KinectSocket::KinectSocket SET TCP_NODELAY result=0",
            "KinectSocket::initSocket done successfully mConnectSocket=" + handle,
            "KinectSocket::KinectSocket done mErrorCode = 0"};
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool runningUnderWine() {
#if defined(_WIN32)
    // ntdll.dll is loaded in every Windows process; only Wine's own build exports
    // wine_get_version.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace quorlane::test
