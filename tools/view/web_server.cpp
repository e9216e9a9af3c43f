#include "web_server.h"

#include <civetweb.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "asset_files.h"
#include "page_watch.h"
#include "program.h"

namespace quorlane::tools {

struct WebServer::Shared {
    Shared(BrowserHub& hub, foxglove::Hub& foxglove, const WebServerSettings& settings)
        : hub(hub),
          foxglove(foxglove),
          assets(settings.assets),
          gate{settings.listen, settings.allowHosts},
          token(settings.token),
          port(settings.port),
          counts(settings.maxConnections, settings.maxConnectionsPerAddress),
          log(settings.token),
          pages(std::chrono::milliseconds(settings.idleMs),
                [this, idleMs = settings.idleMs](const std::string& address,
                                                 const std::string& peer) {
                    log.report(WebLogKind::Browser, address,
                               "browser " + peer + " sent nothing for " +
                                   delayText(std::chrono::milliseconds(idleMs)) + "; dropping it");
                }) {}

    BrowserHub& hub;
    foxglove::Hub& foxglove;
    const std::filesystem::path assets;
    const GateSettings gate;
    const std::string token;
    std::atomic<int> port;
    ConnectionCounts counts;
    ViewLog log;
    PageWatch pages;
};

namespace {

using Shared = WebServer::Shared;

// The page's acknowledgement of a camera's frame: "QLA1" and the SN's bytes
// (up to 12, zero padding optional); "QLA1" alone only says the page is there.
constexpr char kAckMagic[] = "QLA1";
constexpr std::size_t kAckMagicSize = 4;
constexpr std::size_t kAckMaxSize = kAckMagicSize + 12;
// A Foxglove client's requests are small JSON texts; a longer one is refused.
constexpr std::size_t kFoxgloveTextMaxSize = 65536;

std::string peerText(const mg_connection* conn) {
    const mg_request_info* const info = mg_get_request_info(conn);
    return std::string(info->remote_addr) + ":" + std::to_string(info->remote_port);
}

std::string addressOf(const mg_connection* conn) { return mg_get_request_info(conn)->remote_addr; }

Shared& sharedOf(const mg_connection* conn) {
    return *static_cast<Shared*>(mg_get_user_data(mg_get_context(conn)));
}

// What the server keeps of one connection, as civetweb's connection data.
struct Visitor {
    std::string address;
    bool counted = false;                         // among the connection counts
    bool setCookie = false;                       // the request showed the token in its URL
    std::shared_ptr<BrowserChannel> channel;      // a WebSocket's, once it is open
    std::shared_ptr<foxglove::Session> foxglove;  // a Foxglove client's, once it is open
    std::optional<PageWatch::Id> watched;         // a WebSocket's, once it is open
};

Visitor& visitorOf(const mg_connection* conn) {
    auto* visitor = static_cast<Visitor*>(mg_get_user_connection_data(conn));
    if (!visitor) {
        visitor = new Visitor;
        visitor->address = addressOf(conn);
        mg_set_user_connection_data(conn, visitor);
    }
    return *visitor;
}

std::string textOr(const char* text, const char* otherwise) { return text ? text : otherwise; }

std::string headerOf(const mg_connection* conn, const char* name) {
    return textOr(mg_get_header(conn, name), "");
}

// The page has no icon: a browser's request for one is answered with no
// content, instead of a 404 and its refusal line.
int answerNoIcon(mg_connection* conn) {
    mg_printf(conn,
              "HTTP/1.1 204 No Content\r\nCache-Control: max-age=86400\r\n"
              "Content-Length: 0\r\n\r\n");
    return 204;
}

int serveAsset(mg_connection* conn, void* /*data*/) {
    const Shared& shared = sharedOf(conn);
    const mg_request_info* const info = mg_get_request_info(conn);
    const std::string method = info->request_method;
    if (method != "GET" && method != "HEAD") {
        mg_send_http_error(conn, 405, "%s", "only GET and HEAD are served");
        return 405;
    }
    std::string refusal;
    const auto file = findAsset(shared.assets, textOr(info->local_uri_raw, ""), refusal);
    if (!file && textOr(info->local_uri_raw, "") == std::string("/favicon.ico"))
        return answerNoIcon(conn);
    if (!file) {
        mg_send_http_error(conn, 404, "%s", refusal.c_str());
        return 404;
    }
    std::string headers = "Cache-Control: no-cache\r\n";
    if (visitorOf(conn).setCookie)
        headers += "Set-Cookie: " + tokenCookieName(shared.port) + "=" + shared.token +
                   "; Path=/; HttpOnly; SameSite=Strict\r\n";
    mg_send_mime_file2(conn, file->string().c_str(), nullptr, headers.c_str());
    return 200;
}

// Whether this worker thread is between a parsed request's begin and end.
// civetweb reuses a worker's connection object and refuses a request it could
// not parse with the previous request's method and path still in it, pointing
// into a buffer the new bytes have overwritten: those are read only here.
thread_local bool tRequestParsed = false;

// The token of the request's URL (?token=...) or of its cookie; which one.
enum class TokenShown { None, InUrl, InCookie };

TokenShown tokenShown(const mg_connection* conn, const Shared& shared) {
    const std::string& token = shared.token;
    const mg_request_info* const info = mg_get_request_info(conn);
    char given[256] = {};
    if (info->query_string &&
        mg_get_var(info->query_string, std::strlen(info->query_string), "token", given,
                   sizeof given) >= 0 &&
        sameSecret(given, token))
        return TokenShown::InUrl;
    const char* const cookies = mg_get_header(conn, "Cookie");
    if (cookies &&
        mg_get_cookie(cookies, tokenCookieName(shared.port).c_str(), given, sizeof given) >= 0 &&
        sameSecret(given, token))
        return TokenShown::InCookie;
    return TokenShown::None;
}

std::string requestText(const mg_connection* conn) {
    if (!tRequestParsed) return "a request";
    const mg_request_info* const info = mg_get_request_info(conn);
    return printableText(textOr(info->request_method, "a request").substr(0, 20)) + " " +
           printableText(textOr(info->local_uri_raw, "(no path)").substr(0, 200));
}

void logRefusal(const mg_connection* conn, int status, const std::string& why) {
    sharedOf(conn).log.report(WebLogKind::Refused, addressOf(conn),
                              "refused " + requestText(conn) + " from " + peerText(conn) + ": " +
                                  std::to_string(status) + " " + why);
}

// Refuses the request with status and why (printable text); what civetweb is
// to return. The reply is written here: civetweb sends no status line for an
// error on a WebSocket upgrade.
int refuse(mg_connection* conn, int status, const std::string& why) {
    const char* const reason = status == 403 ? "Forbidden" : "Service Unavailable";
    const std::string body = "Error " + std::to_string(status) + ": " + reason + "\n" + why + "\n";
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
              "Connection: close\r\n\r\n%s",
              status, reason, body.size(), body.c_str());
    logRefusal(conn, status, why);
    return status;
}

int countConnection(mg_connection* conn, Visitor& visitor) {
    switch (sharedOf(conn).counts.take(visitor.address)) {
        case ConnectionCounts::Verdict::Taken:
            visitor.counted = true;
            return 0;
        case ConnectionCounts::Verdict::AddressFull:
            return refuse(conn, 503, "too many connections from this address");
        case ConnectionCounts::Verdict::AllFull:
            break;
    }
    return refuse(conn, 503, "too many connections");
}

// Every request passes here before it is served: 0 lets civetweb go on to
// the handlers, a status ends it refused.
int onBeginRequest(mg_connection* conn) {
    tRequestParsed = true;
    Shared& shared = sharedOf(conn);
    Visitor& visitor = visitorOf(conn);
    if (!visitor.counted)
        if (const int refused = countConnection(conn, visitor)) return refused;
    const std::string host = headerOf(conn, "Host");
    if (!hostAllowed(shared.gate, shared.port, host))
        return refuse(conn, 403, "Host \"" + printableText(host) + "\" does not name this server");
    if (!shared.token.empty()) {
        const TokenShown shown = tokenShown(conn, shared);
        if (shown == TokenShown::None) return refuse(conn, 403, "no token or a wrong one");
        visitor.setCookie = shown == TokenShown::InUrl;
    }
    const char* const origin = mg_get_header(conn, "Origin");
    const std::string path = textOr(mg_get_request_info(conn)->local_uri_raw, "");
    const bool webSocket = isWebSocketUpgrade(headerOf(conn, "Upgrade"));
    if ((path == "/frames" || webSocket) && !originAllowed(origin, host))
        return refuse(conn, 403,
                      "a page of another site (Origin \"" + printableText(origin) + "\")");
    if (webSocket && path == "/" &&
        !offersSubprotocol(headerOf(conn, "Sec-WebSocket-Protocol"), foxglove::kSubprotocol))
        return refuse(conn, 403,
                      std::string("a WebSocket at / must ask for ") + foxglove::kSubprotocol);
    return 0;
}

void onEndRequest(const mg_connection* /*conn*/, int /*status*/) { tRequestParsed = false; }

int onInitConnection(const mg_connection* /*conn*/, void** data) {
    tRequestParsed = false;
    *data = nullptr;
    return 0;
}

// Every refused request passes here, those that civetweb refuses itself (a
// malformed or oversized request) and ours: one line each, limited per
// address.
int onHttpError(mg_connection* conn, int status, const char* message) {
    logRefusal(conn, status, printableText(textOr(message, "")));
    return 1;  // civetweb sends its error page
}

int onSocketConnect(const mg_connection* /*conn*/, void* /*data*/) {
    return 0;  // accept: the request passed onBeginRequest
}

// Writes one whole WebSocket message to the connection.
BrowserChannel::Writer writerOf(mg_connection* conn) {
    return [conn](bool binary, const std::uint8_t* bytes, std::size_t size) {
        const int opcode = binary ? MG_WEBSOCKET_OPCODE_BINARY : MG_WEBSOCKET_OPCODE_TEXT;
        return mg_websocket_write(conn, opcode, reinterpret_cast<const char*>(bytes), size) > 0;
    };
}

// Whether the WebSocket asked for the Foxglove subprotocol, the one that
// civetweb then accepts. Read from the request's own header: civetweb leaves
// the accepted subprotocol of a connection object it reuses in place when the
// next request asks for none (seen under load).
bool speaksFoxglove(const mg_connection* conn) {
    return offersSubprotocol(headerOf(conn, "Sec-WebSocket-Protocol"), foxglove::kSubprotocol);
}

void onSocketReady(mg_connection* conn, void* /*data*/) {
    Shared& shared = sharedOf(conn);
    Visitor& visitor = visitorOf(conn);
    if (speaksFoxglove(conn)) {
        visitor.foxglove = shared.foxglove.join(writerOf(conn));
        shared.log.report(WebLogKind::Browser, addressOf(conn),
                          "foxglove client " + peerText(conn) + " connected");
        return;
    }
    const mg_request_info* const info = mg_get_request_info(conn);
    const int socket = findSocket(info->remote_addr, info->remote_port, shared.port);
    if (socket >= 0) visitor.watched = shared.pages.watch(socket, visitor.address, peerText(conn));
    visitor.channel = shared.hub.join(writerOf(conn));
    shared.log.report(WebLogKind::Browser, addressOf(conn),
                      "browser " + peerText(conn) + " connected");
}

bool isAck(int opcode, const char* bytes, std::size_t size) {
    return opcode == MG_WEBSOCKET_OPCODE_BINARY && size >= kAckMagicSize && size <= kAckMaxSize &&
           std::memcmp(bytes, kAckMagic, kAckMagicSize) == 0;
}

// A Foxglove client sends its requests as whole text messages: any other
// message but a ping, a pong or a close is refused, once, by closing the
// connection.
int onFoxgloveData(mg_connection* conn, const Visitor& visitor, int opcode, const char* bytes,
                   std::size_t size) {
    if (opcode == MG_WEBSOCKET_OPCODE_TEXT && size <= kFoxgloveTextMaxSize) {
        sharedOf(conn).foxglove.received(visitor.foxglove, std::string(bytes, size));
        return 1;
    }
    sharedOf(conn).log.report(WebLogKind::Refused, addressOf(conn),
                              "foxglove client " + peerText(conn) + " sent a message (opcode " +
                                  std::to_string(opcode) + ", " + std::to_string(size) +
                                  " bytes); closing its connection");
    return 0;
}

// The page sends only its acknowledgements: any other message but a ping, a
// pong or a close is refused, once, by closing the connection.
int onSocketData(mg_connection* conn, int bits, char* bytes, std::size_t size, void* /*data*/) {
    const int opcode = bits & 0xF;
    if (opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG) return 1;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (const Visitor& visitor = visitorOf(conn); visitor.foxglove)
        return onFoxgloveData(conn, visitor, opcode, bytes, size);
    if (isAck(opcode, bytes, size)) {
        std::string sn(bytes + kAckMagicSize, size - kAckMagicSize);
        sn.erase(sn.find_last_not_of('\0') + 1);
        const Visitor& visitor = visitorOf(conn);
        if (visitor.watched) sharedOf(conn).pages.heard(*visitor.watched);
        if (visitor.channel && !sn.empty()) visitor.channel->acknowledge(sn);
        return 1;
    }
    sharedOf(conn).log.report(WebLogKind::Refused, addressOf(conn),
                              "browser " + peerText(conn) + " sent a message (opcode " +
                                  std::to_string(opcode) + ", " + std::to_string(size) +
                                  " bytes); closing its connection");
    return 0;
}

// A page's WebSocket ends: it leaves the watch (its socket is about to be
// closed) and the hub.
void endPage(const mg_connection* conn, Visitor& visitor) {
    Shared& shared = sharedOf(conn);
    if (visitor.foxglove) {
        shared.foxglove.leave(visitor.foxglove);
        visitor.foxglove.reset();
        shared.log.report(WebLogKind::Browser, addressOf(conn),
                          "foxglove client " + peerText(conn) + " left");
    }
    if (visitor.watched) shared.pages.forget(*visitor.watched);
    visitor.watched.reset();
    if (!visitor.channel) return;
    shared.hub.leave(visitor.channel);
    visitor.channel.reset();
    shared.log.report(WebLogKind::Browser, addressOf(conn), "browser " + peerText(conn) + " left");
}  // the channel's sender stops here, once its write in progress has ended

void onSocketClose(const mg_connection* conn, void* /*data*/) {
    if (auto* const visitor = static_cast<Visitor*>(mg_get_user_connection_data(conn)))
        endPage(conn, *visitor);
}

// The last callback of every connection: what was kept of it goes.
void onConnectionClose(const mg_connection* conn) {
    std::unique_ptr<Visitor> visitor(static_cast<Visitor*>(mg_get_user_connection_data(conn)));
    if (!visitor) return;
    mg_set_user_connection_data(conn, nullptr);
    endPage(conn, *visitor);
    if (visitor->counted) sharedOf(conn).counts.release(visitor->address);
}

int onLogMessage(const mg_connection* conn, const char* message) {
    const std::string line = "http: " + printableText(textOr(message, ""));
    if (conn)
        sharedOf(conn).log.report(WebLogKind::Refused, addressOf(conn), line);
    else
        report(line);
    return 1;
}

}  // namespace

