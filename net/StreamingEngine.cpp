// The 5 ms tick and the messages of authenticated phones. Runs on the server's queue.
//
// The packet engine (ring → resampler → Audio packets, stream formats, Status flags, epochs)
// joins here; until then the tick discards what the audio thread writes, so that a phone that
// starts listening never receives stale audio, and Start/Stop only switch a phone's listening flag.

#include "net/ProtocolMessages.h"
#include "net/StreamServerImpl.h"

namespace tidewarden {

void StreamServer::Impl::tick() {
    const auto t = now();

    ring.drain();

    if (pairingOpen && pairingExpiry < t) closePairingOnQueue();
    tickPeers(t);

    if (++ticks % 50 == 0) publishStats();

    std::uint64_t maxFrames = 0;
    for (const auto& entry : peers)
        if (entry.second->listening && entry.second->framesInFlight > maxFrames) maxFrames = entry.second->framesInFlight;
    const auto dropped = ring.droppedFrames.load(std::memory_order_relaxed);
    std::lock_guard lock(statsMutex);
    statsSnapshot.maxQueuedMs = static_cast<double>(maxFrames) * 1000.0 / config.streamRate;
    statsSnapshot.framesDropped = dropped;
}

void StreamServer::Impl::onReady(Peer& peer, const protocol::Message& message) {
    if (message.type == protocol::MessageType::Stop) {
        if (peer.listening) log("\"" + peer.name + "\" stopped listening");
        peer.listening = false;
        publishStats();
        return;
    }
    if (message.type == protocol::MessageType::Start && !peer.listening) {
        if (const auto start = protocol::decodeStart(message.payload)) peer.startOptions = start->options;
        peer.listening = true;
        peer.dropped = false;
        peer.lastStatus = 0;
        log("\"" + peer.name + "\" is listening");
        publishStats();
    }
}

}  // namespace tidewarden
