/*
 * Puts its own socket, listen and accept4 in front of the C library's. A FailingCall stores a
 * function name and an errno in two globals. Each wrapper first asks failNow, which compares the
 * names and sets errno on a match; the wrapper then returns -1, or else calls the library
 * function.
 */
#include "failing_calls.h"

#if defined(QUORLANE_TEST_FAILING_CALLS)
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

const char* gFailingCall = nullptr;
int gFailingError = 0;

bool failNow(const char* function) {
    if (gFailingCall == nullptr || std::strcmp(gFailingCall, function) != 0) return false;
    errno = gFailingError;
    return true;
}

template <typename Function>
Function realFunction(const char* name) {
    // RTLD_NEXT skips this program's own definition; a plain lookup would find the wrapper, which
    // would then call itself.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace quorlane::test {

FailingCall::FailingCall(const char* function, int error) {
    gFailingCall = function;
    gFailingError = error;
}

// Clears the name instead of restoring an earlier one, so two FailingCall objects must not
// overlap.
FailingCall::~FailingCall() { gFailingCall = nullptr; }

}  // namespace quorlane::test

extern "C" int socket(int domain, int type, int protocol) noexcept {
    if (failNow("socket")) return -1;
    static const auto real = realFunction<int (*)(int, int, int)>("socket");
    return real(domain, type, protocol);
}

extern "C" int listen(int fd, int backlog) noexcept {
    if (failNow("listen")) return -1;
    static const auto real = realFunction<int (*)(int, int)>("listen");
    return real(fd, backlog);
}

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    if (failNow("accept4")) return -1;
    static const auto real = realFunction<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
    return real(fd, address, length, flags);
}
#endif
