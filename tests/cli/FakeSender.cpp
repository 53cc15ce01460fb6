/*
 * Plays a sender on a loopback port for one receiver, over real TLS, and follows a script that
 * says what to answer and when to misbehave. The constructor opens the port and starts a thread,
 * which accepts one connection, answers Hello, authentication and Start, then either floods the
 * receiver with pings or reads until it closes. The test watches through counters and flags the
 * thread updates; waitDone waits for its end and the destructor stops and joins it.
 */
#include "tests/cli/FakeSender.h"

#include "net/protocol/ProtocolMessages.h"
#include "net/protocol/ProtocolParser.h"
#include "security/Crypto.h"
#include "security/TlsSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace tidewarden::test {
namespace {

using namespace std::chrono_literals;

// Writes everything, retrying after each send timeout of the socket; false once the receiver is
// gone, or when a write is still waiting as the fake is told to stop.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes, const std::atomic<bool>& stopping) {
    // A send may take only part of the bytes, so the loop goes on from where the last one ended.
    // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that would
    // end the test program.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (stopping.load()) return false;
        } else {
            return false;
        }
    }
    return true;
}

// One connection's TLS and framing, on blocking reads bounded by poll().
struct Connection {
    int fd;
    // Refers to the owner's flag, so setting it there ends waiting reads and writes here.
    const std::atomic<bool>& stopping;
    security::TlsSession session;
    protocol::StreamParser parser;
    // plain holds only what the latest read decrypted; out is reused for the encrypted bytes to be
    // written.
    std::vector<std::uint8_t> plain, out;
    std::size_t received = 0;

    // The TLS session only queues its encrypted output, so it has to be taken out and written to
    // the socket after each step that may produce some.
    bool flush() {
        out.clear();
        session.takeOutgoing(out);
        return out.empty() || writeAll(fd, out, stopping);
    }
    bool send(const std::vector<std::uint8_t>& frames) { return session.send(frames.data(), frames.size()) && flush(); }

    // Reads once (up to 100 ms); false when the connection is over.
    bool pump() {
        pollfd p{fd, POLLIN, 0};
        // A quiet 100 ms is not an end: the result stays true unless the fake is being stopped, so
        // callers can simply loop.
        if (::poll(&p, 1, 100) <= 0) return !stopping.load();
        std::uint8_t buffer[65536];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        plain.clear();
        // Receiving can itself produce output, such as handshake records, and the receiver would
        // wait forever if they were not flushed.
        if (!session.receive(buffer, static_cast<std::size_t>(n), plain) || !flush()) return false;
        received += plain.size();
        parser.feed(plain);
        return true;
    }
    // The next message within a few seconds.
    std::optional<protocol::Message> next() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            // The parser is asked before the socket is read, because one read can bring several
            // messages.
            if (auto m = parser.next()) return m;
            if (std::chrono::steady_clock::now() > deadline || !pump()) return std::nullopt;
        }
    }
};

}  // namespace

FakeSender::FakeSender(Script script) : script_(std::move(script)) {
    if (auto identity = security::Identity::generate()) identity_ = *identity;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set on the listening socket before listen(), so that the accepted connection starts with
    // this buffer size.
    if (script_.receiveBufferBytes > 0)
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &script_.receiveBufferBytes, sizeof script_.receiveBufferBytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so the system picks a free one and getsockname() tells which.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        listener_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses the listener and identity set up above.
    thread_ = std::thread([this] { serve(); });
}

// The flag is set before the join, since serve() looks at it between waits of at most about 100
// ms. The listener is closed only after the join, as the thread may still be polling it.
FakeSender::~FakeSender() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

// Describes this fake as an already paired computer, so a receiver can connect without pairing
// first; the fingerprint is that of the identity serve() uses for TLS.
receiver::PairedComputer FakeSender::asPaired(const security::PairingKey& key) const {
    receiver::PairedComputer c;
    c.senderId = identity_.senderId;
    c.fingerprint = identity_.fingerprint;
    c.key = key;
    c.host = "127.0.0.1";
    c.port = port_;
    c.name = "Fake Desk";
    return c;
}

// Looks at the flag every 10 ms. False means only that the time ran out; the thread keeps running.
bool FakeSender::waitDone(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done_.load()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void FakeSender::serve() {
    int fd = -1;
    while (fd < 0 && !stopping_.load()) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) {
        // Set on this path too, so done means the thread has finished, even if no receiver came.
        done_ = true;
        return;
    }
    // Writes give up after a while, so a receiver that stops reading never holds this thread.
    const timeval sendTimeout{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

    auto context = security::TlsContext::server(identity_);
    Connection c{fd, stopping_, security::TlsSession(context), {}, {}, {}, 0};
    // Each pump feeds received bytes to the session and sends its replies, which is all the
    // handshake needs.
    while (!c.session.handshakeComplete() && c.pump()) {}

    std::vector<std::uint8_t> frames;
    const auto answer = [&](auto&& encode) {
        frames.clear();
        encode(frames);
        return c.send(frames);
    };
    bool open = c.session.handshakeComplete();
    while (open) {
        const auto m = c.next();
        // Updated before the check below, so the count includes what arrived ahead of a timeout or
        // a close.
        plaintextReceived_ = c.received;
        if (!m) break;
        if (m->type == protocol::MessageType::Hello) {
            protocol::AuthChallenge challenge;
            security::randomBytes(challenge.nonce.data(), challenge.nonce.size());
            challenge.senderId = identity_.senderId;
            open = answer([&](auto& out) {
                protocol::encodeHello(out, {protocol::Role::computer, 1, "Fake Desk"});
                protocol::encodeAuthChallenge(out, challenge);
            });
        } else if (m->type == protocol::MessageType::AuthResponse) {
            // The response itself is not examined: a scripted answer goes out if there is one,
            // otherwise AuthOk. After a scripted answer no further messages are handled.
            if (!script_.answerToAuth.empty()) {
                c.send(script_.answerToAuth);
                break;
            }
            open = answer([](auto& out) { protocol::encodeAuthOk(out); });
        } else if (m->type == protocol::MessageType::Start) {
            sawStart_ = true;
            if (!script_.afterStart.empty()) open = c.send(script_.afterStart);
            // Leaving the loop here is what stops the reading, which the flood below depends on.
            if (script_.floodPings) break;
        }
    }
    if (open && script_.floodPings) {
        // Never reads again: the receiver's Pongs pile up until it gives up and closes.
        std::vector<std::uint8_t> pings;
        // The batch of 400 is encoded once and sent again and again. pingsSent_ grows only after a
        // whole batch is written, so a batch cut short is not counted.
        for (std::uint64_t i = 0; i < 400; ++i) protocol::encodePing(pings, i);
        while (!stopping_.load() && c.send(pings)) pingsSent_ += 400;
    } else {
        while (c.pump()) {}  // until the receiver closes
    }
    // The final count is stored before done_ is set, so a test that has seen waitDone succeed
    // reads the complete number.
    plaintextReceived_ = c.received;
    ::close(fd);
    done_ = true;
}

}  // namespace tidewarden::test
