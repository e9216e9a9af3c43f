// The mediator's --allow list: IPv4 CIDR ranges parsed strictly and matched
// on the prefix bits only.
#include <gtest/gtest.h>

#include <string>

#include "admission/peer_filter.h"

namespace quorlane::tools {
namespace {

// value() throws on text that does not parse, so a mistyped address fails its test instead of
// being compared.
std::uint32_t ip(const char* text) { return parseIPv4(text).value(); }

TEST(PeerFilter, MatchesTheRangesOfItsList) {
    struct Case {
        const char* list;
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.0/8", "127.0.0.1", true},
        {"127.0.0.0/8", "127.255.255.255", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"10.1.2.0/24", "10.1.2.200", true},
        {"10.1.2.0/24", "10.1.3.1", false},
        {"10.1.2.3", "10.1.2.3", true},  // a bare address is a /32
        {"10.1.2.3", "10.1.2.4", false},
        {"10.1.2.3/32", "10.1.2.3", true},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"10.1.2.77/24", "10.1.2.5", true},  // host bits under the prefix are ignored
        {"192.168.0.0/16,127.0.0.1", "127.0.0.1", true},
        {"192.168.0.0/16,127.0.0.1", "192.168.44.1", true},
        {"192.168.0.0/16,127.0.0.1", "127.0.0.2", false},
        {"172.16.0.0/12", "172.31.255.1", true},
        {"172.16.0.0/12", "172.32.0.1", false},
    };
    for (const Case& c : cases) {
        std::string error;
        const std::optional<PeerFilter> filter = PeerFilter::parse(c.list, &error);
        // ASSERT rather than EXPECT, because the next line dereferences the filter, which holds
        // nothing after a failed parse.
        ASSERT_TRUE(filter) << c.list << ": " << error;
        EXPECT_EQ(filter->allows(ip(c.peer)), c.allowed) << c.list << " with " << c.peer;
    }
}

TEST(PeerFilter, RefusesMalformedLists) {
    for (const char* list :
         {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.4/33", "1.2.3.4/", "1.2.3.4/-1",
          "1.2.3.4/8x", "a.b.c.d", "1..2.3", "1.2.3.4,", ",1.2.3.4", " 1.2.3.4", "1.2.3.4 ",
          "1.2.3.4/ 8", "0x7f.0.0.1", "1.2.3.1000", "::1"}) {
        // Fresh for each list, so a message left by an earlier one cannot pass for this one's.
        std::string error;
        EXPECT_FALSE(PeerFilter::parse(list, &error)) << '"' << list << '"';
        EXPECT_FALSE(error.empty()) << '"' << list << '"';
    }
}

// A filter built without a list lets everyone in, whereas parse() refuses an empty list text, as
// the test above checks.
TEST(PeerFilter, AnEmptyFilterAllowsEveryone) {
    const PeerFilter filter;
    EXPECT_TRUE(filter.empty());
    EXPECT_TRUE(filter.allows(ip("203.0.113.9")));
}

TEST(PeerFilter, PeerAddressesAreWrittenDottedWithTheirPort) {
    const PeerAddress peer{ip("10.20.30.40"), 5000};
    EXPECT_EQ(peer.host(), "10.20.30.40");
    EXPECT_EQ(peer.text(), "10.20.30.40:5000");
    EXPECT_EQ((PeerAddress{ip("255.0.0.1"), 0}.host()), "255.0.0.1");
}

}  // namespace
}  // namespace quorlane::tools
