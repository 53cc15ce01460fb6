// The tick and the audio stream: source rate and layout changes, ring → resampler → packets of
// framesPerPacket frames, one encoding per variant in use, Status flags, epochs, Start and Stop.
// Everything here runs on the server's queue. The buffers were sized by the constructor (and the
// encoded packets once, on the first Start), so a steady tick allocates nothing of its own.

#include "audio/Peak.h"
#include "base/PrintableText.h"
#include "net/protocol/FoldDown.h"
#include "net/protocol/ProtocolAudio.h"
#include "net/protocol/ProtocolMessages.h"
#include "net/server/StreamServerImpl.h"

#include <algorithm>
#include <cmath>

namespace tidewarden {

namespace {

using protocol::ChannelLayout;
using protocol::SampleFormat;

constexpr std::size_t readChunk = 1024;   // frames per ring read: readBuffer never grows
constexpr float soundThreshold = 1e-5f;   // a packet whose peak is above this is not silence
constexpr double silentAfterMs = 1000.0;

constexpr int variantFloat = 0;
constexpr int variantInt24 = 1;
constexpr int variantStereo = 2;

}  // namespace

void StreamServer::Impl::tick() {
    const auto t = now();
    applySourceChanges();

    const bool listening = anyListening();
    // Nobody listens: discard what arrives, so a phone that starts never hears old audio.
    if (listening) streamAvailable(t);
    else ring.drain();

    if (pairingOpen && pairingExpiry < t) closePairingOnQueue();
    tickPeers(t);

    // Idle ticks are far apart: each one publishes.
    if (++ticks % 50 == 0 || !listening) publishStats();

    std::uint64_t maxFrames = 0;
    for (const auto& entry : peers)
        if (entry.second->listening && entry.second->framesInFlight > maxFrames) maxFrames = entry.second->framesInFlight;
    const auto dropped = ring.droppedFrames.load(std::memory_order_relaxed);
    std::lock_guard lock(statsMutex);
    statsSnapshot.maxQueuedMs = static_cast<double>(maxFrames) * 1000.0 / config.streamRate;
    statsSnapshot.framesDropped = dropped;
}

bool StreamServer::Impl::anyListening() const {
    for (const auto& entry : peers)
        if (entry.second->listening) return true;
    return false;
}

std::chrono::nanoseconds StreamServer::Impl::untilNextTick(TimePoint t) const {
    TimePoint next = t + kIdleTickLimit;
    if (pairingOpen) next = std::min(next, pairingExpiry);
    next = std::min(next, nextPeerDeadline(next));
    // A timeout fires once its time has passed: wake just after it, never before.
    next += std::chrono::milliseconds(1);
    return std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(next - t));
}

std::chrono::nanoseconds StreamServer::Impl::untilNextPacket(Clock::time_point realNow) {
    // An offline render writes as fast as the host can: no timeline to follow, and waking on
    // every block of it would only cost. A look every 5 ms takes what has come.
    if (hostOffline.load()) return server::WriteClock::kStalledPoll;
    const std::uint64_t written = ring.writeIndex.load(std::memory_order_acquire);
    // Output frames the next packet still lacks, as source frames beyond what the tick consumed.
    const std::size_t channels = std::max<std::size_t>(sourceChannels, 1);
    const std::size_t have = resampled.size() / channels - resampledRead;
    const std::size_t lacking = have < config.framesPerPacket ? config.framesPerPacket - have : 0;
    const auto sourceFrames =
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(lacking) * sourceRate / config.streamRate));
    const std::uint64_t target = ring.readIndex.load(std::memory_order_relaxed) + sourceFrames;
    return writeClock.untilWritten(realNow, written, target, sourceRate);
}

