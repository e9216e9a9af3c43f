// What a request to the viewer must show before it is served: a Host that
// names this server (not a name an attacker's DNS points here), for a
// WebSocket an Origin that is the page's own, the token when one is asked
// for, and room under the caps on connections from its address.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorlane::tools {

struct GateSettings {
    std::string listen = "127.0.0.1";  // the IPv4 address served on
    std::vector<std::string> allowHosts;
};

// Whether a Host header names this server: the listen address with the port,
// for a loopback or 0.0.0.0 listen address also 127.0.0.1 and localhost with
// the port, or an allowed name alone or with the port (any letter case).
bool hostAllowed(const GateSettings& settings, int port, const std::string& host);

// Whether a WebSocket's Origin is the page's own, http:// and its Host. A
// request without Origin does not come from a web page, and passes.
bool originAllowed(const char* origin, const std::string& host);

// Whether an Upgrade header asks for a WebSocket (its list names
// "websocket", any letter case).
bool isWebSocketUpgrade(const std::string& upgrade);

// Whether a Sec-WebSocket-Protocol header (a comma-separated list) offers
// the subprotocol, exactly as named.
bool offersSubprotocol(const std::string& offered, const std::string& subprotocol);

// Whether two texts are equal, in a time that tells nothing of where they
// differ.
bool sameSecret(const std::string& given, const std::string& secret);

// The name of the cookie that carries the token to the page's files, one per
// port (cookies do not tell ports apart).
std::string tokenCookieName(int port);

// Whether the address is in 127.0.0.0/8.
bool isLoopback(const std::string& ipv4);

// What the start-up line adds for a listen address other than loopback: who
// can see the cameras there. Empty for loopback.
std::string exposureNote(const std::string& listen, bool token);

// Connections being served, in all and by peer address; a new one is taken
// only under both caps.
class ConnectionCounts {
public:
    ConnectionCounts(int maxInAll, int maxPerAddress)
        : mMaxInAll(maxInAll), mMaxPerAddress(maxPerAddress) {}

    enum class Verdict { Taken, AddressFull, AllFull };
    Verdict take(const std::string& address);
    void release(const std::string& address);

private:
    std::mutex mMutex;
    int mMaxInAll;
    int mMaxPerAddress;
    int mInAll = 0;
    std::map<std::string, int> mByAddress;
};

}  // namespace quorlane::tools
