#include "web_server.h"

#include <civetweb.h>

#include <memory>
#include <string>

#include "asset_files.h"
#include "program.h"

namespace quorlane::tools {
namespace {

std::string peerText(const mg_connection* conn) {
    const mg_request_info* const info = mg_get_request_info(conn);
    return std::string(info->remote_addr) + ":" + std::to_string(info->remote_port);
}

// A browser's WebSocket, kept as civetweb's connection data.
struct Browser {
    std::shared_ptr<BrowserChannel> channel;
};

struct Handlers {
    BrowserHub* hub;
    std::filesystem::path assets;
};

std::string textOr(const char* text, const char* otherwise) { return text ? text : otherwise; }

int serveAsset(mg_connection* conn, void* data) {
    const auto* const handlers = static_cast<const Handlers*>(data);
    const mg_request_info* const info = mg_get_request_info(conn);
    const std::string method = info->request_method;
    if (method != "GET" && method != "HEAD") {
        mg_send_http_error(conn, 405, "%s", "only GET and HEAD are served");
        return 405;
    }
    std::string refusal;
    const auto file = findAsset(handlers->assets, textOr(info->local_uri_raw, ""), refusal);
    if (!file) {
        mg_send_http_error(conn, 404, "%s", refusal.c_str());
        return 404;
    }
    mg_send_mime_file2(conn, file->string().c_str(), nullptr, "Cache-Control: no-cache\r\n");
    return 200;
}

// Whether this worker thread is between a parsed request's begin and end.
// civetweb reuses a worker's connection object and refuses a request it could
// not parse with the previous request's method and path still in it, pointing
// into a buffer the new bytes have overwritten: those are read only here.
thread_local bool tRequestParsed = false;

int onBeginRequest(mg_connection* /*conn*/) {
    tRequestParsed = true;
    return 0;  // civetweb goes on to the handlers
}

void onEndRequest(const mg_connection* /*conn*/, int /*status*/) { tRequestParsed = false; }

int onInitConnection(const mg_connection* /*conn*/, void** /*data*/) {
    tRequestParsed = false;
    return 0;
}

std::string requestText(const mg_connection* conn) {
    if (!tRequestParsed) return "a request";
    const mg_request_info* const info = mg_get_request_info(conn);
    return textOr(info->request_method, "a request") + " " +
           textOr(info->local_uri_raw, "(no path)").substr(0, 200);
}

// Every refused request passes here, those that civetweb refuses itself (a
// malformed or oversized request) and ours: one line each.
int onHttpError(mg_connection* conn, int status, const char* message) {
    report("refused " + requestText(conn) + " from " + peerText(conn) + ": " +
           std::to_string(status) + " " + textOr(message, ""));
    return 1;  // civetweb sends its error page
}

int onSocketConnect(const mg_connection* conn, void* /*data*/) {
    mg_set_user_connection_data(conn, new Browser);
    return 0;  // accept
}

void onSocketReady(mg_connection* conn, void* data) {
    auto* const browser = static_cast<Browser*>(mg_get_user_connection_data(conn));
    BrowserHub& hub = *static_cast<const Handlers*>(data)->hub;
    browser->channel = hub.join([conn](bool binary, const std::uint8_t* bytes, std::size_t size) {
        const int opcode = binary ? MG_WEBSOCKET_OPCODE_BINARY : MG_WEBSOCKET_OPCODE_TEXT;
        return mg_websocket_write(conn, opcode, reinterpret_cast<const char*>(bytes), size) > 0;
    });
    report("browser " + peerText(conn) + " connected");
}

// The page sends nothing: any message but a ping, a pong or a close is
// refused, once, by closing the connection.
int onSocketData(mg_connection* conn, int bits, char* /*bytes*/, std::size_t size, void* /*data*/) {
    const int opcode = bits & 0xF;
    if (opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG) return 1;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    report("browser " + peerText(conn) + " sent a message (opcode " + std::to_string(opcode) +
           ", " + std::to_string(size) + " bytes); closing its connection");
    return 0;
}

void onSocketClose(const mg_connection* conn, void* data) {
    std::unique_ptr<Browser> browser(static_cast<Browser*>(mg_get_user_connection_data(conn)));
    if (!browser) return;
    mg_set_user_connection_data(conn, nullptr);
    if (browser->channel) {
        static_cast<const Handlers*>(data)->hub->leave(browser->channel);
        report("browser " + peerText(conn) + " left");
    }
}  // the channel's sender stops here, once its write in progress has ended

int onLogMessage(const mg_connection* /*conn*/, const char* message) {
    report(std::string("http: ") + message);
    return 1;
}

Handlers* handlersOf(mg_context* context) {
    return static_cast<Handlers*>(mg_get_user_data(context));
}

}  // namespace

WebServer::WebServer(BrowserHub& hub, WebServerSettings settings)
    : mHub(hub), mSettings(std::move(settings)) {}

WebServer::~WebServer() {
    if (!mContext) return;
    std::unique_ptr<Handlers> handlers(handlersOf(mContext));
    mg_stop(mContext);
}

std::string WebServer::start() {
    mg_init_library(0);
    const std::string ports = mSettings.listen + ":" + std::to_string(mSettings.port);
    const char* options[] = {"listening_ports",
                             ports.c_str(),
                             "num_threads",
                             "32",
                             "request_timeout_ms",
                             "10000",
                             "enable_websocket_ping_pong",
                             "yes",
                             "websocket_timeout_ms",
                             "5000",
                             "max_request_size",
                             "16384",
                             nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = onLogMessage;
    callbacks.http_error = onHttpError;
    callbacks.begin_request = onBeginRequest;
    callbacks.end_request = onEndRequest;
    callbacks.init_connection = onInitConnection;
    auto handlers = std::make_unique<Handlers>(Handlers{&mHub, mSettings.assets});
    mContext = mg_start(&callbacks, handlers.get(), options);
    if (!mContext) return "cannot listen on " + ports;
    Handlers* const kept = handlers.release();
    mg_set_request_handler(mContext, "/", serveAsset, kept);
    mg_set_websocket_handler(mContext, "/frames", onSocketConnect, onSocketReady, onSocketData,
                             onSocketClose, kept);
    mg_server_port port{};
    if (mg_get_server_ports(mContext, 1, &port) == 1) mPort = port.port;
    return {};
}

}  // namespace quorlane::tools
