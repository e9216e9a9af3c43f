// The mediator's admission of clients from their hellos: the checks made
// where a hello arrives, SN conflicts and takeovers, the allowed SNs, the
// caps per address and on render clients, and a full frame table.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "admission/admission.h"
#include "fake_device_records.h"
#include "program.h"

namespace quorlane::tools {
namespace {

std::uint32_t ip(const char* text) { return parseIPv4(text).value(); }
// Pads with zero bytes to the 12 bytes of a raw SN, so "CAM7" becomes those four characters and
// eight zeros. The text must not be longer than 12: the unsigned subtraction would wrap to a huge
// count and std::string would throw.
RawSN sn12(const std::string& text) { return text + std::string(12 - text.size(), '\0'); }

Hello device(const std::string& sn, const char* address, std::uint16_t port = 4000) {
    Hello hello;
    hello.clientType = KINECT_CLIENT_DEVICE;
    hello.dataType = 1;
    hello.sn = sn12(sn);
    hello.peer = {ip(address), port};
    return hello;
}

Hello render(const char* address, std::uint16_t port = 4100) {
    Hello hello;
    hello.clientType = KINECT_CLIENT_RENDER;
    hello.peer = {ip(address), port};
    return hello;
}

// Holds one Admission over a fake frame table that tests steer by writing its public fields. Tests
// that change rules build an Admission of their own after the change instead of using the member.
class AdmissionTest : public ::testing::Test {
protected:
    // Decides, and takes the client when the verdict is yes.
    Verdict arrive(const Hello& hello) {
        // decide only gives a verdict; the client counts once admit is called. Tests that call
        // decide alone can therefore ask several questions of the same state.
        const Verdict verdict = admission.decide(hello);
        if (!verdict.refusal) {
            // The replaced connection leaves before the newcomer is admitted under the same entry.
            // The takeover test below goes through the opposite order by hand.
            if (verdict.replaces) admission.leave(*verdict.replaces);
            // Only an admitted client uses up an id, so ids run 1, 2, 3 in order of admission and
            // a refused hello leaves no gap.
            admission.admit(nextId++, hello, verdict.entry);
        }
        return verdict;
    }

