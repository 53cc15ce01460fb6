/*
 * Runs the receiver's side of the conversation with the computer, one step per call, over a single
 * TLS connection. connect() must come first, then greet(), which stores the challenge that pair()
 * compares against and authenticate() answers. During these steps replies are read through
 * nextAnswered(), which deals with Pings on the way; next() is the plain read for whatever
 * follows. A failed step returns a status and a sentence fit to show.
 */
#include "receiver/ReceiverClient.h"

#include "security/Crypto.h"

#include <algorithm>
#include <utility>

namespace tidewarden::receiver {
namespace {

StepResult failure(int status, std::string sentence) { return {status, std::move(sentence)}; }

// An Error or PairReject that ends a pairing or authentication attempt.
std::optional<StepResult> rejection(const protocol::Message& m) {
    if (m.type == protocol::MessageType::PairReject) {
        const auto reject = protocol::decodePairReject(m.payload);
        return failure(ListenStatus::rejected,
                       "rejected: " + (reject ? reject->message : std::string("(unreadable reason)")));
    }
    if (m.type == protocol::MessageType::Error) {
        const auto error = protocol::decodeError(m.payload);
        // A full computer has not refused this receiver: a place may free up, so this is a failure
        // to get in (retried by a receiver that reconnects), not a rejection.
        if (error && error->code == protocol::ErrorCode::TooManyListeners)
            return failure(ListenStatus::failed, "the computer is full: " + error->message);
        return failure(ListenStatus::rejected,
                       "rejected: " + (error ? error->message : std::string("(unreadable error)")));
    }
    return std::nullopt;
}

std::string typeName(const protocol::Message& m) { return "message type " + std::to_string(static_cast<int>(m.type)); }

}  // namespace

// The write limit and the stop check are handed to the connection once; the connect, reply and
// approval limits are applied at each wait.
ReceiverClient::ReceiverClient(Limits limits)
    : limits_(limits), connection_(client::TlsClientConnection::Options{limits.write, 0, {}, limits.stopRequested}) {}

// Takes the connection's current error text, so call it directly after the send or wait that
// failed.
StepResult ReceiverClient::lost(const std::string& during) const {
    return failure(ListenStatus::failed, during + ": " + connection_.error());
}

StepResult ReceiverClient::connect(const std::string& host, std::uint16_t port) {
    if (!connection_.open(host, port, limits_.connect)) return failure(ListenStatus::failed, connection_.error());
    const auto fp = connection_.peerFingerprint();
    if (!fp) return failure(ListenStatus::failed, "the computer presented no certificate");
    // Only recorded, not compared with a pinned fingerprint: an ok result means that some
    // certificate was presented, not whose it is.
    fingerprint_ = *fp;
    return {};
}

std::optional<protocol::Message> ReceiverClient::nextAnswered(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so Pings cannot stretch the wait: with a timeout of 5000 ms and
    // a Ping after 2000 ms, the next read gets at most 3000 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed `left` is negative; it is raised to zero, so the connection
        // is asked without waiting.
        auto m = connection_.next(std::max(left, std::chrono::milliseconds(0)));
        if (!m || m->type != protocol::MessageType::Ping) return m;
        // A Ping that does not decode is dropped unanswered, and the wait goes on.
        if (const auto value = protocol::decodePingPong(m->payload)) sendPong(*value);
    }
}

StepResult ReceiverClient::greet(const std::string& name, std::uint32_t capabilities) {
    if (!sendMessage([&](auto& out) { protocol::encodeHello(out, {protocol::Role::phone, capabilities, name}); }))
        return lost("sending Hello failed");
    auto m = nextAnswered(limits_.reply);
    if (!m) return lost("no greeting from the computer");
    // Checked before the type, so a refusal is reported in the computer's own words and not as an
    // unexpected message.
    if (auto r = rejection(*m)) return *r;
    const auto hello = m->type == protocol::MessageType::Hello ? protocol::decodeHello(m->payload) : std::nullopt;
    // The role is checked too, so another receiver answering at this address is turned away.
    if (!hello || hello->role != protocol::Role::computer)
        return failure(ListenStatus::failed, "the computer did not greet with Hello (" + typeName(*m) + ")");
    computerHello_ = *hello;
    // The challenge gets a full reply limit of its own, so greet() can wait up to twice that limit
    // for its two messages.
    m = nextAnswered(limits_.reply);
    if (!m) return lost("no challenge from the computer");
    const auto challenge =
        m->type == protocol::MessageType::AuthChallenge ? protocol::decodeAuthChallenge(m->payload) : std::nullopt;
    if (!challenge)
        return failure(ListenStatus::failed, "the computer did not send AuthChallenge (" + typeName(*m) + ")");
    challenge_ = *challenge;
    return {};
}

