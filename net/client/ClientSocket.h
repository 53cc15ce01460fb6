#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tidewarden::client {

// The TCP socket under a phone-side connection: IPv4, TCP_NODELAY, and non-blocking from start
// to end, so every wait (connect, read, write) ends at the caller's limit. Used from one thread.
class ClientSocket {
public:
    ClientSocket() = default;
    // `stopRequested` (may be null) is asked at least every 100 ms while a wait lasts: once it
    // says yes, the wait ends early (connect fails, receive reports timedOut, sendAll fails), so a
    // person's Ctrl-C never waits for a handshake or an approval limit.
    explicit ClientSocket(bool (*stopRequested)()) : stopRequested_(stopRequested) {}
    ~ClientSocket();
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    // `receiveBufferBytes` > 0 sets SO_RCVBUF before connecting. False with a sentence in *error.
    bool connect(const std::string& ipv4, std::uint16_t port, std::chrono::milliseconds timeout, int receiveBufferBytes,
                 std::string* error);
    bool isOpen() const { return fd_ >= 0; }
    void close();

    enum class Read { data, timedOut, ended, failed };
    // Waits up to `timeout` for bytes; `into` is resized to what arrived. `ended`: the other side
    // closed (end of stream or reset).
    Read receive(std::vector<std::uint8_t>& into, std::chrono::milliseconds timeout, std::string* error);

    enum class Write { done, stalled, failed };
    // Writes every byte, waiting for room at most until `limit` has passed since the call began:
    // `stalled` when the other side has not taken them by then.
    Write sendAll(const std::uint8_t* data, std::size_t size, std::chrono::milliseconds limit, std::string* error);
    // One attempt to write one byte: false once the connection refuses it.
    bool sendByte(std::uint8_t byte);

private:
    // poll() for `events` until the deadline, restarted after signals; -1 with errno ECANCELED
    // once a stop was requested.
    int waitFor(short events, std::chrono::steady_clock::time_point deadline) const;

    int fd_ = -1;
    bool (*stopRequested_)() = nullptr;
};

}  // namespace tidewarden::client
