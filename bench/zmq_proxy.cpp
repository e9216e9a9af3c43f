// quorlane-bench-zmq-proxy: the relay a user would otherwise pick, a ZeroMQ
// XSUB/XPUB proxy with libzmq's defaults, for the baseline of
// quorlane-bench-baseline. Publishers connect to the XSUB port, subscribers
// to the XPUB port; both are on 127.0.0.1, picked by the system and printed
// on standard error as "xsub port N xpub port M". It runs until killed.
#include <zmq.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Binds socket to a loopback port the system picks; returns the port or 0.
int bindAnyPort(void* socket) {
    if (zmq_bind(socket, "tcp://127.0.0.1:*") != 0) return 0;
    char endpoint[256] = {};
    std::size_t size = sizeof endpoint;
    if (zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0) return 0;
    const char* colon = std::strrchr(endpoint, ':');
    return colon == nullptr ? 0 : static_cast<int>(std::strtol(colon + 1, nullptr, 10));
}

}  // namespace

int main() {
    void* context = zmq_ctx_new();
    void* frontend = zmq_socket(context, ZMQ_XSUB);
    void* backend = zmq_socket(context, ZMQ_XPUB);
    const int xsubPort = bindAnyPort(frontend);
    const int xpubPort = bindAnyPort(backend);
    if (xsubPort == 0 || xpubPort == 0) {
        std::fprintf(stderr, "quorlane-bench-zmq-proxy: cannot bind: %s\n",
                     zmq_strerror(zmq_errno()));
        return 1;
    }
    std::fprintf(stderr, "xsub port %d xpub port %d\n", xsubPort, xpubPort);
    std::fflush(stderr);
    zmq_proxy(frontend, backend, nullptr);
    return 0;
}
