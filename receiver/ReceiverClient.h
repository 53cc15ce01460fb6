#pragma once

#include "net/client/TlsClientConnection.h"
#include "net/protocol/ProtocolMessages.h"
#include "security/Bytes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tidewarden::receiver {

// How a receiver's step ended; `tidewarden listen` exits with these.
struct ListenStatus {
    static constexpr int ok = 0;
    static constexpr int failed = 1;
    static constexpr int rejected = 3;  // the computer rejected the pairing or the authentication
    static constexpr int mismatch = 4;  // the certificate or sender id is not the expected one
};

// The end of a step: a status and, unless ok, one sentence for the user (not yet escaped).
struct StepResult {
    int status = ListenStatus::ok;
    std::string sentence;
    bool ok() const { return status == ListenStatus::ok; }
};

// The phone's side of the protocol on one connection, step by step: greet, then pair (token or
// code) or authenticate, then listen. Blocking, on the caller's thread; every wait is bounded.
class ReceiverClient {
public:
    struct Limits {
        std::chrono::milliseconds connect{10000};
        std::chrono::milliseconds reply{10000};      // greeting, pairing and auth answers
        std::chrono::milliseconds approval{130000};  // the computer's user approving a typed code
        std::chrono::milliseconds silence{5000};     // a listening receiver hears something every second
        std::chrono::milliseconds write{5000};       // a computer that takes nothing for this long is dropped
        bool (*stopRequested)() = nullptr;           // ends any wait early once it says yes
    };

    ReceiverClient() : ReceiverClient(Limits{}) {}
    explicit ReceiverClient(Limits limits);

    StepResult connect(const std::string& host, std::uint16_t port);
    // The certificate the computer presented (valid after connect).
    const security::Fingerprint& fingerprint() const { return fingerprint_; }
    // Hello, then the computer's Hello and AuthChallenge.
    StepResult greet(const std::string& name, std::uint32_t capabilities);
    const protocol::Hello& computerHello() const { return computerHello_; }
    const protocol::AuthChallenge& challenge() const { return challenge_; }

    // PairRequest with a QR token (method 1) or a six-digit code (method 2), then PairAccept;
    // `onPending` runs when the computer answers PairPending.
    StepResult pair(std::uint8_t method, const security::DeviceId& deviceId, const std::string& secret,
                    const std::string& name, const std::function<void()>& onPending, protocol::PairAccept* accepted);
    // AuthResponse with authMac over the challenge, then AuthOk.
    StepResult authenticate(const security::DeviceId& deviceId, const security::PairingKey& key);

    bool sendStart(std::uint32_t options);
    bool sendStop();
    bool sendPong(std::uint64_t value);
    bool sendPing(std::uint64_t value);
    // The next message while listening; nullopt when nothing came within the silence limit or the
    // connection ended (error() says which).
    std::optional<protocol::Message> next(std::chrono::milliseconds timeout);
    bool closed() const { return connection_.closed(); }
    // The connection ended by anything but the computer closing it: a bad frame, a computer that
    // stopped reading, a TLS failure. error() says which; nothing more can be sent or received.
    bool broken() const { return connection_.broken(); }
    // How the connection ended (End::none while it is open): a bad frame is the computer breaking
    // the protocol, which trying again would not mend; a stall or a close may pass.
    client::TlsClientConnection::End end() const { return connection_.end(); }
    const std::string& error() const { return connection_.error(); }
    const Limits& limits() const { return limits_; }

private:
    // The next message other than Ping (answered) within `timeout`.
    std::optional<protocol::Message> nextAnswered(std::chrono::milliseconds timeout);
    template <typename Encode>
    bool sendMessage(Encode&& encode) {
        scratch_.clear();
        encode(scratch_);
        return connection_.send(scratch_);
    }
    StepResult lost(const std::string& during) const;

    Limits limits_;
    client::TlsClientConnection connection_;
    security::Fingerprint fingerprint_{};
    protocol::Hello computerHello_;
    protocol::AuthChallenge challenge_;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace tidewarden::receiver
