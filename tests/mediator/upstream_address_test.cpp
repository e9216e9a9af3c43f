// The upstream that names the mediator itself, which would relay its own
// devices back to itself.
#include <gtest/gtest.h>

#include "upstream/linux/upstream_address.h"

namespace quorlane::tools {
namespace {

TEST(UpstreamAddressTest, TheMediatorsOwnAddressIsRecognised) {
    struct Case {
        const char* upstream;
        int port;
        const char* listen;
        bool own;
    };
    const Case cases[] = {
        {"127.0.0.1", 5000, "", true},
        {"localhost", 5000, "", true},
        {"127.0.0.9", 5000, "", true},  // any loopback address reaches every address
        {"0.0.0.0", 5000, "", true},
        {"127.0.0.1", 5001, "", false},  // another port
        {"127.0.0.1", 5000, "127.0.0.1", true},
        {"127.0.0.2", 5000, "127.0.0.1", false},  // not the address listened on
        {"127.0.0.1", 5000, "0.0.0.0", true},
        {"192.0.2.1", 5000, "", false},  // no address of this machine
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isOwnAddress({c.upstream, c.port}, c.listen, 5000), c.own)
            << c.upstream << ":" << c.port << " listening on '" << c.listen << "'";
    }
}

}  // namespace
}  // namespace quorlane::tools
