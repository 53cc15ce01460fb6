#pragma once

#include "net/protocol/ProtocolFraming.h"
#include "net/protocol/ProtocolIds.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tidewarden::protocol {

// Session, pairing and authentication messages. Every encoder appends one whole frame (header
// and payload) to `out` and never clears it; every decoder takes a received payload and returns
// an empty optional when it fails the checks, never reading past the payload. Integers are
// big-endian; texts are raw bytes with an explicit length, cut at a character boundary to
// their limit before sending.

inline constexpr std::size_t maxNameBytes = 64;    // Hello and PairRequest names
inline constexpr std::size_t maxTextBytes = 256;   // Error and PairReject texts
inline constexpr std::size_t maxSecretBytes = 32;  // PairRequest secret (plain byte cut)

// Hello.role
struct Role {
    static constexpr std::uint8_t computer = 1;  // the sender of audio
    static constexpr std::uint8_t phone = 2;     // a receiver
};

// Hello.capabilities bits a phone may set (the computer sends 1).
struct Capability {
    static constexpr std::uint32_t computer = 0x1;      // the value in the computer's own Hello
    static constexpr std::uint32_t multichannel = 0x2;  // can play more than two channels
    static constexpr std::uint32_t int24 = 0x4;         // accepts 24-bit integer samples
};

// Start.options bits.
struct StartOption {
    static constexpr std::uint32_t stereo = 0x1;  // fold down to stereo even from a wider source
    static constexpr std::uint32_t int24 = 0x2;   // 24-bit integer samples
};

// Status.flags bits.
struct StatusFlag {
    static constexpr std::uint32_t silent = 0x1;       // nothing above 1e-5 for more than 1000 ms
    static constexpr std::uint32_t dropped = 0x2;      // audio for this phone dropped since last Status
    static constexpr std::uint32_t hostOffline = 0x4;  // the host is rendering offline
};

// Stop.reason values sent by the computer.
struct StopReason {
    static constexpr std::uint16_t ServerStopping = 1;
    static constexpr std::uint16_t Replaced = 2;
};

// PairRequest.method
struct PairMethod {
    static constexpr std::uint8_t QrToken = 1;  // secret: the 16 raw token bytes of the QR code
    static constexpr std::uint8_t Code = 2;     // secret: six ASCII digits
};

enum class ErrorCode : std::uint16_t {
    TooManyListeners = 2,
    ProtocolViolation = 3,
    NotPaired = 4,
};

enum class PairRejectReason : std::uint16_t {
    Invalid = 1,
    Expired = 2,
    Declined = 3,
    TooManyAttempts = 4,
    NotOpen = 5,
};

struct Hello {
    std::uint8_t role = 0;
    std::uint32_t capabilities = 0;
    std::string name;
};

struct Start {
    std::uint32_t param = 0;  // opaque to the computer
    std::uint32_t options = 0;
};

struct Status {
    std::uint32_t flags = 0;
};

struct Stop {
    std::uint16_t reason = 0;
};

struct Error {
    ErrorCode code{};
    std::string message;
};

struct PairRequest {
    std::uint8_t method = 0;
    DeviceId deviceId{};
    std::string secret;  // raw bytes
    std::string name;
};

struct PairAccept {
    SenderId senderId{};
    PairingKey key{};
};

struct PairReject {
    PairRejectReason reason{};
    std::string message;
};

struct AuthChallenge {
    Nonce nonce{};
    SenderId senderId{};
};

struct AuthResponse {
    DeviceId deviceId{};
    Mac mac{};
};

// Hello (type 1): role, reserved, name length, capabilities, name (cut to 64 bytes).
void encodeHello(std::vector<std::uint8_t>& out, const Hello& hello);
std::optional<Hello> decodeHello(const std::vector<std::uint8_t>& payload);

// Start (type 2): param, options.
void encodeStart(std::vector<std::uint8_t>& out, const Start& start);
std::optional<Start> decodeStart(const std::vector<std::uint8_t>& payload);

// Status (type 5): flags and four reserved bytes; the only message of this group whose frame
// header carries the stream epoch.
void encodeStatus(std::vector<std::uint8_t>& out, std::uint32_t epoch, const Status& status);
std::optional<Status> decodeStatus(const std::vector<std::uint8_t>& payload);

// Ping (type 6) and Pong (type 7): one 64-bit value; a Pong echoes its Ping's value.
void encodePing(std::vector<std::uint8_t>& out, std::uint64_t value);
void encodePong(std::vector<std::uint8_t>& out, std::uint64_t value);
std::optional<std::uint64_t> decodePingPong(const std::vector<std::uint8_t>& payload);

// Stop (type 8): reason and two reserved bytes.
void encodeStop(std::vector<std::uint8_t>& out, const Stop& stop);
std::optional<Stop> decodeStop(const std::vector<std::uint8_t>& payload);

// Error (type 9): code, text length, text (cut to 256 bytes).
void encodeError(std::vector<std::uint8_t>& out, const Error& error);
std::optional<Error> decodeError(const std::vector<std::uint8_t>& payload);

// PairRequest (type 16): method, secret length, name length, device id, secret (first 32
// bytes), name (cut to 64 bytes).
void encodePairRequest(std::vector<std::uint8_t>& out, const PairRequest& request);
std::optional<PairRequest> decodePairRequest(const std::vector<std::uint8_t>& payload);

// PairAccept (type 17): sender id, pairing key.
void encodePairAccept(std::vector<std::uint8_t>& out, const PairAccept& accept);
std::optional<PairAccept> decodePairAccept(const std::vector<std::uint8_t>& payload);

// PairReject (type 18): reason, text length, text (cut to 256 bytes).
void encodePairReject(std::vector<std::uint8_t>& out, const PairReject& reject);
std::optional<PairReject> decodePairReject(const std::vector<std::uint8_t>& payload);

// AuthChallenge (type 19): nonce, sender id.
void encodeAuthChallenge(std::vector<std::uint8_t>& out, const AuthChallenge& challenge);
std::optional<AuthChallenge> decodeAuthChallenge(const std::vector<std::uint8_t>& payload);

// AuthResponse (type 20): device id, MAC.
void encodeAuthResponse(std::vector<std::uint8_t>& out, const AuthResponse& response);
std::optional<AuthResponse> decodeAuthResponse(const std::vector<std::uint8_t>& payload);

// AuthOk (type 21) and PairPending (type 22): four zero bytes; the type alone is the message,
// so they have no decoder.
void encodeAuthOk(std::vector<std::uint8_t>& out);
void encodePairPending(std::vector<std::uint8_t>& out);

}  // namespace tidewarden::protocol
