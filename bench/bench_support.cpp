/*
 * Supplies the plumbing around a measurement: quiet output, sockets, input frames and a results
 * table. A connection is made by listenLoopback, whose port goes to connectLoopback, and then
 * acceptClient; sendAll and recvAll move whole messages over it and report failure as false.
 * Frames come from the scene generators with fixed seeds. Results are printed by one
 * printFigureHeader call followed by printFigure for each row, which asks targetMet for the
 * verdict.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iomanip>
#include <iostream>
#include <ostream>

#include "scene.h"

namespace quorlane::bench {

// rdbuf installs the null buffer and returns the old one, which mReal then wraps. This relies on
// the members' declaration order: mNull, mSaved, mReal.
SilencedLog::SilencedLog() : mSaved(std::cout.rdbuf(&mNull)), mReal(new std::ostream(mSaved)) {}

SilencedLog::~SilencedLog() {
    mReal->flush();
    delete mReal;
    // Must happen before mNull is destroyed, or std::cout would be left pointing at a dead buffer.
    std::cout.rdbuf(mSaved);
}

std::ostream& SilencedLog::real() { return *mReal; }

namespace {

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

}  // namespace

// Binding to port 0 lets the system pick a free port, and getsockname reads back which one. On
// failure the result is -1 and port is not written.
int listenLoopback(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listenLoopback");
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int acceptClient(int listenFd) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        // Turns off Nagle's algorithm, so that small writes are not held back and counted as
        // latency.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

int connectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connectLoopback");
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool sendAll(int fd, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer
        // show up as an error here instead of a SIGPIPE that ends the process.
        ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool recvAll(int fd, void* buffer, std::size_t length) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (length > 0) {
        ssize_t received = ::recv(fd, bytes, length, 0);
        // 0 means the peer closed the connection, so a message cut short counts as a failure.
        if (received <= 0) return false;
        bytes += received;
        length -= static_cast<std::size_t>(received);
    }
    return true;
}

void closeFd(int fd) {
    if (fd >= 0) ::close(fd);
}

BenchFrame sceneFrame(std::uint32_t seed, std::uint32_t frameIndex) {
    tools::SceneFrame frame = tools::generateSceneFrame(seed, frameIndex, kScenePoints);
    return {"scene", std::move(frame.payload), frame.headNum, frame.bodyNum};
}

std::vector<BenchFrame> benchFrames() {
    // 16 + 9 * 245758 = 2211838 fits within 2211840; one more point would need 2211847.
    constexpr std::uint32_t kMaxPoints = 245758;  // 16 + 9 * points <= 0x21C000
    std::vector<BenchFrame> frames;
    frames.push_back(sceneFrame(1, 0));
    tools::SceneFrame noise = tools::generateNoiseFrame(2, kScenePoints);
    frames.push_back({"noise", std::move(noise.payload), noise.headNum, noise.bodyNum});
    tools::SceneFrame largest = tools::generateNoiseFrame(3, kMaxPoints);
    frames.push_back({"largest", std::move(largest.payload), largest.headNum, largest.bodyNum});
    return frames;
}

// Rounds the block's address up to a page boundary and adds 16: a block at 4097 gives 8192 + 16 =
// 8208. Rounding skips at most 4095 bytes, so the extra 4096 + 16 always leave size usable bytes.
PageOffsetBuffer::PageOffsetBuffer(std::size_t size) : mBlock(size + 4096 + 16) {
    auto address = reinterpret_cast<std::uintptr_t>(mBlock.data());
    mStart = reinterpret_cast<std::uint8_t*>((address + 4095) / 4096 * 4096 + 16);
}

bool targetMet(const Figure& figure) {
    // Skips the two-character operator and the space, so "<= 1.10" gives 1.10. An empty target
    // would throw here, which is why printFigure tests for it first. A target that does not start
    // with "<=" is taken as a lower limit.
    const double limit = std::stod(figure.target.substr(3));
    return figure.target.rfind("<=", 0) == 0 ? figure.ratio <= limit : figure.ratio >= limit;
}

void printFigureHeader(std::ostream& out) {
    out << std::left << std::setw(10) << "stage" << std::setw(34) << "figure" << std::right
        << std::setw(14) << "value"
        << "  " << std::left << std::setw(9) << "unit" << std::right << std::setw(12) << "bound"
        << "  " << std::left << std::setw(30) << "bound is" << std::right << std::setw(8) << "ratio"
        << "  " << std::left << std::setw(9) << "target"
        << "met\n";
}

// The column widths repeat those of printFigureHeader and must change together with them.
void printFigure(std::ostream& out, const Figure& figure) {
    out << std::left << std::setw(10) << figure.stage << std::setw(34) << figure.what << std::right
        << std::fixed << std::setprecision(3) << std::setw(14) << figure.value << "  " << std::left
        << std::setw(9) << figure.unit << std::right << std::setw(12) << figure.bound << "  "
        << std::left << std::setw(30) << figure.boundName << std::right << std::setprecision(2)
        << std::setw(8) << figure.ratio << "  " << std::left << std::setw(9)
        << (figure.target.empty() ? "-" : figure.target)
        << (figure.target.empty() ? "-" : (targetMet(figure) ? "yes" : "NO")) << "\n";
    // std::fixed stays set on a stream, so it is cleared here to keep it from affecting numbers
    // the caller prints later.
    out.unsetf(std::ios::floatfield);
}

}  // namespace quorlane::bench
