/*
 * Decides whether a request may be served, from its header texts, and counts open connections. The
 * header checks are pure functions of their arguments; ConnectionCounts alone holds state, behind
 * a mutex. Each take() that returns Taken must be matched by one release() with the same address,
 * and a refused one by none.
 */
#include "request_gate.h"

#include <cctype>
#include <vector>

namespace quorlane::tools {
namespace {

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The items of a comma-separated header, without the spaces around them.
std::vector<std::string> headerItems(const std::string& header) {
    std::vector<std::string> items;
    std::size_t start = 0;
    // For "h2c, websocket" the first pass takes 0 to 3, "h2c"; the second starts at 4, skips the
    // space and takes "websocket". Empty items are dropped because first is then not below end.
    while (start <= header.size()) {
        std::size_t end = header.find(',', start);
        if (end == std::string::npos) end = header.size();
        const std::size_t first = header.find_first_not_of(" \t", start);
        const std::size_t last = header.find_last_not_of(" \t", end - 1);
        if (first < end && last != std::string::npos && last >= first)
            items.push_back(header.substr(first, last - first + 1));
        start = end + 1;
    }
    return items;
}

}  // namespace

bool isWebSocketUpgrade(const std::string& upgrade) {
    for (const std::string& item : headerItems(upgrade))
        if (lowered(item) == "websocket") return true;
    return false;
}

bool offersSubprotocol(const std::string& offered, const std::string& subprotocol) {
    for (const std::string& item : headerItems(offered))
        if (item == subprotocol) return true;
    return false;
}

bool isLoopback(const std::string& ipv4) { return ipv4.rfind("127.", 0) == 0; }

bool hostAllowed(const GateSettings& settings, int portNumber, const std::string& host) {
    const std::string port = ":" + std::to_string(portNumber);
    const std::string asked = lowered(host);
    if (asked == settings.listen + port) return true;
    if (isLoopback(settings.listen) || settings.listen == "0.0.0.0")
        if (asked == "127.0.0.1" + port || asked == "localhost" + port) return true;
    // A bare name matches because a browser leaves the port out of Host when it is the scheme's
    // default.
    for (const std::string& name : settings.allowHosts)
        if (asked == lowered(name) || asked == lowered(name) + port) return true;
    return false;
}

bool originAllowed(const char* origin, const std::string& host) {
    return origin == nullptr || lowered(origin) == "http://" + lowered(host);
}

bool sameSecret(const std::string& given, const std::string& secret) {
    // Every byte of the secret is looked at whatever the given text is.
    unsigned char differ = given.size() == secret.size() ? 0 : 1;
    // Where the given text is too short, the secret's byte is compared with its own complement,
    // which always differs, so the loop runs the secret's full length without reading past the
    // end.
    for (std::size_t i = 0; i < secret.size(); ++i)
        differ |= static_cast<unsigned char>(
            secret[i] ^ (i < given.size() ? given[i] : static_cast<char>(~secret[i])));
    return differ == 0;
}

std::string exposureNote(const std::string& listen, bool token) {
    if (isLoopback(listen)) return {};
    return "; " + listen + " is not a loopback address: anyone who can reach it" +
           (token ? " and has the token sees the cameras"
                  : " sees the cameras (--token asks for a token)");
}

std::string tokenCookieName(int port) { return "quorlane-view-token-" + std::to_string(port); }

ConnectionCounts::Verdict ConnectionCounts::take(const std::string& address) {
    const std::lock_guard<std::mutex> lock(mMutex);
    // Tested before the map is touched, so a refusal here adds no entry for the address.
    if (mInAll >= mMaxInAll) return Verdict::AllFull;
    int& fromAddress = mByAddress[address];
    if (fromAddress >= mMaxPerAddress) return Verdict::AddressFull;
    ++fromAddress;
    ++mInAll;
    return Verdict::Taken;
}

void ConnectionCounts::release(const std::string& address) {
    const std::lock_guard<std::mutex> lock(mMutex);
    --mInAll;
    // The entry goes with its last connection, so the map holds only addresses being served.
    if (--mByAddress[address] <= 0) mByAddress.erase(address);
}

}  // namespace quorlane::tools
