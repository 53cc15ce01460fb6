#pragma once

// What the parts behind the peers (the pairing flow, the streaming engine) may do with the
// connections: look at one, send to one, settle a pair request, publish. Peers implements it.
// Queue only.

#include "net/protocol/ProtocolMessages.h"
#include "net/server/Peer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tidewarden::server {

// The pairing flow's answer to one pair request (or the user's answer to a waiting phone).
struct PairVerdict {
    enum class Kind {
        reject,  // PairReject with `reason` and `text`, then the connection closes
        wait,    // the phone waits for the user's approval (PairPending)
        paired,  // PairAccept with `key`; the phone is authenticated from now on
    };
    Kind kind = Kind::reject;
    protocol::PairRejectReason reason{};
    std::string text;
    // A secret matched: the phone takes the identity it asked with (always for wait and paired).
    bool identified = false;
    protocol::DeviceId deviceId{};
    std::string name;
    protocol::PairingKey key{};  // paired
};

class PeerLink {
public:
    virtual const Peer* find(std::uint64_t id) const = 0;
    // Plaintext (one or more messages) to the peer, as one write.
    virtual void send(std::uint64_t id, const std::vector<std::uint8_t>& bytes) = 0;
    // What the peer's session holds for the network, as one write carrying `frames` audio frames.
    virtual void flush(std::uint64_t id, std::size_t frames) = 0;
    // Carries out the pairing flow's verdict on the connection `id` (nothing when it is gone).
    virtual void settle(std::uint64_t id, const PairVerdict& verdict) = 0;
    // The connections' part of the statistics (listeners, names, round trip, state).
    virtual void publishStats() = 0;

protected:
    ~PeerLink() = default;
};

}  // namespace tidewarden::server
