/*
 * Builds the frames of the session, pairing and authentication messages and reads their payloads
 * back. An encoder works out the payload size first, hands it to putHeader and then appends the
 * fields, so a changed field has to change both the sum and the puts. A decoder checks that the
 * fixed part is present before reading it, and checks again once a length field tells how much
 * text follows. Bytes beyond the known fields are tolerated and reserved bytes are not looked at.
 * Messages with the same layout share the helpers of the unnamed namespace, and no state is kept
 * between calls.
 */
#include "net/protocol/ProtocolMessages.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace tidewarden::protocol {

namespace {

// Does no bounds check: the caller must already know that N bytes are readable at p.
template <std::size_t N>
std::array<std::uint8_t, N> readArray(const std::uint8_t* p) {
    std::array<std::uint8_t, N> a;
    std::memcpy(a.data(), p, N);
    return a;
}

// PairAccept, AuthChallenge and AuthResponse: two fixed byte arrays back to back.
template <std::size_t A, std::size_t B>
void encodeArrays(std::vector<std::uint8_t>& out, MessageType type, const std::array<std::uint8_t, A>& a,
                  const std::array<std::uint8_t, B>& b) {
    putHeader(out, type, 0, static_cast<std::uint32_t>(A + B));
    putBytes(out, a.data(), A);
    putBytes(out, b.data(), B);
}

// Record must be an aggregate whose members stand in wire order, because the braces fill them in
// declaration order. For PairAccept (16 and 32) the payload needs 48 bytes and the key is read
// from offset 16.
template <typename Record, std::size_t A, std::size_t B>
std::optional<Record> decodeArrays(const std::vector<std::uint8_t>& payload) {
    if (payload.size() < A + B) return std::nullopt;
    return Record{readArray<A>(payload.data()), readArray<B>(payload.data() + A)};
}

void putText(std::vector<std::uint8_t>& out, const std::string& text) { putBytes(out, text.data(), text.size()); }

// The explicit length keeps zero bytes inside the text, which matters because the raw pairing
// secret is read through here too.
std::string readText(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Error and PairReject share one layout: a 16-bit code, a 16-bit text length, the text.
void encodeCodedText(std::vector<std::uint8_t>& out, MessageType type, std::uint16_t code, const std::string& text) {
    // Cut before the header is written, since the frame length and the text length must both
    // describe the shortened text. At most 256 bytes remain, so the 16-bit length cannot overflow.
    const std::string cut = truncateUtf8(text, maxTextBytes);
    putHeader(out, type, 0, static_cast<std::uint32_t>(4 + cut.size()));
    put16(out, code);
    put16(out, static_cast<std::uint16_t>(cut.size()));
    putText(out, cut);
}

std::optional<std::pair<std::uint16_t, std::string>> decodeCodedText(const std::vector<std::uint8_t>& payload) {
    if (payload.size() < 4) return std::nullopt;
    const std::uint8_t* p = payload.data();
    const std::size_t n = get16(p + 2);
    // A length above the limit is refused even when all its bytes arrived. With n = 5 the payload
    // must hold at least 9 bytes.
    if (n > maxTextBytes || payload.size() < 4 + n) return std::nullopt;
    return std::pair{get16(p), readText(p + 4, n)};
}

// AuthOk and PairPending: four zero bytes.
void encodeEmpty(std::vector<std::uint8_t>& out, MessageType type) {
    putHeader(out, type, 0, 4);
    put32(out, 0);
}

void encodePingPong(std::vector<std::uint8_t>& out, MessageType type, std::uint64_t value) {
    putHeader(out, type, 0, 8);
    put64(out, value);
}

}  // namespace

void encodeHello(std::vector<std::uint8_t>& out, const Hello& hello) {
    const std::string name = truncateUtf8(hello.name, maxNameBytes);
    // The fixed part is 8 bytes: role 1, reserved 1, name length 2, capabilities 4. A 5-byte name
    // makes a 13-byte payload.
    putHeader(out, MessageType::Hello, 0, static_cast<std::uint32_t>(8 + name.size()));
    put8(out, hello.role);
    put8(out, 0);
    put16(out, static_cast<std::uint16_t>(name.size()));
    put32(out, hello.capabilities);
    putText(out, name);
}

std::optional<Hello> decodeHello(const std::vector<std::uint8_t>& payload) {
    if (payload.size() < 8) return std::nullopt;
    const std::uint8_t* p = payload.data();
    const std::uint8_t role = p[0];
    const std::size_t n = get16(p + 2);
    // An unknown role rejects the whole message, while capability bits pass through unchecked.
    if (role != Role::computer && role != Role::phone) return std::nullopt;
    if (n > maxNameBytes || payload.size() < 8 + n) return std::nullopt;
    return Hello{role, get32(p + 4), readText(p + 8, n)};
}

void encodeStart(std::vector<std::uint8_t>& out, const Start& start) {
    putHeader(out, MessageType::Start, 0, 8);
    put32(out, start.param);
    put32(out, start.options);
}

std::optional<Start> decodeStart(const std::vector<std::uint8_t>& payload) {
    if (payload.size() < 8) return std::nullopt;
    return Start{get32(payload.data()), get32(payload.data() + 4)};
}

void encodeStatus(std::vector<std::uint8_t>& out, std::uint32_t epoch, const Status& status) {
    putHeader(out, MessageType::Status, epoch, 8);
    put32(out, status.flags);
    // Reserved word that fills the payload to the 8 bytes decodeStatus insists on, although it
    // reads only the first four.
    put32(out, 0);
}

std::optional<Status> decodeStatus(const std::vector<std::uint8_t>& payload) {
    if (payload.size() < 8) return std::nullopt;
    return Status{get32(payload.data())};
}

void encodePing(std::vector<std::uint8_t>& out, std::uint64_t value) { encodePingPong(out, MessageType::Ping, value); }

void encodePong(std::vector<std::uint8_t>& out, std::uint64_t value) { encodePingPong(out, MessageType::Pong, value); }

// Serves both types, so the caller has to tell Ping from Pong by the frame's message type.
std::optional<std::uint64_t> decodePingPong(const std::vector<std::uint8_t>& payload) {
    if (payload.size() < 8) return std::nullopt;
    return get64(payload.data());
}

void encodeStop(std::vector<std::uint8_t>& out, const Stop& stop) {
    putHeader(out, MessageType::Stop, 0, 4);
    put16(out, stop.reason);
    // Without these two reserved bytes decodeStop would refuse the payload as too short.
    put16(out, 0);
}

std::optional<Stop> decodeStop(const std::vector<std::uint8_t>& payload) {
    if (payload.size() < 4) return std::nullopt;
    return Stop{get16(payload.data())};
}

void encodeError(std::vector<std::uint8_t>& out, const Error& error) {
    encodeCodedText(out, MessageType::Error, static_cast<std::uint16_t>(error.code), error.message);
}

std::optional<Error> decodeError(const std::vector<std::uint8_t>& payload) {
    auto d = decodeCodedText(payload);
    if (!d) return std::nullopt;
    // The code is cast without a check, so the result can hold a value that no ErrorCode
    // enumerator names.
    return Error{static_cast<ErrorCode>(d->first), std::move(d->second)};
}

void encodePairRequest(std::vector<std::uint8_t>& out, const PairRequest& request) {
    // The secret is raw bytes, so it is cut without regard to characters. The limit of 32 also
    // keeps its size within the one-byte length field.
    const std::size_t secretSize = std::min(request.secret.size(), maxSecretBytes);
    const std::string name = truncateUtf8(request.name, maxNameBytes);
    // The fixed part is 20 bytes: method 1, secret length 1, name length 2, device id 16. A
    // six-digit code and a 4-byte name give 30.
    putHeader(out, MessageType::PairRequest, 0, static_cast<std::uint32_t>(20 + secretSize + name.size()));
    put8(out, request.method);
    put8(out, static_cast<std::uint8_t>(secretSize));
    put16(out, static_cast<std::uint16_t>(name.size()));
    putBytes(out, request.deviceId.data(), request.deviceId.size());
    putBytes(out, request.secret.data(), secretSize);
    putText(out, name);
}

std::optional<PairRequest> decodePairRequest(const std::vector<std::uint8_t>& payload) {
    if (payload.size() < 20) return std::nullopt;
    const std::uint8_t* p = payload.data();
    const std::uint8_t method = p[0];
    const std::size_t s = p[1];
    const std::size_t n = get16(p + 2);
    if (method != PairMethod::QrToken && method != PairMethod::Code) return std::nullopt;
    if (s > maxSecretBytes || n > maxNameBytes || payload.size() < 20 + s + n) return std::nullopt;
    // The name has no offset of its own and starts where the secret ends: at byte 26 for a 6-byte
    // secret.
    return PairRequest{method, readArray<16>(p + 4), readText(p + 20, s), readText(p + 20 + s, n)};
}

void encodePairAccept(std::vector<std::uint8_t>& out, const PairAccept& accept) {
    encodeArrays(out, MessageType::PairAccept, accept.senderId, accept.key);
}

std::optional<PairAccept> decodePairAccept(const std::vector<std::uint8_t>& payload) {
    return decodeArrays<PairAccept, 16, 32>(payload);
}

void encodePairReject(std::vector<std::uint8_t>& out, const PairReject& reject) {
    encodeCodedText(out, MessageType::PairReject, static_cast<std::uint16_t>(reject.reason), reject.message);
}

std::optional<PairReject> decodePairReject(const std::vector<std::uint8_t>& payload) {
    auto d = decodeCodedText(payload);
    if (!d) return std::nullopt;
    // As with Error, a reason outside the enumerators is passed on as it came.
    return PairReject{static_cast<PairRejectReason>(d->first), std::move(d->second)};
}

void encodeAuthChallenge(std::vector<std::uint8_t>& out, const AuthChallenge& challenge) {
    // The nonce goes first here, whereas PairAccept opens with the sender id; the sizes 32 and 16
    // in decodeAuthChallenge follow this order.
    encodeArrays(out, MessageType::AuthChallenge, challenge.nonce, challenge.senderId);
}

std::optional<AuthChallenge> decodeAuthChallenge(const std::vector<std::uint8_t>& payload) {
    return decodeArrays<AuthChallenge, 32, 16>(payload);
}

void encodeAuthResponse(std::vector<std::uint8_t>& out, const AuthResponse& response) {
    encodeArrays(out, MessageType::AuthResponse, response.deviceId, response.mac);
}

std::optional<AuthResponse> decodeAuthResponse(const std::vector<std::uint8_t>& payload) {
    return decodeArrays<AuthResponse, 16, 32>(payload);
}

void encodeAuthOk(std::vector<std::uint8_t>& out) { encodeEmpty(out, MessageType::AuthOk); }

void encodePairPending(std::vector<std::uint8_t>& out) { encodeEmpty(out, MessageType::PairPending); }

}  // namespace tidewarden::protocol
