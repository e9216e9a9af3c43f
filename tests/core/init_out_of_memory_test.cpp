// Init functions when memory runs out: they return 8, never 14. This program
// replaces the global operator new so that one kind of allocation fails while
// a test asks for it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "kinect_socket.h"
#include "log_capture.h"
#include "loopback.h"
#include "quorlane.h"

namespace {

// Allocations of at least this many bytes fail; 0 lets every one through.
std::atomic<std::size_t> gFailFrom{0};

// Every form of new and delete is replaced, since a sanitizer's run-time
// library provides each of them itself.
void* allocate(std::size_t size) noexcept {
    const std::size_t failFrom = gFailFrom.load();
    if (failFrom != 0 && size >= failFrom) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateOrThrow(std::size_t size) {
    if (void* block = allocate(size)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }

// GCC sees free() applied to what operator new returned and warns, not
// knowing that this operator new is malloc().
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace quorlane::test {
namespace {

// What runs out: the work buffer of the frame capacity, or already the
// connection object itself (and so everything of its size or larger).
enum class Shortage { WorkBuffer, Object };

struct OutOfMemoryCase {
    const char* name;
    Shortage shortage;
    bool mediator;
    // What a later call returns: the pending 8, or 12 when no object was left.
    std::int32_t laterCode;
};

void PrintTo(const OutOfMemoryCase& c, std::ostream* os) { *os << c.name; }

class InitOutOfMemory : public ::testing::TestWithParam<OutOfMemoryCase> {
protected:
    void TearDown() override {
        gFailFrom = 0;
        kinect_disconnect();
    }
};

TEST_P(InitOutOfMemory, ReturnsStartupFailure) {
    const OutOfMemoryCase& c = GetParam();
    RawListener mediator;
    LogCapture log;
    KinectSocketHandle listenSocket = 0;
    gFailFrom = c.shortage == Shortage::WorkBuffer ? std::size_t{KINECT_FRAME_CAPACITY}
                                                   : sizeof(KinectSocket);
    const std::int32_t result =
        c.mediator ? kinect_init_mediator_at("127.0.0.1", &listenSocket, 0)
                   : kinect_init_device("127.0.0.1", mediator.port(), "000000000001", 1);
    gFailFrom = 0;
    EXPECT_EQ(result, KINECT_ERR_STARTUP);
    if (c.shortage == Shortage::WorkBuffer) {
        EXPECT_TRUE(log.hasLine("KinectSocket::KinectSocket Failed for allocating mSendBuffer"))
            << log.text();
    }
    const std::uint8_t frame[KINECT_POINT_FRAME_MIN_SIZE] = {};
    EXPECT_EQ(kinect_send_frame_data(frame, sizeof frame, 0, 0), c.laterCode);
}

INSTANTIATE_TEST_SUITE_P(
    Inits, InitOutOfMemory,
    ::testing::Values(OutOfMemoryCase{"DeviceWorkBuffer", Shortage::WorkBuffer, false, 8},
                      OutOfMemoryCase{"MediatorWorkBuffer", Shortage::WorkBuffer, true, 8},
                      OutOfMemoryCase{"DeviceObject", Shortage::Object, false, 12},
                      OutOfMemoryCase{"MediatorObject", Shortage::Object, true, 12}),
    [](const ::testing::TestParamInfo<OutOfMemoryCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace quorlane::test
