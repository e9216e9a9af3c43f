// A listener whose accept queue is full, for connects that the kernel keeps
// waiting (Linux).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

namespace quorlane::test {

// A listener on 127.0.0.1 with a backlog of 0 whose accept queue is filled
// with connections it does not accept: Linux then drops further SYNs, so a
// connect to it is neither accepted nor refused until room is made.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    bool full() const { return mFull; }
    std::uint16_t port() const { return mPort; }
    // Accepts a connection that arrives within timeoutMs, making room in the
    // queue; the accepted socket is closed with the listener.
    void acceptWithin(int timeoutMs);

private:
    // A non-blocking connect; true when it completed within timeoutMs.
    bool connectWithin(const sockaddr_in& address, int timeoutMs);

    int mSocket = -1;
    std::uint16_t mPort = 0;
    bool mFull = false;
    std::vector<int> mSockets;
};

}  // namespace quorlane::test
