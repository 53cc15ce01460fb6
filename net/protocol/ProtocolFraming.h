#pragma once

#include "net/protocol/ProtocolBytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tidewarden::protocol {

// Every message travels as one frame in the decrypted TLS stream: a 16-byte header
//   0 magic "TDWN" | 4 version (1) | 5 revision (2) | 6 type | 7 reserved (0)
//   8 epoch (big-endian u32) | 12 payload length (big-endian u32, 0..65536)
// followed directly by the payload.
inline constexpr std::size_t headerSize = 16;
inline constexpr std::size_t maxPayload = 65536;
inline constexpr std::uint8_t frameVersion = 1;
inline constexpr std::uint8_t frameRevision = 2;
inline constexpr std::uint8_t frameMagic[4] = {0x54, 0x44, 0x57, 0x4E};  // "TDWN"

enum class MessageType : std::uint8_t {
    Hello = 1,
    Start = 2,
    StreamFormat = 3,
    Audio = 4,
    Status = 5,
    Ping = 6,
    Pong = 7,
    Stop = 8,
    Error = 9,
    PairRequest = 16,
    PairAccept = 17,
    PairReject = 18,
    AuthChallenge = 19,
    AuthResponse = 20,
    AuthOk = 21,
    PairPending = 22,
};

// One received frame. `type` is the header byte as received: the parser does not validate it,
// the receiving code rejects types it does not expect.
struct Message {
    std::uint8_t version = frameVersion;
    std::uint8_t revision = frameRevision;
    MessageType type{};
    std::uint8_t reserved = 0;
    std::uint32_t epoch = 0;
    std::uint32_t length = 0;  // always payload.size()
    std::vector<std::uint8_t> payload;
};

enum class ParseError : std::uint8_t {
    None = 0,
    BadMagic = 1,
    UnsupportedVersion = 2,
    PayloadTooLarge = 3,
    Malformed = 4,  // part of the vocabulary; the stream parser never sets it
};

// "none", "bad magic", "unsupported version", "payload too large", "malformed"; "unknown" for
// any other value.
const char* toString(ParseError error);

// Appends the 16-byte frame header: magic, version 1, revision 2, the type, reserved 0, the
// epoch and the payload length. The caller appends exactly `length` payload bytes after it.
void putHeader(std::vector<std::uint8_t>& out, MessageType type, std::uint32_t epoch, std::uint32_t length);
// The same 16 bytes written at p, for an encoder that makes room for its headers at once.
void storeHeader(std::uint8_t* p, MessageType type, std::uint32_t epoch, std::uint32_t length);

// The longest prefix of `text` of at most `limit` bytes that does not end inside a UTF-8
// character. Only continuation bytes are looked at; invalid UTF-8 passes through as bytes.
std::string truncateUtf8(const std::string& text, std::size_t limit);

}  // namespace tidewarden::protocol
