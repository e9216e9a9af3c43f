/*
 * Decides which clients get in, from their hello and from the clients already held in mClients.
 * screenHello needs no state and comes first; decide then runs the SN check, the caps and the room
 * for relayed devices in that order, stopping at the first refusal, and only then looks for a
 * table entry. A verdict does not change mClients: the caller ends the connection named in
 * replaces, reports it through leave, asks entryOnceReplaced for the entry and calls admit. When a
 * relayed device holds the SN a local one wants, the hello waits and is decided again after that
 * device has left.
 */
#include "admission/admission.h"

#include <algorithm>

#include "program.h"

namespace quorlane::tools {
namespace {

std::string who(const Hello& hello) {
    const std::string from = " from " + hello.peer.text();
    if (!hello.isDevice()) return "render client" + from;
    const std::string sn = printableSN(hello.sn.data());
    return "device " + (sn.empty() ? std::string("with an empty SN") : sn) + from;
}

// why goes to the log and reason to the client, so the log can name the peer that holds an SN
// while the client learns only that it is in use.
Refusal refusal(const Hello& hello, const std::string& why, const std::string& reason) {
    return {LogKind::Refused, who(hello) + " turned away: " + why, reason};
}

}  // namespace

std::optional<Refusal> screenHello(const Hello& hello, const PeerFilter& allowed) {
    const std::string from = " from " + hello.peer.text();
    // Has to come first: everything after it treats a client that is not a device as a render
    // client.
    if (hello.clientType != KINECT_CLIENT_DEVICE && hello.clientType != KINECT_CLIENT_RENDER) {
        return Refusal{LogKind::HelloFailed,
                       "a client of unknown type " + std::to_string(hello.clientType) + from +
                           " was turned away",
                       ""};
    }
    if (!allowed.allows(hello.peer.ip))
        return refusal(hello, "address not allowed", "address not allowed");
    // An SN of nothing but zero bytes counts as empty.
    if (hello.isDevice() && hello.sn.find_first_not_of('\0') == std::string::npos) {
        return Refusal{LogKind::Refused, "device hello" + from + " refused: empty SN", "empty SN"};
    }
    return std::nullopt;
}

Verdict Admission::decide(const Hello& hello) {
    Verdict verdict;
    if (hello.isDevice()) {
        // checkSN also fills in replaces or waitsFor, so it runs before checkCaps, which leaves
        // the replaced connection out of its count. With a cap of 64 and 64 clients at the
        // address, a reconnecting camera counts 63 others and passes.
        verdict.refusal = checkSN(hello, verdict);
        if (!verdict.refusal) verdict.refusal = checkCaps(hello, verdict.replaces);
        if (!verdict.refusal) verdict.refusal = checkRelayedRoom(hello);
        // Returns with entry still -1: the relayed device has to leave first, and mGivingWay keeps
        // its id until leave is called for it.
        if (!verdict.refusal && verdict.waitsFor) {
            mGivingWay.insert(*verdict.waitsFor);
            return verdict;
        }
        if (!verdict.refusal) {
            // Asked for only once every check has passed, since entryFor may assign an entry to
            // the SN. A relayed device never pushes another out when the table is full.
            verdict.entry = mRecords.entryFor(hello.sn);
            if (verdict.entry < 0 && !hello.relayed) evictFor(hello, verdict);
            if (verdict.entry < 0 && !verdict.evicted) {
                const std::string full =
                    "the mediator holds " + std::to_string(kMaxDevices) + " online devices";
                verdict.refusal = refusal(hello, full, full);
            }
        }
    } else {
        verdict.refusal = checkCaps(hello, std::nullopt);
    }
    // checkSN may have set replaces before a cap refused the hello; without this reset, a client
    // that is turned away would still cost the older connection its place.
    if (verdict.refusal) {
        verdict.replaces.reset();
        verdict.evicted.reset();
        verdict.waitsFor.reset();
    }
    return verdict;
}

// The table is full: the local device silent the longest gives way, if one
// may. One that sent no frame since it connected always may; one that did,
// only once it is silent for longer than the time-out, so that a slow camera
// keeping its rhythm is never pushed out.
void Admission::evictFor(const Hello& hello, Verdict& verdict) const {
    const std::optional<ConnectionId> victim = longestSilentDevice();
    if (!victim) return;
    const Client& held = mClients.at(*victim);
    verdict.replaces = victim;
    verdict.evicted = who(held.hello) + " gave way to device " + printableSN(hello.sn.data()) +
                      ": silent for " + std::to_string(mRecords.silentForMs(held.entry)) +
                      " ms with the table full";
}

// Picks among local devices only. One that connected 200 ms ago and sent nothing is chosen over
// one in use whose last frame is 900 ms old, because the latter is skipped. On a tie the lower
// connection id stays, as the map is walked in order of id.
std::optional<ConnectionId> Admission::longestSilentDevice() const {
    std::optional<ConnectionId> longest;
    std::int64_t longestMs = -1;
    for (const auto& [id, client] : mClients) {
        if (!client.hello.isDevice() || client.hello.relayed) continue;
        const int entry = client.entry;
        if (mRecords.sentFrame(entry) && mRecords.inUse(entry)) continue;
        const std::int64_t silentMs = mRecords.silentForMs(entry);
        if (silentMs > longestMs) {
            longest = id;
            longestMs = silentMs;
        }
    }
    return longest;
}

// An eviction leaves verdict.entry at -1, so the table is asked again; that finds room only after
// the evicted device has left and its entry was marked offline.
int Admission::entryOnceReplaced(const Hello& hello, const Verdict& verdict) {
    return verdict.evicted ? mRecords.entryFor(hello.sn) : verdict.entry;
}

std::optional<Refusal> Admission::checkSN(const Hello& hello, Verdict& verdict) const {
    const std::string sn = printableSN(hello.sn.data());
    const auto& allowed = mRules.allowedSNs;
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), hello.sn) == allowed.end())
        return refusal(hello, "SN not allowed", "SN " + sn + " is not allowed");
    const std::optional<ConnectionId> holder = deviceWith(hello.sn);
    if (!holder) {
        // With no holder connected, a local device passes, but a relayed one is refused while the
        // SN is still claimed locally, 30000 / 1000 = 30 s after the local device left.
        if (!hello.relayed || !mRecords.heldLocally(hello.sn)) return std::nullopt;
        return refusal(
            hello,
            "SN held by a local device within " + std::to_string(kLocalClaimMs / 1000) + " s",
            "SN " + sn + " is a local device's");
    }
    const Client& held = mClients.at(*holder);
    // A local device wins even over a relayed one that is sending frames.
    if (held.hello.relayed && !hello.relayed) {
        verdict.waitsFor = holder;
        return std::nullopt;
    }
    // What gets past this is one case only: a local device taking over from a local connection
    // that is no longer in use. A relayed hello never replaces a holder.
    if (mRecords.inUse(held.entry) || held.hello.relayed || hello.relayed) {
        return refusal(hello, "SN in use by " + held.hello.peer.text(), "SN " + sn + " is in use");
    }
    verdict.replaces = holder;
    return std::nullopt;
}

