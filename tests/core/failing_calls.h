// Makes a C library socket call fail on demand (Linux): the test programs
// that link failing_calls.cpp carry their own socket, listen and accept4,
// which fail while a FailingCall names them and otherwise pass the call on.
#pragma once

#if defined(__linux__)
#define QUORLANE_TEST_FAILING_CALLS 1

namespace quorlane::test {

class FailingCall {
public:
    // function: "socket", "listen" or "accept4"; error: the errno it reports.
    FailingCall(const char* function, int error);
    ~FailingCall();
    FailingCall(const FailingCall&) = delete;
    FailingCall& operator=(const FailingCall&) = delete;
};

}  // namespace quorlane::test
#endif
