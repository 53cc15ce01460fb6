/*
 * Opens a TCP connection to an IPv4 address, runs the client side of TLS over it and turns what
 * arrives into protocol messages. The TLS session does no socket work itself: readSome() hands it
 * the received bytes, and flushTls() sends whatever it produced, during the handshake and
 * afterwards. Decrypted bytes go through parser_ into received_, from which next() hands out one
 * message at a time. open() must succeed before send() or next() is of use. The buffers are
 * members shared by these methods without a lock.
 */
#include "cli/TlsConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tidewarden::cli {
namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

TlsConnection::~TlsConnection() { close(); }

// Only the descriptor goes. session_ and received_ stay, so peerFingerprint() still answers and
// next() still hands out messages that were already queued.
void TlsConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// One deadline covers both the connect and the reads of the handshake: with a timeout of 5 s and a
// connect that took 2 s, the handshake's reads have 3 s left.
bool TlsConnection::open(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    close();
    closed_ = false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton() takes dotted numbers only; a host name is refused here, not looked up.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        error_ = host + " is not an IPv4 address";
        return false;
    }
    // Non-blocking, so that connect() returns at once with EINPROGRESS and the wait can be limited
    // by poll().
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        error_ = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto deadline = Clock::now() + timeout;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            error_ = "cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
            return false;
        }
        // The socket turns writable when the connect fails as well as when it succeeds, so
        // SO_ERROR has to tell which. After a plain timeout soError is still 0, which picks the
        // "no answer in time" text.
        pollfd p{fd_, POLLOUT, 0};
        int soError = 0;
        socklen_t length = sizeof soError;
        if (::poll(&p, 1, millisecondsLeft(deadline)) <= 0 ||
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &length) != 0 || soError != 0) {
            error_ = "cannot connect to " + host + ":" + std::to_string(port) + ": " +
                     (soError ? std::strerror(soError) : "no answer in time");
            return false;
        }
    }
    // Blocking from here on; every read waits in poll() with the caller's limit.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);

    context_ = tls::Context::client(&error_);
    if (!context_) return false;
    session_ = std::make_unique<tls::Session>(context_);
    // startHandshake() only puts the first handshake bytes in the session; the computer sees
    // nothing until flushTls() sends them.
    if (!session_->startHandshake() || !flushTls()) {
        error_ = "TLS handshake failed: " + session_->error();
        return false;
    }
    // Each readSome() also sends the session's replies, so this loop drives both directions.
    // Messages that arrive together with the last handshake bytes are queued in received_ for
    // next().
    while (!session_->handshakeComplete()) {
        if (!readSome(std::chrono::milliseconds(millisecondsLeft(deadline)))) {
            if (error_.empty()) error_ = "the TLS handshake did not complete";
            return false;
        }
    }
    return true;
}

std::optional<security::Fingerprint> TlsConnection::peerFingerprint() const {
    return session_ ? session_->peerFingerprint() : std::nullopt;
}

// send() may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL turns a
// broken connection into an error return instead of a SIGPIPE that would end the process.
bool TlsConnection::writeAll(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            error_ = std::string("sending failed: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool TlsConnection::flushTls() {
    out_.clear();
    session_->takeOutgoing(out_);
    return out_.empty() || writeAll(out_);
}

bool TlsConnection::send(const std::vector<std::uint8_t>& frames) {
    if (fd_ < 0 || !session_ || !session_->send(frames.data(), frames.size())) {
        error_ = "the connection cannot send" + (session_ && !session_->error().empty() ? ": " + session_->error() : "");
        return false;
    }
    return flushTls();
}

// True means that bytes arrived and were processed, not that a whole message is ready. A timeout
// leaves closed_ unset, so the caller may try again; an end of the connection or a TLS error sets
// it, and later calls fail at once.
bool TlsConnection::readSome(std::chrono::milliseconds timeout) {
    if (fd_ < 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) {
        error_ = "the computer did not answer in time";
        return false;
    }
    buffer_.resize(65536);
    const auto n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (n <= 0) {
        closed_ = true;
        error_ = "the computer closed the connection";
        return false;
    }
    plain_.clear();
    if (!session_->receive(buffer_.data(), static_cast<std::size_t>(n), plain_)) {
        // A close_notify from the computer is an orderly end, like a TCP close.
        closed_ = true;
        error_ = "TLS: " + session_->error();
        return false;
    }
    // Received bytes can make the session owe an answer, as in the handshake, so that goes out
    // before the messages are looked at.
    if (!flushTls()) return false;
    if (!plain_.empty()) {
        // The parser is emptied before `ok` is checked, so messages completed ahead of a bad frame
        // still reach received_.
        const bool ok = parser_.feed(plain_);
        while (auto message = parser_.next()) received_.push_back(std::move(*message));
        if (!ok) {
            error_ = std::string("bad frame from the computer: ") + protocol::toString(parser_.error());
            return false;
        }
    }
    return true;
}

// A queued message is returned without touching the socket. Otherwise reads repeat against one
// deadline: if 500 ms are allowed and a partial message comes after 200 ms, about 300 ms remain
// for the rest.
std::optional<protocol::Message> TlsConnection::next(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (received_.empty()) {
        const int left = millisecondsLeft(deadline);
        if (!readSome(std::chrono::milliseconds(left))) {
            if (!received_.empty()) break;  // messages that came with the close are still handed out
            return std::nullopt;
        }
    }
    auto message = std::move(received_.front());
    received_.pop_front();
    return message;
}

}  // namespace tidewarden::cli
