/*
 * Gives a phone-side connection a non-blocking TCP socket whose waits all go through waitFor(),
 * where the deadline and the stop request are checked. connect() must succeed first; receive() and
 * sendAll() then try the socket and come back to waitFor() when it is not ready. Each call fixes
 * its deadline once, so retries after signals or partial transfers do not extend it.
 */
#include "net/client/ClientSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tidewarden::client {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so that poll() does not return before the deadline: 0.4 ms left gives 1, where
// rounding down would give 0 and report a timeout early.
int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

int ClientSocket::waitFor(short events, Clock::time_point deadline) const {
    // A stop is looked for between slices: the signal that asks for it may land on another thread.
    constexpr int kSliceMs = 100;
    for (;;) {
        // Asked before each poll(), so a stop wins even when the socket is already ready.
        // ECANCELED lets callers tell it from a real poll() failure.
        if (stopRequested_ && stopRequested_()) {
            errno = ECANCELED;
            return -1;
        }
        const int left = millisecondsLeft(deadline);
        const int wait = stopRequested_ && left > kSliceMs ? kSliceMs : left;
        pollfd p{fd_, events, 0};
        const int ready = ::poll(&p, 1, wait);
        // A slice that runs out is not a timeout; only a wait over all the time left is. With 250
        // ms to go the waits are about 100, 100 and 50 ms, and just the last returns 0. With the
        // deadline already past, poll() still looks once without waiting.
        if (ready > 0 || (ready == 0 && wait == left)) return ready;
        if (ready < 0 && errno != EINTR) return ready;
    }
}

ClientSocket::~ClientSocket() { close(); }

void ClientSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// After any failure the socket is closed again, so isOpen() is true only after success. `error`
// must not be null.
bool ClientSocket::connect(const std::string& ipv4, std::uint16_t port, std::chrono::milliseconds timeout,
                           int receiveBufferBytes, std::string* error) {
    close();
    const auto deadline = Clock::now() + timeout;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) {
        *error = ipv4 + " is not an IPv4 address";
        return false;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        *error = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before connecting because TCP settles its window scaling in the opening handshake; a
    // larger buffer set later could not be fully used.
    if (receiveBufferBytes > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    const std::string where = ipv4 + ":" + std::to_string(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            *error = "cannot connect to " + where + ": " + std::strerror(errno);
            close();
            return false;
        }
        int soError = 0;
        socklen_t length = sizeof soError;
        const int ready = waitFor(POLLOUT, deadline);
        // errno is read right after waitFor(), before other calls can overwrite it.
        const bool stopped = ready < 0 && errno == ECANCELED;
        // Writable only means that the attempt is over; SO_ERROR says whether it succeeded.
        if (ready <= 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &length) != 0 || soError != 0) {
            *error = "cannot connect to " + where + ": " +
                     (stopped   ? "stopped"
                      : soError ? std::strerror(soError)
                                : "no answer in time");
            close();
            return false;
        }
    }
    return true;
}

// `into` holds bytes only when the result is data; in every other case it is left empty. One call
// returns what a single recv() gives, up to 64 KiB, which need not match what the other side sent
// in one write.
ClientSocket::Read ClientSocket::receive(std::vector<std::uint8_t>& into, std::chrono::milliseconds timeout,
                                         std::string* error) {
    into.clear();
    if (fd_ < 0) return Read::ended;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const int ready = waitFor(POLLIN, deadline);
        if (ready < 0 && errno == ECANCELED) return Read::timedOut;  // the caller asks why
        if (ready < 0) {
            *error = std::string("waiting for data failed: ") + std::strerror(errno);
            return Read::failed;
        }
        if (ready == 0) return Read::timedOut;
        into.resize(65536);
        const auto n = ::recv(fd_, into.data(), into.size(), 0);
        if (n > 0) {
            into.resize(static_cast<std::size_t>(n));
            return Read::data;
        }
        into.clear();
        if (n == 0 || errno == ECONNRESET || errno == EPIPE) return Read::ended;
        // poll() can report a socket readable and recv() still find nothing, so this goes back to
        // waiting under the same deadline.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        *error = std::string("receiving failed: ") + std::strerror(errno);
        return Read::failed;
    }
}

// Tries to send before waiting, so a limit of 0 still writes what fits. After stalled or failed,
// part of the data may already be on its way and the count is not reported, so the caller cannot
// resend it on this connection.
ClientSocket::Write ClientSocket::sendAll(const std::uint8_t* data, std::size_t size, std::chrono::milliseconds limit,
                                          std::string* error) {
    if (fd_ < 0) {
        *error = "the connection is closed";
        return Write::failed;
    }
    const auto deadline = Clock::now() + limit;
    std::size_t done = 0;
    while (done < size) {
        const auto n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The other side's window and our send buffer are full: wait for room, not forever.
            const int ready = waitFor(POLLOUT, deadline);
            if (ready == 0) return Write::stalled;
            // A stop request or a poll() error falls through to the failure below, with errno
            // still set by waitFor().
            if (ready > 0) continue;
        }
        *error = std::string("sending failed: ") + std::strerror(errno);
        return Write::failed;
    }
    return Write::done;
}

// True does not promise that the byte was sent: with a full buffer it is dropped and the
// connection still counts as alive.
bool ClientSocket::sendByte(std::uint8_t byte) {
    if (fd_ < 0) return false;
    // A full buffer is no refusal: only an error from the connection is.
    return ::send(fd_, &byte, 1, MSG_NOSIGNAL) >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace tidewarden::client
