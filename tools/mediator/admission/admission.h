// Which clients the mediator takes, decided from their hellos: the --allow
// ranges and the SN checks that need nothing but the hello (screenHello),
// then the allowed SNs, SN conflicts, the caps per address and on render
// clients, and room in the frame table (Admission, which knows every client
// taken and not yet gone). Both platforms decide through this one class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admission/peer_filter.h"
#include "log/mediator_log.h"
#include "table/frame_table.h"

namespace quorlane::tools {

struct Hello {
    std::uint8_t clientType = 0;
    std::uint8_t dataType = 0;
    RawSN sn = RawSN(KINECT_SN_LENGTH, '\0');
    PeerAddress peer;
    // A device of an upstream mediator (--upstream), relayed with no
    // connection of its own (peer: the upstream): it counts in no cap per
    // address, and a local device always wins its SN over a relayed one.
    bool relayed = false;

    bool isDevice() const { return clientType == KINECT_CLIENT_DEVICE; }
};

// A hello turned away: the mediator's log line and, for a device, the reason
// it is told ("quorlane-mediator: turned away: <reason>").
struct Refusal {
    LogKind kind = LogKind::Refused;
    std::string logLine;
    std::string reason;
};

// The checks that need no state, made where the hello arrives: the peer's
// address against allowed, the client type, a device's SN.
std::optional<Refusal> screenHello(const Hello& hello, const PeerFilter& allowed);

// What admission asks of the device records (the frame table in the program).
class DeviceRecords {
public:
    // The entry of an SN; -1 when every entry holds an online device.
    virtual int entryFor(const RawSN& sn) = 0;
    // The entry's device is online and has sent within the time-out.
    virtual bool inUse(int entry) const = 0;
    // Milliseconds since the entry's last frame, or since its device came
    // online when it sent none since; and whether it sent one.
    virtual std::int64_t silentForMs(int entry) const = 0;
    virtual bool sentFrame(int entry) const = 0;
    // A local device holds the SN, or held it within kLocalClaimMs.
    virtual bool heldLocally(const RawSN& sn) const = 0;

protected:
    ~DeviceRecords() = default;
};

// How long an SN stays a local device's after it left: a relayed device
// asking for it meanwhile is refused, so that a local camera that reconnects
// finds its SN free and its render clients get no other source's frames.
constexpr int kLocalClaimMs = 30000;

struct AdmissionRules {
    std::vector<RawSN> allowedSNs;  // empty: every SN
    int maxPerAddress = 64;         // clients after the hello; 0: no cap
    int maxRenders = 64;
    int maxRelayed = 32;  // relayed devices from one upstream (the peer of their hellos)
};

using ConnectionId = std::uint64_t;

struct Verdict {
    std::optional<Refusal> refusal;  // set: turned away
    int entry = -1;                  // a device's table entry
    // A device's earlier connection with the same SN, silent or gone: it has
    // to be ended before the new one takes the entry over.
    std::optional<ConnectionId> replaces;
    // Set when the table is full and replaces is the silent device of
    // another SN that gives way: its log line. The new device's entry is
    // found once it is gone (Admission::entryOnceReplaced).
    std::optional<std::string> evicted;
    // A relayed device that holds the SN a local device asks for: it gives
    // way (mustGiveWay), and the hello is decided again once it has left.
    std::optional<ConnectionId> waitsFor;
};

class Admission {
public:
    Admission(AdmissionRules rules, DeviceRecords& records)
        : mRules(std::move(rules)), mRecords(records) {}

    // The verdict on a hello that passed screenHello. Changes nothing but,
    // for a device that may come in, the table entry it gets, and for a local
    // device whose SN a relayed one holds, that the relayed one must give way.
    Verdict decide(const Hello& hello);
    // The entry of a device admitted by verdict, once the connection it
    // replaces left; -1 when none is free after all.
    int entryOnceReplaced(const Hello& hello, const Verdict& verdict);
    // A relayed device that a local device with its SN waits for.
    bool mustGiveWay(ConnectionId id) const { return mGivingWay.count(id) != 0; }
    // The client is taken (after its replaced connection left).
    void admit(ConnectionId id, const Hello& hello, int entry);
    // The client is gone. For a device that still held its entry, the entry,
    // which is then to be marked offline.
    std::optional<int> leave(ConnectionId id);

    std::size_t renders() const;
    const Hello* helloOf(ConnectionId id) const;

private:
    struct Client {
        Hello hello;
        int entry;
    };
    std::optional<Refusal> checkCaps(const Hello& hello,
                                     std::optional<ConnectionId> replaced) const;
    std::optional<Refusal> checkSN(const Hello& hello, Verdict& verdict) const;
    std::optional<Refusal> checkRelayedRoom(const Hello& hello) const;
    std::optional<ConnectionId> deviceWith(const RawSN& sn) const;
    std::optional<ConnectionId> longestSilentDevice() const;
    void evictFor(const Hello& hello, Verdict& verdict) const;

    AdmissionRules mRules;
    DeviceRecords& mRecords;
    std::map<ConnectionId, Client> mClients;
    std::set<ConnectionId> mGivingWay;
};

}  // namespace quorlane::tools