void StreamServer::Impl::applySourceChanges() {
    // The producer announces its format (channels, layout and rate) through the ring's
    // generation counter; whatever changed of it is one resampler, one StreamFormat and one epoch.
    const auto generation = ring.formatGeneration.load(std::memory_order_acquire);
    if (generation == formatGeneration) return;
    formatGeneration = generation;

    const double rate = ring.sampleRate.load(std::memory_order_relaxed);
    const bool rateChanged = rate != sourceRate && rate > 0.0;
    const std::size_t channels =
        std::clamp<std::size_t>(ring.channels.load(std::memory_order_relaxed), 1, AudioRing::kSlotFloats);
    auto layout = static_cast<ChannelLayout>(ring.layout.load(std::memory_order_relaxed));
    if (protocol::channelCount(layout) != channels) {
        layout = channels == 1 ? ChannelLayout::Mono : channels == 2 ? ChannelLayout::Stereo : ChannelLayout::Unknown;
    }
    const bool layoutChanged = channels != sourceChannels || layout != sourceLayout;
    if (!rateChanged && !layoutChanged) return;

    if (rateChanged) sourceRate = rate;
    if (layoutChanged) {
        sourceChannels = channels;
        sourceLayout = layout;
        server::buildFoldDown(sourceLayout, downmix);
    }
    buildResampler();

    if (rateChanged) {
        log("source rate " + std::to_string(static_cast<std::uint64_t>(sourceRate)) + " Hz" +
            (resampler->passthrough ? std::string(" (no conversion)")
                                    : " → " + std::to_string(config.streamRate) + " Hz"));
    }
    {
        std::lock_guard lock(statsMutex);
        statsSnapshot.sourceRate = sourceRate;
        if (layoutChanged) {
            statsSnapshot.layoutName = protocol::layoutName(sourceLayout);
            statsSnapshot.channels = static_cast<std::uint32_t>(sourceChannels);
            statsSnapshot.layout = sourceLayout;
        }
    }
    if (layoutChanged)
        log(std::string("channel layout ") + protocol::layoutName(sourceLayout) + " (" + std::to_string(sourceChannels) + " ch)");
    beginEpoch();
}

void StreamServer::Impl::buildResampler() {
    resampler = std::make_unique<MultichannelResampler>(sourceRate, config.streamRate, static_cast<int>(sourceChannels));
}

void StreamServer::Impl::streamAvailable(TimePoint t) {
    const bool overflow = ring.takeOverflow();
    const std::size_t frames = config.framesPerPacket;
    const std::size_t channels = sourceChannels;
    packetsCut = 0;
    packetsMissed = 0;
    // The frames the producer dropped never reach the ring, so a tick that sees the overflow may
    // cut no packet at all: every listener is marked here, not only those a packet reaches.
    if (overflow)
        for (auto& entry : peers)
            if (entry.second->listening) entry.second->dropped = true;

    // Packets are cut after every chunk rather than after the whole read: the same packets in the
    // same order, but `resampled` never holds more than one chunk's output plus a partial packet,
    // so it stays within the capacity reserved at construction however far the ring has filled.
    for (;;) {
        const std::size_t n = ring.read(readBuffer.data(), readChunk, channels);
        if (n == 0) break;
        resampler->process(readBuffer.data(), n, resampled);
        while (resampled.size() >= (resampledRead + frames) * channels) sendPacket(t);
        resampled.erase(resampled.begin(),
                        resampled.begin() + static_cast<std::ptrdiff_t>(resampledRead * channels));
        resampledRead = 0;
    }

    // Status: a drop is reported once; silence and an offline host when they begin and end.
    const bool silent = millisBetween(lastSoundAt, t) > silentAfterMs;
    const bool offline = hostOffline.load();
    for (auto& [id, peerPtr] : peers) {
        Peer& peer = *peerPtr;
        if (!peer.listening) continue;
        const std::uint32_t flags = (silent ? protocol::StatusFlag::silent : 0u) |
                                    (offline ? protocol::StatusFlag::hostOffline : 0u) |
                                    (peer.dropped ? protocol::StatusFlag::dropped : 0u);
        bool statusQueued = false;
        if (flags != peer.lastStatus) {
            scratch.clear();
            protocol::encodeStatus(scratch, epoch, {flags});
            statusQueued = peer.session->send(scratch.data(), scratch.size());
            peer.lastStatus = flags & ~protocol::StatusFlag::dropped;
            peer.dropped = false;
        }
        // One write per phone per tick: its packets and its Status, as one piece.
        if (peer.framesUnflushed > 0 || statusQueued) {
            flushTls(peer, peer.framesUnflushed);
            peer.framesUnflushed = 0;
        }
    }

    if (packetsCut > 0 || packetsMissed > 0) {
        std::lock_guard lock(statsMutex);
        statsSnapshot.packetsSent += packetsCut;
        statsSnapshot.packetsSkipped += packetsMissed;
    }
}

