// Admission of relayed devices (--upstream): an SN that a relayed device
// holds, or asks for, is never taken over, so that no takeover ever ends a
// worker that is not one; relayed devices count in no cap per address. And
// the upstream that names the mediator itself.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "admission.h"
#include "upstream_address_linux.h"

namespace quorlane::tools {
namespace {

RawSN sn12(const std::string& text) { return text + std::string(12 - text.size(), '\0'); }

Hello device(const std::string& sn, bool relayed) {
    Hello hello;
    hello.clientType = KINECT_CLIENT_DEVICE;
    hello.sn = sn12(sn);
    hello.peer = {*parseIPv4("10.0.0.9"), 5000};
    hello.relayed = relayed;
    return hello;
}

// Entries in order of asking; none is in use, so that every SN held by a
// connected device could be taken over.
class SilentRecords final : public DeviceRecords {
public:
    int entryFor(const RawSN& /*sn*/) override { return next++; }
    bool inUse(int /*entry*/) const override { return false; }
    std::int64_t silentForMs(int /*entry*/) const override { return 0; }
    bool sentFrame(int /*entry*/) const override { return false; }
    int next = 0;
};

class RelayedAdmissionTest : public ::testing::Test {
protected:
    Verdict arrive(const Hello& hello) {
        const Verdict verdict = admission.decide(hello);
        if (!verdict.refusal) admission.admit(nextId++, hello, verdict.entry);
        return verdict;
    }

    SilentRecords records;
    AdmissionRules rules{{}, 1, 64};  // one client per address
    Admission admission{rules, records};
    ConnectionId nextId = 1;
};

TEST(RelayedAdmission, NoTakeoverWhenEitherSideIsRelayed) {
    struct Case {
        bool firstRelayed;
        bool secondRelayed;
        bool takenOver;
    };
    const Case cases[] = {
        {false, false, true},  // the rule for connected devices, for contrast
        {true, false, false},
        {false, true, false},
        {true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.firstRelayed) + " then " + std::to_string(c.secondRelayed));
        SilentRecords caseRecords;
        Admission caseAdmission(AdmissionRules{}, caseRecords);
        caseAdmission.admit(1, device("000000000001", c.firstRelayed), 0);
        const Verdict verdict = caseAdmission.decide(device("000000000001", c.secondRelayed));
        EXPECT_EQ(!verdict.refusal, c.takenOver);
        EXPECT_EQ(verdict.replaces.has_value(), c.takenOver);
        if (verdict.refusal) {
            EXPECT_NE(verdict.refusal->logLine.find("SN in use"), std::string::npos);
        }
    }
}

TEST_F(RelayedAdmissionTest, RelayedDevicesCountInNoCapPerAddress) {
    for (const char* sn : {"000000000001", "000000000002", "000000000003"})
        EXPECT_FALSE(arrive(device(sn, true)).refusal) << sn;
    EXPECT_FALSE(arrive(device("000000000004", false)).refusal);
    EXPECT_TRUE(arrive(device("000000000005", false)).refusal);
}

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
