/*
 * Carries protocol frames over TLS on one TCP socket. Incoming bytes go from the socket into
 * buffer_, through the TLS session into plain_, and through the frame parser into received_, from
 * which next() takes messages; send() encrypts and flushTls() writes the result. A connection
 * starts with connectTcp(), then handshake(), or open() for both. finish() records why a
 * connection ended, and after that reading and sending refuse until connectTcp() starts afresh.
 */
#include "net/client/TlsClientConnection.h"

#include <utility>

namespace tidewarden::client {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline that has passed gives 0 instead of a negative wait. Fractions are cut off, so 0.9 ms
// left also counts as 0.
std::chrono::milliseconds timeLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

// 5000 ms reads "5 s", while 1500 ms stays "1500 ms" because whole seconds would lose the rest.
std::string duration(std::chrono::milliseconds limit) {
    return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                     : std::to_string(limit.count()) + " ms";
}

}  // namespace

// Returns false so that a failing step can end with "return finish(...)". The sentence is taken by
// value, which lets callers pass error_ itself: it is copied before being moved back.
bool TlsClientConnection::finish(End end, std::string sentence) {
    end_ = end;
    error_ = std::move(sentence);
    // Nothing more goes out: a computer that stopped reading would only stall the next write.
    if (end == End::stalled) socket_.close();
    return false;
}

bool TlsClientConnection::open(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The handshake gets only what connecting left over: of 3000 ms, a connect that took 1200 ms
    // leaves about 1800 ms.
    return connectTcp(host, port, timeout) && handshake(timeLeft(deadline));
}

bool TlsClientConnection::connectTcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    end_ = End::none;
    error_.clear();
    // While there is no session, readSome() drops the bytes it reads and peerFingerprint() gives
    // nullopt.
    session_.reset();
    // A half-received frame or unread messages of an earlier connection must not mix with the new
    // stream.
    parser_ = protocol::StreamParser();
    received_.clear();
    if (!socket_.connect(host, port, timeout, options_.receiveBufferBytes, &error_)) return finish(End::failed, error_);
    return true;
}

bool TlsClientConnection::handshake(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!socket_.isOpen()) return finish(End::failed, "there is no connection to make the TLS handshake on");
    std::string why;
    context_ = options_.cipherSuites.empty() ? security::TlsContext::client(&why)
                                             : security::TlsContext::client(options_.cipherSuites, &why);
    if (!context_) return finish(End::failed, why);
    session_ = std::make_unique<security::TlsSession>(context_);
    if (!session_->startHandshake()) return finish(End::failed, "TLS handshake failed: " + session_->error());
    // The client speaks first in TLS, so its opening bytes must be out before the loop waits for
    // an answer.
    if (!flushTls()) return false;
    while (!session_->handshakeComplete()) {
        if (!readSome(timeLeft(deadline))) {
            // A timeout leaves end_ at none and gets this more exact sentence; a real end keeps
            // the one finish() stored.
            if (end_ == End::none) error_ = "the TLS handshake did not complete in time";
            return false;
        }
    }
    return true;
}

std::optional<security::Fingerprint> TlsClientConnection::peerFingerprint() const {
    return session_ ? session_->peerFingerprint() : std::nullopt;
}

bool TlsClientConnection::flushTls() {
    out_.clear();
    session_->takeOutgoing(out_);
    // Having nothing to write is normal, since many reads call for no reply, and counts as
    // success.
    if (out_.empty()) return true;
    switch (socket_.sendAll(out_.data(), out_.size(), options_.writeLimit, &error_)) {
        case ClientSocket::Write::done: return true;
        case ClientSocket::Write::stalled:
            return finish(End::stalled, "the computer stopped reading what this receiver sends (nothing taken for " +
                                            duration(options_.writeLimit) + ")");
        case ClientSocket::Write::failed: break;
    }
    return finish(End::failed, error_);
}

bool TlsClientConnection::send(const std::uint8_t* data, std::size_t size) {
    if (end_ != End::none) return false;  // error() still says why it ended
    if (!session_ || !session_->send(data, size)) {
        const std::string why = session_ && !session_->error().empty() ? ": " + session_->error() : std::string();
        error_ = "the connection cannot send" + why;
        // A refusal by a session that has not failed, or a send before the handshake created one,
        // fails this call only; end_ stays none.
        if (session_ && session_->failed()) end_ = End::failed;
        return false;
    }
    return flushTls();
}

// True means that bytes were taken in, not that a message is complete. False with end_ still none
// is a timeout or a socket that is not open.
bool TlsClientConnection::readSome(std::chrono::milliseconds timeout) {
    if (end_ != End::none || !socket_.isOpen()) return false;
    switch (socket_.receive(buffer_, timeout, &error_)) {
        case ClientSocket::Read::data: break;
        // A timeout does not go through finish(), so the caller may simply read again.
        case ClientSocket::Read::timedOut: error_ = "the computer did not answer in time"; return false;
        case ClientSocket::Read::ended: return finish(End::closed, "the computer closed the connection");
        case ClientSocket::Read::failed: return finish(End::failed, error_);
    }
    if (!session_) return true;  // TCP only: nothing to make of the bytes yet
    plain_.clear();
    if (!session_->receive(buffer_.data(), buffer_.size(), plain_)) {
        // A close notification is the computer's orderly end, like a TCP close.
        const bool orderly = session_->error() == "peer closed the TLS session";
        return finish(orderly ? End::closed : End::failed, "TLS: " + session_->error());
    }
    // Taking in bytes can make the session produce some of its own; during the handshake this is
    // how the client's closing flight gets sent.
    if (!flushTls()) return false;
    if (!plain_.empty()) {
        const bool ok = parser_.feed(plain_);
        while (auto message = parser_.next()) received_.push_back(std::move(*message));
        // Judged only after the loop above has queued the messages the parser completed, so that
        // good frames ahead of a bad one still reach next().
        if (!ok)
            return finish(End::badFrame,
                          std::string("bad frame from the computer: ") + protocol::toString(parser_.error()));
    }
    return true;
}

std::optional<protocol::Message> TlsClientConnection::next(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The first pass skips the deadline check, so a timeout of 0 still reads once and works as a
    // poll.
    for (bool first = true; received_.empty(); first = false) {
        // Bytes that keep coming without completing a frame do not stretch the wait.
        if (!first && Clock::now() >= deadline) return std::nullopt;
        if (!readSome(timeLeft(deadline))) {
            if (!received_.empty()) break;  // messages that came with the end are still handed out
            return std::nullopt;
        }
    }
    auto message = std::move(received_.front());
    received_.pop_front();
    return message;
}

bool TlsClientConnection::waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // A connection already closed gives true without reading. Any other end makes readSome() fail
    // and gives false.
    for (bool first = true; !closed(); first = false) {
        if (!first && Clock::now() >= deadline) return false;
        if (!readSome(timeLeft(deadline)) && !closed()) return false;
    }
    return true;
}

}  // namespace tidewarden::client
