#pragma once

// A misbehaving computer for the receiver's tests: a TLS 1.3 server on 127.0.0.1 with an identity
// of its own, on the core library's TLS session and protocol encoders. It serves one connection
// on a thread of its own: greets, accepts any authentication, and after the receiver's Start does
// what the test asked for.

#include "receiver/ReceiverStore.h"
#include "security/Identity.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace tidewarden::test {

class FakeSender {
public:
    struct Script {
        // Plaintext written once the receiver has sent Start (frames, or bytes that are none).
        std::vector<std::uint8_t> afterStart;
        // After Start: never read again and send Pings as fast as the connection takes them.
        bool floodPings = false;
        // SO_RCVBUF of the accepted connection when above 0 (a small one fills sooner).
        int receiveBufferBytes = 0;
        // When not empty: the answer to AuthResponse instead of AuthOk (then the connection ends).
        std::vector<std::uint8_t> answerToAuth;
    };

    explicit FakeSender(Script script);
    ~FakeSender();
    FakeSender(const FakeSender&) = delete;
    FakeSender& operator=(const FakeSender&) = delete;

    bool ready() const { return listener_ >= 0 && identity_.senderId != security::SenderId{}; }
    std::uint16_t port() const { return port_; }
    const security::Identity& identity() const { return identity_; }
    // The entry a receiver's store holds for this computer once paired with `key`.
    receiver::PairedComputer asPaired(const security::PairingKey& key) const;

    // Waits (at most `timeout`) for the connection to end; true when it did.
    bool waitDone(std::chrono::milliseconds timeout);
    // Application bytes the receiver sent, in all.
    std::size_t plaintextReceived() const { return plaintextReceived_.load(); }
    bool sawStart() const { return sawStart_.load(); }
    // Pings written while flooding.
    std::uint64_t pingsSent() const { return pingsSent_.load(); }

private:
    void serve();

    Script script_;
    security::Identity identity_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false}, done_{false}, sawStart_{false};
    std::atomic<std::size_t> plaintextReceived_{0};
    std::atomic<std::uint64_t> pingsSent_{0};
    std::thread thread_;
};

}  // namespace tidewarden::test
