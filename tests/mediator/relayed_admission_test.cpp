// Admission of relayed devices (--upstream): a local device always wins an
// SN over a relayed one, no takeover ever ends a worker that is not one, a
// relayed device may not have an SN a local device held recently, and
// relayed devices are capped per upstream and never take the entries kept for
// local devices; they count in no cap per address.
#include <gtest/gtest.h>

#include <string>

#include "admission/admission.h"
#include "fake_device_records.h"

namespace quorlane::tools {
namespace {

RawSN sn12(const std::string& text) { return text + std::string(12 - text.size(), '\0'); }

Hello device(const std::string& sn, bool relayed, std::uint16_t port = 5000) {
    Hello hello;
    hello.clientType = KINECT_CLIENT_DEVICE;
    hello.sn = sn12(sn);
    hello.peer = {*parseIPv4("10.0.0.9"), port};
    hello.relayed = relayed;
    return hello;
}

class RelayedAdmissionTest : public ::testing::Test {
protected:
    Verdict arrive(const Hello& hello) {
        const Verdict verdict = admission.decide(hello);
        if (!verdict.refusal && !verdict.waitsFor) admission.admit(nextId++, hello, verdict.entry);
        return verdict;
    }

    FakeDeviceRecords records;
    AdmissionRules rules{{}, 1, 64, 3};  // one client per address, three relayed per upstream
    Admission admission{rules, records};
    ConnectionId nextId = 1;
};

TEST(RelayedAdmission, ALocalDeviceWinsAnSnAndNothingElseTakesOne) {
    enum class Outcome { TakesOver, WaitsForIt, Refused };
    struct Case {
        bool firstRelayed;
        bool secondRelayed;
        Outcome outcome;
    };
    const Case cases[] = {
        {false, false, Outcome::TakesOver},  // the rule for connected devices, for contrast
        {true, false, Outcome::WaitsForIt},
        {false, true, Outcome::Refused},
        {true, true, Outcome::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.firstRelayed) + " then " + std::to_string(c.secondRelayed));
        FakeDeviceRecords caseRecords;
        Admission caseAdmission(AdmissionRules{}, caseRecords);
        caseAdmission.admit(1, device("000000000001", c.firstRelayed), 0);
        const Verdict verdict = caseAdmission.decide(device("000000000001", c.secondRelayed));
        EXPECT_EQ(verdict.refusal.has_value(), c.outcome == Outcome::Refused);
        EXPECT_EQ(verdict.replaces.has_value(), c.outcome == Outcome::TakesOver);
        EXPECT_EQ(verdict.waitsFor.has_value(), c.outcome == Outcome::WaitsForIt);
        EXPECT_EQ(caseAdmission.mustGiveWay(1), c.outcome == Outcome::WaitsForIt);
        if (verdict.refusal) {
            EXPECT_NE(verdict.refusal->logLine.find("SN in use"), std::string::npos);
        }
    }
}

TEST_F(RelayedAdmissionTest, TheLocalDeviceComesInOnceTheRelayedOneHasGone) {
    ASSERT_FALSE(arrive(device("000000000001", true)).refusal);
    const ConnectionId relayed = nextId - 1;
    const Hello local = device("000000000001", false);
    ASSERT_EQ(arrive(local).waitsFor, relayed);
    // Asked again while the relayed device is still there, it still waits.
    EXPECT_EQ(arrive(local).waitsFor, relayed);
    EXPECT_TRUE(admission.mustGiveWay(relayed));
    EXPECT_TRUE(admission.leave(relayed).has_value());
    EXPECT_FALSE(admission.mustGiveWay(relayed));
    const Verdict admitted = arrive(local);
    EXPECT_FALSE(admitted.refusal);
    EXPECT_FALSE(admitted.waitsFor);
    EXPECT_GE(admitted.entry, 0);
}

TEST_F(RelayedAdmissionTest, AnSnALocalDeviceHeldRecentlyIsRefusedToRelayedDevicesOnly) {
    records.heldLocal.insert(sn12("000000000001"));
    const Verdict relayed = arrive(device("000000000001", true));
    ASSERT_TRUE(relayed.refusal);
    EXPECT_NE(relayed.refusal->logLine.find("held by a local device"), std::string::npos);
    EXPECT_FALSE(arrive(device("000000000002", true)).refusal);
    EXPECT_FALSE(arrive(device("000000000001", false)).refusal);
}

TEST_F(RelayedAdmissionTest, RelayedDevicesAreCappedPerUpstreamAndCountInNoCapPerAddress) {
    for (const char* sn : {"000000000001", "000000000002", "000000000003"})
        EXPECT_FALSE(arrive(device(sn, true)).refusal) << sn;
    const Verdict beyond = arrive(device("000000000004", true));
    ASSERT_TRUE(beyond.refusal);
    EXPECT_NE(beyond.refusal->logLine.find("3 devices relayed from 10.0.0.9:5000"),
              std::string::npos);
    // Another upstream on the same host has a cap of its own.
    EXPECT_FALSE(arrive(device("000000000004", true, 5001)).refusal);
    EXPECT_FALSE(arrive(device("000000000005", false)).refusal);
    EXPECT_TRUE(arrive(device("000000000006", false)).refusal);
}

TEST(RelayedAdmission, RelayedDevicesNeverTakeTheEntriesKeptForLocalDevices) {
    FakeDeviceRecords records;
    Admission admission(AdmissionRules{{}, 0, 64, static_cast<int>(kMaxDevices)}, records);
    ConnectionId id = 1;
    const auto arrive = [&](const std::string& sn, bool relayed) {
        const Verdict verdict = admission.decide(device(sn, relayed));
        if (!verdict.refusal) admission.admit(id++, device(sn, relayed), verdict.entry);
        return verdict;
    };
    for (std::size_t i = 0; i < kMaxDevices - kLocalOnlyEntries; ++i)
        ASSERT_FALSE(arrive("R" + std::to_string(i), true).refusal) << i;
    const Verdict refused = arrive("R-more", true);
    ASSERT_TRUE(refused.refusal);
    EXPECT_NE(refused.refusal->logLine.find("entries for local devices"), std::string::npos);
    for (std::size_t i = 0; i < kLocalOnlyEntries; ++i)
        EXPECT_FALSE(arrive("L" + std::to_string(i), false).refusal) << i;
}

}  // namespace
}  // namespace quorlane::tools
