#pragma once

#include "audio/StreamRate.h"
#include "net/protocol/ProtocolAudio.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tidewarden::server {

enum class ServerState : std::int32_t {
    idle = 0,
    listening = 1,
    connected = 2,
    streaming = 3,
    failed = 4,
};

// "idle", "listening", "connected", "streaming", "failed"; "?" for any other value.
const char* toString(ServerState state);

// One authenticated phone.
struct ListenerInfo {
    std::string name;        // exactly as the phone sent it; may be empty
    bool listening = false;  // the phone has started the stream
    double rttMs = -1.0;     // -1 until the first Pong
    double queuedMs = 0.0;   // unacknowledged audio in milliseconds
};

// One phone waiting for the user's approval.
struct PendingApproval {
    std::uint64_t id = 0;  // approval id, numbered from 1 per server
    std::string name;      // "A phone" when the phone sent no name
};

// One phone in the pairing store, as the screen lists it (never its key).
struct PairedPhoneInfo {
    std::array<std::uint8_t, 16> id{};
    std::string name;           // exactly as the phone sent it; may be empty
    std::int64_t pairedAt = 0;  // seconds since 1970
};

// The current pairing invitation.
struct PairingInvite {
    bool open = false;
    std::string uri;           // pairing link; empty while closed
    std::string code;          // six-digit code; empty while closed
    std::string sas;           // verification code of this computer's certificate
    double secondsLeft = 0.0;  // filled only in the copy that stats() returns
};

// The snapshot the editor shows: written on the server's queue, read anywhere through stats().
struct ServerStats {
    ServerState state = ServerState::idle;
    std::uint16_t port = 0;            // bound port; 0 until the first ready listener
    bool advertised = true;            // the bound listener is advertised; true before the first
    std::uint32_t epoch = 0;           // current stream epoch; 0 until the first publishStats
    std::uint64_t packetsSent = 0;     // packets cut while at least one phone listened
    std::uint64_t packetsSkipped = 0;  // per phone and packet, skipped for backlog
    std::uint64_t framesDropped = 0;   // the ring's dropped-frame counter
    std::uint64_t staleDisconnects = 0;
    double maxQueuedMs = 0.0;   // largest backlog among listening phones
    double rttMs = -1.0;        // round trip of the first listening phone in id order
    std::string listenerNames;  // authenticated phones in id order, joined by ", "
    std::vector<ListenerInfo> listeners;
    std::vector<PendingApproval> pending;
    PairingInvite invite;
    std::string error;                                                 // detail of the last fatal start error
    std::string layoutName = "Stereo";                                 // source channel layout
    std::uint32_t channels = 2;                                        // source channel count
    protocol::ChannelLayout layout = protocol::ChannelLayout::Stereo;  // source layout
    double sourceRate = audio::kStreamRate;  // sample rate the server converts from (the source's)
    // The pairing store as this server last read it: at start, when pairing opens, after a
    // pairing and after a phone is forgotten. The screen lists it without touching the disk.
    std::vector<PairedPhoneInfo> pairedPhones;
    std::uint64_t pairingsCompleted = 0;  // phones this server has paired since it started
    std::string lastPairedName;           // the last of them, exactly as the phone sent it
};

}  // namespace tidewarden::server