WebServer::WebServer(BrowserHub& hub, foxglove::Hub& foxglove, WebServerSettings settings)
    : mHub(hub), mFoxglove(foxglove), mSettings(std::move(settings)) {}

WebServer::~WebServer() {
    if (mContext) mg_stop(mContext);
}

void WebServer::summarizeLog() {
    if (mShared) mShared->log.summarize();
}

std::string WebServer::start() {
    mg_init_library(0);
    const std::string ports = mSettings.listen + ":" + std::to_string(mSettings.port);
    // Workers beyond the connection cap answer refusals while the cap is met.
    const std::string workers = std::to_string(mSettings.maxConnections + 16);
    const std::string headerTimeout = std::to_string(mSettings.headerTimeoutMs);
    const char* options[] = {"listening_ports",
                             ports.c_str(),
                             "num_threads",
                             workers.c_str(),
                             "request_timeout_ms",
                             headerTimeout.c_str(),
                             "enable_websocket_ping_pong",
                             "no",
                             "max_request_size",
                             "16384",
                             "access_control_allow_origin",
                             "",
                             nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = onLogMessage;
    callbacks.http_error = onHttpError;
    callbacks.begin_request = onBeginRequest;
    callbacks.end_request = onEndRequest;
    callbacks.init_connection = onInitConnection;
    callbacks.connection_close = onConnectionClose;
    mShared = std::make_unique<Shared>(mHub, mFoxglove, mSettings);
    mContext = mg_start(&callbacks, mShared.get(), options);
    if (!mContext) return "cannot listen on " + ports;
    mg_set_request_handler(mContext, "/", serveAsset, nullptr);
    // The subprotocol tells a Foxglove client from the page; Foxglove opens /.
    static const char* subprotocolNames[] = {foxglove::kSubprotocol};
    static mg_websocket_subprotocols subprotocols{1, subprotocolNames};
    for (const char* path : {"/frames", "/"})
        mg_set_websocket_handler_with_subprotocols(mContext, path, &subprotocols, onSocketConnect,
                                                   onSocketReady, onSocketData, onSocketClose,
                                                   nullptr);
    mg_server_port port{};
    if (mg_get_server_ports(mContext, 1, &port) == 1) mPort = port.port;
    mShared->port = mPort;
    return {};
}

}  // namespace quorlane::tools