    FakeDeviceRecords records;
    AdmissionRules rules;
    // Must stay declared after rules and records: members are initialised in order of declaration,
    // and this one is constructed from both.
    Admission admission{rules, records};
    ConnectionId nextId = 1;
};

TEST_F(AdmissionTest, DevicesGetTheirEntryAndRenderClientsAreCounted) {
    const Verdict first = arrive(device("000000000001", "127.0.0.1"));
    const Verdict second = arrive(device("000000000002", "127.0.0.1"));
    EXPECT_FALSE(first.refusal);
    // The fake numbers a new SN by how many it already holds: 0 for the first, 1 for the second.
    EXPECT_EQ(first.entry, 0);
    EXPECT_EQ(second.entry, 1);
    EXPECT_FALSE(arrive(render("127.0.0.1")).refusal);
    EXPECT_EQ(admission.renders(), 1U);
}

TEST_F(AdmissionTest, AnSNInUseTurnsTheNewcomerAway) {
    arrive(device("000000000001", "10.0.0.1", 4000));
    // This is what turns the conflict into a refusal. Without it the holder of entry 0 would count
    // as silent and the second hello would take the SN over, as in the next test.
    records.used.insert(0);
    const Verdict verdict = arrive(device("000000000001", "10.0.0.2", 4001));
    ASSERT_TRUE(verdict.refusal);
    // The line names both ends, so the holder's address must be remembered from its own admission;
    // the newcomer's hello does not carry it.
    EXPECT_EQ(verdict.refusal->logLine,
              "device 000000000001 from 10.0.0.2:4001 turned away: SN in use by 10.0.0.1:4000");
    EXPECT_EQ(verdict.refusal->reason, "SN 000000000001 is in use");
    EXPECT_FALSE(verdict.replaces);
}

TEST_F(AdmissionTest, ASilentHolderIsTakenOverAndItsLeavingKeepsTheEntry) {
    arrive(device("000000000001", "10.0.0.1"));  // connection 1, never in use
    const Verdict verdict = admission.decide(device("000000000001", "10.0.0.2"));
    ASSERT_FALSE(verdict.refusal);
    ASSERT_TRUE(verdict.replaces);
    EXPECT_EQ(*verdict.replaces, 1U);
    EXPECT_EQ(verdict.entry, 0);
    // Admits the newcomer while connection 1 is still registered, as happens when the old
    // connection is slow to close. Entry 0 then belongs to connection 2.
    admission.admit(2, device("000000000001", "10.0.0.2"), verdict.entry);
    // The old connection going now must not mark the new holder's entry offline.
    EXPECT_FALSE(admission.leave(1));
    EXPECT_EQ(admission.leave(2), 0);
    EXPECT_FALSE(admission.leave(2));  // gone already
}

TEST_F(AdmissionTest, OnlyAllowedSNsComeIn) {
    // The allowed SNs are padded just as those in hellos are. A bare four-character "CAM7" would
    // be a different string from the 12-byte SN and would not match it.
    rules.allowedSNs = {sn12("000000000001"), sn12("CAM7")};
    Admission strict(rules, records);
    EXPECT_FALSE(strict.decide(device("000000000001", "127.0.0.1")).refusal);
    EXPECT_FALSE(strict.decide(device("CAM7", "127.0.0.1")).refusal);
    const Verdict verdict = strict.decide(device("CAM8", "127.0.0.1", 4321));
    ASSERT_TRUE(verdict.refusal);
    EXPECT_EQ(verdict.refusal->logLine,
              "device CAM8 from 127.0.0.1:4321 turned away: SN not allowed");
    EXPECT_EQ(verdict.refusal->reason, "SN CAM8 is not allowed");
    EXPECT_FALSE(strict.decide(render("127.0.0.1")).refusal);  // no SN to check
}

TEST_F(AdmissionTest, ThePerAddressCapCountsDevicesAndRenderClients) {
    rules.maxPerAddress = 3;
    Admission capped(rules, records);
    ConnectionId id = 1;
    // Ids 1, 2 and 3 go to A1, the render client and A2, which together reach the cap of 3 for
    // 10.0.0.1.
    for (const Hello& hello :
         {device("A1", "10.0.0.1"), render("10.0.0.1"), device("A2", "10.0.0.1")}) {
        const Verdict verdict = capped.decide(hello);
        ASSERT_FALSE(verdict.refusal);
        capped.admit(id++, hello, verdict.entry);
    }
    for (const Hello& hello : {device("A3", "10.0.0.1"), render("10.0.0.1")}) {
        const Verdict verdict = capped.decide(hello);
        ASSERT_TRUE(verdict.refusal);
        EXPECT_EQ(verdict.refusal->reason, "too many connections from 10.0.0.1");
    }
    EXPECT_FALSE(capped.decide(device("B1", "10.0.0.2")).refusal);
    // A takeover replaces a client of the address rather than adding one.
    EXPECT_FALSE(capped.decide(device("A1", "10.0.0.1")).refusal);
    // Connection 2 is the render client. Nothing decided since the loop was admitted, so the
    // address drops from 3 clients to 2 and has room for one more.
    capped.leave(2);
    EXPECT_FALSE(capped.decide(render("10.0.0.1")).refusal);
}

TEST_F(AdmissionTest, NoCapPerAddressWhenItIsZero) {
    rules.maxPerAddress = 0;
    // Half of the 300 clients are render clients, so their own cap is raised well above 150 to
    // keep it from refusing any.
    rules.maxRenders = 1000;
    Admission open(rules, records);
    // Odd ids are render clients and even ids are devices D2, D4 up to D300. The SNs all differ,
    // so no device is let in merely as a takeover.
    for (ConnectionId id = 1; id <= 300; ++id) {
        const Hello hello =
            id % 2 ? render("127.0.0.1") : device("D" + std::to_string(id), "127.0.0.1");
        const Verdict verdict = open.decide(hello);
        ASSERT_FALSE(verdict.refusal) << id;
        open.admit(id, hello, verdict.entry);
    }
}

TEST_F(AdmissionTest, RenderClientsBeyondTheCapAreTurnedAway) {
    rules.maxRenders = 2;
    Admission capped(rules, records);
    // Render clients have no entry in the frame table, hence -1.
    capped.admit(1, render("10.0.0.1"), -1);
    capped.admit(2, render("10.0.0.2"), -1);
    const Verdict verdict = capped.decide(render("10.0.0.3"));
    ASSERT_TRUE(verdict.refusal);
    EXPECT_EQ(verdict.refusal->logLine,
              "render client from 10.0.0.3:4100 turned away: 2 render clients already");
    EXPECT_FALSE(capped.decide(device("D1", "10.0.0.3")).refusal);  // the cap counts renders only
    capped.leave(1);
    EXPECT_FALSE(capped.decide(render("10.0.0.3")).refusal);
}

TEST_F(AdmissionTest, AFullTableTurnsDevicesAway) {
    // Makes the fake answer -1 for every SN. No device has been admitted either, so there is none
    // that could give way and the newcomer is refused.
    records.full = true;
    const Verdict verdict = arrive(device("000000000009", "127.0.0.1", 5555));
    ASSERT_TRUE(verdict.refusal);
    EXPECT_EQ(verdict.refusal->logLine,
              "device 000000000009 from 127.0.0.1:5555 turned away: the mediator holds 255 online "
              "devices");
    EXPECT_EQ(verdict.refusal->reason, "the mediator holds 255 online devices");
    EXPECT_FALSE(arrive(render("127.0.0.1")).refusal);
}

// A full table: the local device silent the longest gives way, unless it
// keeps a rhythm (sent frames and is in use); relayed devices neither give
// way nor push one out.
TEST_F(AdmissionTest, AFullTableMakesTheLongestSilentDeviceGiveWay) {
    // What the fake will report of one device already admitted: how long it has been silent,
    // whether it sent a frame and whether it is in use.
    struct Held {
        std::int64_t silentMs;
        bool framed;
        bool inUse;
    };
    struct Case {
        const char* what;
        Held a, b, relayed;  // entries 0, 1, 2; connections 1, 2, 3
        bool newcomerRelayed;
        // A connection id, one higher than the entry: 2 means the device at entry 1.
        std::optional<ConnectionId> givesWay;  // none: turned away
    };
    // Each case turns on one condition. With "a rhythm is kept", the first device is silent for
    // 2000 ms but framed and in use, so the second goes after only 100 ms. Past the time-out it is
    // no longer in use, and having sent frames does not save it. The relayed device is passed over
    // even at 9000 ms, leaving 200 against 100.
    const Case cases[] = {
        {"both frameless", {500, false, false}, {300, false, false}, {0, false, false}, false, 1},
        {"a rhythm is kept", {2000, true, true}, {100, false, false}, {0, false, false}, false, 2},
        {"silent past the time-out",
         {4000, true, false},
         {100, false, false},
         {0, false, false},
         false,
         1},
        {"every one in rhythm", {40, true, true}, {30, true, true}, {0, false, false}, false, {}},
        {"a relayed one never",
         {100, false, false},
         {200, false, false},
         {9000, false, false},
         false,
         2},
        {"a relayed newcomer never",
         {500, false, false},
         {300, false, false},
         {0, false, false},
         true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh table and Admission for each case, so that no client or silence carries over
        // from the one before.
        FakeDeviceRecords table;
        Admission full(rules, table);
        Hello relayed = device("R", "10.0.0.9");
        relayed.relayed = true;
        const Hello held[] = {device("A", "127.0.0.2", 4001), device("B", "127.0.0.3", 4002),
                              relayed};
        const Held* states[] = {&c.a, &c.b, &c.relayed};
        for (int entry = 0; entry < 3; ++entry) {
            full.admit(static_cast<ConnectionId>(entry + 1), held[entry], entry);
            table.silentMs[entry] = states[entry]->silentMs;
            if (states[entry]->framed) table.framed.insert(entry);
            if (states[entry]->inUse) table.used.insert(entry);
        }
        // Set once the three are in place; from here entryFor finds no entry for the newcomer.
        table.full = true;
        Hello newcomer = device("000000000500", "127.0.0.1", 5000);
        newcomer.relayed = c.newcomerRelayed;
        const Verdict verdict = full.decide(newcomer);
        if (!c.givesWay) {
            ASSERT_TRUE(verdict.refusal);
            EXPECT_EQ(verdict.refusal->reason, "the mediator holds 255 online devices");
            EXPECT_FALSE(verdict.replaces);
            EXPECT_FALSE(verdict.evicted);
            continue;
        }
        ASSERT_FALSE(verdict.refusal) << verdict.refusal->logLine;
        // A device that gives way is reported through replaces, like the holder in a takeover, so
        // a caller drops it by the same path. The text in evicted comes on top, for the log.
        EXPECT_EQ(verdict.replaces, c.givesWay);
        const Hello& victim = held[*c.givesWay - 1];
        ASSERT_TRUE(verdict.evicted);
        EXPECT_EQ(*verdict.evicted,
                  "device " + printableSN(victim.sn.data()) + " from " + victim.peer.text() +
                      " gave way to device 000000000500: silent for " +
                      std::to_string(table.silentMs[*c.givesWay - 1]) + " ms with the table full");
    }
}

// screenHello sees only the hello and the address filter, so these checks need no Admission. Each
// refused hello here breaks a single rule, so the table does not settle which check runs first.
TEST(ScreenHello, RefusesWhatNeedsNoState) {
    std::string error;
    const PeerFilter local = *PeerFilter::parse("127.0.0.0/8", &error);
    struct Case {
        Hello hello;
        const char* logLine;  // null: passes
        const char* reason;
    };
    Hello stranger = render("127.0.0.1", 7);
    stranger.clientType = 7;
    Hello noSN = device("", "127.0.0.1", 9);
    Hello oddSN = device("", "127.0.0.1", 9);
    // Only the fourth byte is set. A check that looked at the first byte alone, or read the SN as
    // a C string, would take this one for empty.
    oddSN.sn[3] = '\x01';
    const Case cases[] = {
        {device("000000000001", "127.0.0.1"), nullptr, ""},
        {render("127.0.0.1"), nullptr, ""},
        {oddSN, nullptr, ""},  // a zero first byte, yet not all zero: an SN all the same
        {noSN, "device hello from 127.0.0.1:9 refused: empty SN", "empty SN"},
        {stranger, "a client of unknown type 7 from 127.0.0.1:7 was turned away", ""},
        {device("000000000001", "10.0.0.1", 80),
         "device 000000000001 from 10.0.0.1:80 turned away: address not allowed",
         "address not allowed"},
        {render("10.0.0.1", 81), "render client from 10.0.0.1:81 turned away: address not allowed",
         "address not allowed"},
    };
    for (const Case& c : cases) {
        const std::optional<Refusal> refusal = screenHello(c.hello, local);
        if (c.logLine == nullptr) {
            EXPECT_FALSE(refusal) << refusal->logLine;
            continue;
        }
        ASSERT_TRUE(refusal) << c.logLine;
        EXPECT_EQ(refusal->logLine, c.logLine);
        EXPECT_EQ(refusal->reason, c.reason);
    }
}

TEST(ScreenHello, PrintsAnSNFromThePeerEscaped) {
    Hello hello = device("CAM\x1b[2J", "127.0.0.1", 1);
    std::string error;
    const PeerFilter none = *PeerFilter::parse("10.0.0.0/8", &error);
    const std::optional<Refusal> refusal = screenHello(hello, none);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->logLine.find('\x1b'), std::string::npos) << refusal->logLine;
    // The doubled backslash stands for one, so the log must hold the four printable characters
    // \x1b where the SN had a single escape byte. A terminal showing the log then prints the
    // sequence instead of obeying it.
    EXPECT_NE(refusal->logLine.find("CAM\\x1b[2J"), std::string::npos) << refusal->logLine;
}

}  // namespace
}  // namespace quorlane::tools
