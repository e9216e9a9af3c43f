// What the benchmark programs share: a silenced library log, loopback
// sockets, the benchmark frames, buffers placed like the library's, and the
// table of figures beside their bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <streambuf>
#include <string>
#include <vector>

namespace quorlane::bench {

// While it lives, std::cout (the library's log) drops everything, so that the
// terminal is not what is measured. real() writes to the original stdout.
class SilencedLog {
public:
    SilencedLog();
    ~SilencedLog();
    SilencedLog(const SilencedLog&) = delete;
    SilencedLog& operator=(const SilencedLog&) = delete;
    std::ostream& real();

private:
    struct NullBuffer : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    NullBuffer mNull;
    std::streambuf* mSaved;
    std::ostream* mReal;
};

// Blocking TCP on 127.0.0.1.
int listenLoopback(std::uint16_t* port);
int acceptClient(int listenFd);
int connectLoopback(std::uint16_t port);
bool sendAll(int fd, const void* data, std::size_t length);
bool recvAll(int fd, void* buffer, std::size_t length);
void closeFd(int fd);

// The frames every stage is measured with: a 200,000-point scene scan, a
// 200,000-point noise frame and a noise frame of the most points that fit
// the frame capacity.
struct BenchFrame {
    std::string name;
    std::vector<std::uint8_t> payload;
    std::uint32_t headNum;
    std::uint32_t bodyNum;
    std::uint32_t points() const { return headNum + bodyNum; }
};
constexpr std::uint32_t kScenePoints = 200000;
std::vector<BenchFrame> benchFrames();
BenchFrame sceneFrame(std::uint32_t seed, std::uint32_t frameIndex);

// A buffer that starts 16 bytes into a 4 KiB page, as the library's send
// buffer does, so that bare work and library work copy from alike places.
class PageOffsetBuffer {
public:
    explicit PageOffsetBuffer(std::size_t size);
    std::uint8_t* data() { return mStart; }

private:
    std::vector<std::uint8_t> mBlock;
    std::uint8_t* mStart;
};

// One line of the figures table: a measured figure, the bound it is held
// against, their ratio and the target for it.
struct Figure {
    std::string stage;
    std::string what;
    double value;
    std::string unit;
    double bound;
    std::string boundName;
    double ratio;
    std::string target;  // for example "<= 1.10" or ">= 4.00"
};
bool targetMet(const Figure& figure);
void printFigureHeader(std::ostream& out);
void printFigure(std::ostream& out, const Figure& figure);

}  // namespace quorlane::bench
