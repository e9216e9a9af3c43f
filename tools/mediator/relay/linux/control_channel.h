// Messages between the main process and its children, one fixed-size
// record per message over a socket pair of message boundaries
// (SOCK_SEQPACKET), so a message arrives whole or not at all.
//
//   acceptor -> main: Hello (a hello that passed screenHello)
//   main -> acceptor: Verdict (admitted, or the reason for the peer)
//   any child -> main: Report (a line for the log, about the child's peer)
//   main -> upstream link: Verdict on a relayed device's Hello, and GiveWay
//                          (the relayed device of sn has to go)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "admission/admission.h"
#include "log/mediator_log.h"
#include "quorlane.h"

namespace quorlane::tools {

enum class MessageType : std::uint8_t { Hello = 1, Verdict = 2, Report = 3, GiveWay = 4 };

#pragma pack(push, 1)
struct ControlMessage {
    MessageType type;
    std::uint8_t clientType;    // Hello
    std::uint8_t dataType;      // Hello
    std::uint8_t admitted;      // Verdict: 1 taken, 0 turned away
    LogKind kind;               // Report
    char sn[KINECT_SN_LENGTH];  // Hello, GiveWay; for an upstream link also Verdict, Report
    std::uint32_t peerIp;       // Hello, Report
    std::uint16_t peerPort;     // Hello
    std::int16_t entry;         // Verdict: a device's table entry
    char text[231];             // Report: the line; Verdict: the reason; zero-terminated
};
#pragma pack(pop)
static_assert(sizeof(ControlMessage) == 256, "a control message is 256 bytes");
static_assert(offsetof(ControlMessage, sn) == 5, "sn at 5");
static_assert(offsetof(ControlMessage, peerIp) == 17, "peerIp at 17");
static_assert(offsetof(ControlMessage, entry) == 23, "entry at 23");
static_assert(offsetof(ControlMessage, text) == 25, "text at 25");

ControlMessage helloMessage(const Hello& hello);
Hello helloOf(const ControlMessage& message);
ControlMessage verdictMessage(bool admitted, int entry, const std::string& reason);
ControlMessage reportMessage(LogKind kind, std::uint32_t ip, const std::string& line);
std::string textOf(const ControlMessage& message);

// A connected pair of channel ends; false when it could not be made.
bool makeChannel(int ends[2]);
// false when the other end is gone.
bool sendMessage(int channel, const ControlMessage& message);
// Never waits. Received: a message; Nothing: none waiting; Closed: the
// other end is gone.
enum class Receipt { Received, Nothing, Closed };
Receipt receiveMessage(int channel, ControlMessage* message);

}  // namespace quorlane::tools