// Needs the challenge from greet(). `accepted` must not be null and is written only on success;
// `onPending` may be empty.
StepResult ReceiverClient::pair(std::uint8_t method, const security::DeviceId& deviceId, const std::string& secret,
                                const std::string& name, const std::function<void()>& onPending,
                                protocol::PairAccept* accepted) {
    protocol::PairRequest request;
    request.method = method;
    request.deviceId = deviceId;
    request.secret = secret;
    request.name = name;
    if (!sendMessage([&](auto& out) { protocol::encodePairRequest(out, request); }))
        return lost("sending PairRequest failed");
    // The first answer is due within the reply limit. PairPending switches to the approval limit,
    // and each further PairPending calls onPending again and starts that limit afresh.
    auto wait = limits_.reply;
    for (;;) {
        auto m = nextAnswered(wait);
        if (!m) return lost("no answer to the pairing request");
        if (auto r = rejection(*m)) return *r;
        if (m->type == protocol::MessageType::PairPending) {
            if (onPending) onPending();
            wait = limits_.approval;
            continue;
        }
        const auto accept =
            m->type == protocol::MessageType::PairAccept ? protocol::decodePairAccept(m->payload) : std::nullopt;
        if (!accept)
            return failure(ListenStatus::failed, "unexpected answer to the pairing request (" + typeName(*m) + ")");
        // The key must come from the computer that issued this connection's challenge.
        if (accept->senderId != challenge_.senderId)
            return failure(ListenStatus::mismatch, "the computer accepted the pairing under another sender id");
        *accepted = *accept;
        return {};
    }
}

StepResult ReceiverClient::authenticate(const security::DeviceId& deviceId, const security::PairingKey& key) {
    protocol::AuthResponse response;
    response.deviceId = deviceId;
    // The key itself is not put in the message, only a code computed from it. The nonce comes from
    // this connection's challenge, so after a reconnection greet() has to run again before a new
    // response is made.
    response.mac = security::authMac(key, challenge_.senderId, challenge_.nonce, deviceId);
    if (!sendMessage([&](auto& out) { protocol::encodeAuthResponse(out, response); }))
        return lost("sending AuthResponse failed");
    auto m = nextAnswered(limits_.reply);
    if (!m) return lost("no answer to the authentication");
    if (auto r = rejection(*m)) return *r;
    // AuthOk is judged by its type alone; its payload is not read.
    if (m->type != protocol::MessageType::AuthOk)
        return failure(ListenStatus::failed, "unexpected answer to the authentication (" + typeName(*m) + ")");
    return {};
}

// True says only that the message was sent: no reply is awaited here, and the same holds for the
// other send methods below.
bool ReceiverClient::sendStart(std::uint32_t options) {
    return sendMessage([&](auto& out) { protocol::encodeStart(out, {0, options}); });
}

bool ReceiverClient::sendStop() {
    return sendMessage([&](auto& out) { protocol::encodeStop(out, {0}); });
}

bool ReceiverClient::sendPong(std::uint64_t value) {
    return sendMessage([&](auto& out) { protocol::encodePong(out, value); });
}

bool ReceiverClient::sendPing(std::uint64_t value) {
    return sendMessage([&](auto& out) { protocol::encodePing(out, value); });
}

// Unlike nextAnswered(), this hands Pings to the caller unanswered, so the caller can note their
// value and arrival time and has to reply with sendPong() itself.
std::optional<protocol::Message> ReceiverClient::next(std::chrono::milliseconds timeout) {
    return connection_.next(timeout);
}

}  // namespace tidewarden::receiver