std::optional<Refusal> Admission::checkCaps(const Hello& hello,
                                            std::optional<ConnectionId> replaced) const {
    if (mRules.maxPerAddress > 0 && !hello.relayed) {
        const auto fromPeer = std::count_if(mClients.begin(), mClients.end(), [&](const auto& c) {
            // Compares the address without the port. An empty replaced equals no id, so then
            // nobody is left out.
            return c.second.hello.peer.ip == hello.peer.ip && c.first != replaced &&
                   !c.second.hello.relayed;
        });
        if (fromPeer >= mRules.maxPerAddress) {
            const std::string why = std::to_string(fromPeer) + " clients from " + hello.peer.host();
            return refusal(hello, why, "too many connections from " + hello.peer.host());
        }
    }
    // Unlike the cap per address, a cap of 0 here turns every render client away.
    if (!hello.isDevice() && renders() >= static_cast<std::size_t>(mRules.maxRenders)) {
        return refusal(hello, std::to_string(renders()) + " render clients already",
                       "too many render clients");
    }
    return std::nullopt;
}

// Room for one more relayed device: under the cap of its upstream, and out
// of the entries kept for local devices.
std::optional<Refusal> Admission::checkRelayedRoom(const Hello& hello) const {
    if (!hello.relayed) return std::nullopt;
    std::size_t relayed = 0;
    int fromUpstream = 0;
    for (const auto& [id, client] : mClients) {
        if (!client.hello.relayed) continue;
        ++relayed;
        const PeerAddress& peer = client.hello.peer;
        // An upstream is told apart by address and port, so two upstreams behind one address each
        // have their own cap. With maxRelayed at 32, the 33rd device of one upstream is refused.
        if (peer.ip == hello.peer.ip && peer.port == hello.peer.port) ++fromUpstream;
    }
    if (fromUpstream >= mRules.maxRelayed) {
        const std::string why = std::to_string(fromUpstream) + " devices relayed from " +
                                hello.peer.text() + " already";
        return refusal(hello, why, "too many relayed devices");
    }
    // Counts the relayed devices of all upstreams together, so that several of them cannot use up
    // the entries kept for local devices.
    if (relayed >= kMaxDevices - kLocalOnlyEntries) {
        const std::string why = "the mediator keeps " + std::to_string(kLocalOnlyEntries) +
                                " entries for local devices";
        return refusal(hello, why, why);
    }
    return std::nullopt;
}

std::optional<ConnectionId> Admission::deviceWith(const RawSN& sn) const {
    for (const auto& [id, client] : mClients)
        if (client.hello.isDevice() && client.hello.sn == sn) return id;
    return std::nullopt;
}

// The replaced connection must have left before this, or two clients would hold one SN and
// deviceWith would find the one with the lower id.
void Admission::admit(ConnectionId id, const Hello& hello, int entry) {
    mClients[id] = Client{hello, entry};
}

std::optional<int> Admission::leave(ConnectionId id) {
    const auto found = mClients.find(id);
    if (found == mClients.end()) return std::nullopt;
    const Client client = found->second;
    // Erased before the scan below, which would otherwise find this same client holding the entry
    // and return nothing; the copy keeps its entry readable after the erase.
    mClients.erase(found);
    mGivingWay.erase(id);
    if (!client.hello.isDevice()) return std::nullopt;
    // A newer connection may hold the entry by now: a takeover, or another
    // SN that got the entry once this one was offline.
    for (const auto& [other, held] : mClients)
        if (held.hello.isDevice() && held.entry == client.entry) return std::nullopt;
    return client.entry;
}

std::size_t Admission::renders() const {
    return static_cast<std::size_t>(
        std::count_if(mClients.begin(), mClients.end(),
                      [](const auto& c) { return !c.second.hello.isDevice(); }));
}

// The pointer goes into mClients and is valid until leave removes the client; null for an unknown
// id.
const Hello* Admission::helloOf(ConnectionId id) const {
    const auto found = mClients.find(id);
    return found == mClients.end() ? nullptr : &found->second.hello;
}

}  // namespace quorlane::tools