void StreamServer::Impl::sendPacket(TimePoint t) {
    const std::size_t frames = config.framesPerPacket;
    const std::size_t channels = sourceChannels;
    const float* first = resampled.data() + resampledRead * channels;
    std::copy(first, first + frames * channels, packet.begin());
    resampledRead += frames;
    if (peakAbs(packet.data(), frames * channels) > soundThreshold) lastSoundAt = t;

    protocol::AudioHeader header;
    header.sequence = packetSeq++;
    header.position = framePosition;
    header.frames = static_cast<std::uint16_t>(frames);
    framePosition += frames;
    bool made[3] = {false, false, false};

    for (auto& [id, peerPtr] : peers) {
        Peer& peer = *peerPtr;
        if (!peer.listening) continue;
        if (static_cast<double>(peer.framesInFlight + peer.framesUnflushed) * 1000.0 / config.streamRate > config.maxQueuedMs) {
            peer.dropped = true;
            ++packetsMissed;
            continue;
        }
        const int variant = variantFor(peer);
        std::vector<std::uint8_t>& bytes =
            variant == variantInt24 ? int24Bytes : variant == variantStereo ? stereoBytes : floatBytes;
        if (!made[variant]) {
            made[variant] = true;
            bytes.clear();
            const auto ch = static_cast<std::uint8_t>(channels);
            if (variant == variantFloat) {
                protocol::encodeAudio(bytes, epoch, header, ch, packet.data());
            } else if (variant == variantInt24) {
                protocol::encodeAudioInt24(bytes, epoch, header, ch, packet.data());
            } else {
                server::foldDown(downmix, packet.data(), channels, frames, stereoPacket.data());
                protocol::encodeAudio(bytes, epoch, header, 2, stereoPacket.data());
            }
        }
        // A failed send means the session has failed; the receive side or a timeout closes it.
        // The records wait in the session for the end of the tick (streamAvailable flushes).
        if (peer.session->send(bytes.data(), bytes.size())) peer.framesUnflushed += frames;
    }
    ++packetsCut;
}

int StreamServer::Impl::variantFor(const Peer& peer) const {
    if (sourceChannels <= 2) return variantFloat;
    if (!(peer.capabilities & protocol::Capability::multichannel) || (peer.startOptions & protocol::StartOption::stereo))
        return variantStereo;
    if ((peer.capabilities & protocol::Capability::int24) && (peer.startOptions & protocol::StartOption::int24))
        return variantInt24;
    return variantFloat;
}

void StreamServer::Impl::sendStreamFormat(Peer& peer) {
    protocol::StreamFormat format;
    format.sampleRate = config.streamRate;
    format.framesPerPacket = config.framesPerPacket;
    const int variant = variantFor(peer);
    if (variant == variantStereo) {
        format.channels = 2;
        format.layout = ChannelLayout::Stereo;
    } else {
        format.channels = static_cast<std::uint8_t>(sourceChannels);
        format.layout = sourceLayout;
    }
    format.format = variant == variantInt24 ? SampleFormat::Int24 : SampleFormat::Float32;
    sendMessage(peer, [&](auto& out) { protocol::encodeStreamFormat(out, epoch, format); });
}

void StreamServer::Impl::beginEpoch() {
    ++epoch;
    packetSeq = 0;
    framePosition = 0;
    resetStream();
    for (auto& entry : peers)
        if (entry.second->listening) sendStreamFormat(*entry.second);
    {
        std::lock_guard lock(statsMutex);
        statsSnapshot.epoch = epoch;
    }
    log("stream epoch " + std::to_string(epoch));
}

void StreamServer::Impl::resetStream() {
    ring.drain();
    writeClock.reset();
    resampler->reset();
    resampled.clear();
    resampledRead = 0;
    lastSoundAt = now();
    // The encoded packets get their full size once, off the steady path (a packet of 12 float
    // channels is the largest any variant needs).
    const std::size_t largest = protocol::headerSize + protocol::audioHeaderSize +
                                std::size_t{config.framesPerPacket} * AudioRing::kSlotFloats * sizeof(float);
    for (auto* bytes : {&floatBytes, &int24Bytes, &stereoBytes}) bytes->reserve(largest);
}

void StreamServer::Impl::onReady(Peer& peer, const protocol::Message& message) {
    if (message.type == protocol::MessageType::Stop) {
        if (peer.listening) log(quotedName(peer.name) + " stopped listening");
        peer.listening = false;
        publishStats();
        return;
    }
    if (message.type != protocol::MessageType::Start || peer.listening) return;

    if (!anyListening()) {
        // The first listener: idle ticks may not have seen the latest rate or layout yet, and it
        // starts from fresh audio, with the tick on its packet schedule from now on.
        applySourceChanges();
        resetStream();
        net().wakeTick();
    }
    if (const auto start = protocol::decodeStart(message.payload)) peer.startOptions = start->options;
    peer.listening = true;
    peer.dropped = false;
    peer.lastStatus = 0;
    sendStreamFormat(peer);
    log(quotedName(peer.name) + " is listening");
    publishStats();
}

}  // namespace tidewarden
