/*
 * Turns hellos, verdicts and log lines into fixed-size records and passes them between processes
 * over a socket pair. An acceptor packs its Hello with helloMessage, the main process unpacks it
 * with helloOf and answers with verdictMessage, and textOf recovers the reason or the log line.
 * Sending may wait for room in the channel, while receiving returns at once, so callers wait for
 * readability first or poll.
 */
#include "relay/linux/control_channel.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorlane::tools {
namespace {

ControlMessage emptyMessage(MessageType type) {
    // Zeroing matters because the whole record is sent, including the fields this type doesn't
    // use.
    ControlMessage message{};
    message.type = type;
    return message;
}

void setText(ControlMessage& message, const std::string& text) {
    // Longer text is cut to leave room for the zero: of a 300-byte line, the first 230 bytes are
    // kept and text[230] ends them.
    const std::size_t length = std::min(text.size(), sizeof message.text - 1);
    std::memcpy(message.text, text.data(), length);
    message.text[length] = '\0';
}

}  // namespace

ControlMessage helloMessage(const Hello& hello) {
    ControlMessage message = emptyMessage(MessageType::Hello);
    message.clientType = hello.clientType;
    message.dataType = hello.dataType;
    hello.sn.copy(message.sn, KINECT_SN_LENGTH);
    message.peerIp = hello.peer.ip;
    message.peerPort = hello.peer.port;
    return message;
}

Hello helloOf(const ControlMessage& message) {
    Hello hello;
    hello.clientType = message.clientType;
    hello.dataType = message.dataType;
    hello.sn = rawSN(message.sn);
    hello.peer = {message.peerIp, message.peerPort};
    return hello;
}

ControlMessage verdictMessage(bool admitted, int entry, const std::string& reason) {
    ControlMessage message = emptyMessage(MessageType::Verdict);
    message.admitted = admitted ? 1 : 0;
    // The field is signed so that the -1 of a refusal survives; an entry must fit in 16 bits.
    message.entry = static_cast<std::int16_t>(entry);
    setText(message, reason);
    return message;
}

ControlMessage reportMessage(LogKind kind, std::uint32_t ip, const std::string& line) {
    ControlMessage message = emptyMessage(MessageType::Report);
    message.kind = kind;
    message.peerIp = ip;
    setText(message, line);
    return message;
}

std::string textOf(const ControlMessage& message) {
    // The bound keeps the read inside the record even if no zero arrives.
    return std::string(message.text, strnlen(message.text, sizeof message.text));
}

bool makeChannel(int ends[2]) {
    return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0;
}

bool sendMessage(int channel, const ControlMessage& message) {
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a closed channel would raise SIGPIPE, which by default
        // ends the process, instead of returning false.
        const ssize_t sent = send(channel, &message, sizeof message, MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(sizeof message)) return true;
        if (sent < 0 && errno == EINTR) continue;
        return false;
    }
}

Receipt receiveMessage(int channel, ControlMessage* message) {
    for (;;) {
        const ssize_t got = recv(channel, message, sizeof *message, MSG_DONTWAIT);
        if (got == static_cast<ssize_t>(sizeof *message)) return Receipt::Received;
        if (got < 0 && errno == EINTR) continue;
        // An empty channel must be told from a closed one, since the relay closes its end on
        // Closed.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Receipt::Nothing;
        return Receipt::Closed;  // the end, a failure, or a message of the wrong size
    }
}

}  // namespace quorlane::tools
