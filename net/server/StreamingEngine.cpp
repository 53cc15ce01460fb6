// The tick and the audio stream: source rate and layout changes, ring → resampler → packets of
// framesPerPacket frames, one encoding per variant in use, Status flags, epochs, Start and Stop.
// Everything here runs on the server's queue. The buffers were sized by the constructor (and the
// encoded packets once, on the first Start), so a steady tick allocates nothing of its own.

#include "net/server/StreamingEngine.h"

#include "audio/AudioRing.h"
#include "audio/Peak.h"
#include "audio/StreamRate.h"
#include "base/PrintableText.h"
#include "net/protocol/FoldDown.h"
#include "net/protocol/ProtocolAudio.h"
#include "net/protocol/ProtocolMessages.h"
#include "net/server/ServerLog.h"
#include "net/server/ServerTransport.h"
#include "net/server/StatsBoard.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tidewarden::server {

namespace {

using protocol::ChannelLayout;
using protocol::SampleFormat;

constexpr std::size_t readChunk = 1024;  // frames per ring read: readBuffer never grows
constexpr float soundThreshold = 1e-5f;  // a packet whose peak is above this is not silence
constexpr double silentAfterMs = 1000.0;

constexpr int variantFloat = 0;
constexpr int variantInt24 = 1;
constexpr int variantStereo = 2;

}  // namespace

StreamingEngine::StreamingEngine(audio::AudioRing& ring, const ServerConfig& config, PeerLink& peers, StatsBoard& board,
                                 const ServerLog& log)
    : ring_(ring), config_(config), peers_(peers), board_(board), log_(log) {
    const std::size_t frames = config_.framesPerPacket;
    packet_.resize(frames * audio::AudioRing::kSlotFloats);
    stereoPacket_.resize(frames * 2);
    scratch_.reserve(packet_.size() * sizeof(float) + 36);
    readBuffer_.resize(readChunk * audio::AudioRing::kSlotFloats);
    resampled_.reserve(static_cast<std::size_t>(config_.streamRate) * audio::AudioRing::kSlotFloats);
    // The rate the ring has when the server starts is where it starts; later changes come
    // through the ring's format (applySourceChanges).
    sourceRate_ = ring_.sampleRate.load(std::memory_order_relaxed);
    if (!(sourceRate_ > 0.0)) sourceRate_ = audio::kStreamRate;
    board_.change([&](ServerStats& s) { s.sourceRate = sourceRate_; });
    buildResampler();
}

void StreamingEngine::log(const std::string& line) const { log_.write(line); }

void StreamingEngine::attach(Transport& transport) {
    net_ = &transport;
    phase_ = transport.packetPhase();
}

bool StreamingEngine::tick(TimePoint t) {
    applySourceChanges();
    const bool listening = anyListening();
    // Nobody listens: discard what arrives, so a phone that starts never hears old audio.
    if (!listening) ring_.drain();
    else if (settlePhase(Clock::now())) streamAvailable(t);
    return listening;
}

std::uint64_t StreamingEngine::sourcePeriod() const {
    const double period = static_cast<double>(config_.framesPerPacket) * sourceRate_ / config_.streamRate;
    const double whole = std::round(period);
    return whole >= 1.0 && std::abs(period - whole) < 1e-9 ? static_cast<std::uint64_t>(whole) : 0;
}

bool StreamingEngine::settlePhase(Clock::time_point realNow) {
    if (!settling_) return true;
    const auto stamp = ring_.lastStamp();
    const std::uint64_t period = sourcePeriod();
    const auto mark = phase_->current(realNow);
    const bool follow = stamp && period > 0 && mark && mark->fits(sourceRate_, period);
    // Blocks as this stream's write clock or the mark's owner estimates them: a wake that saw two
    // blocks at once makes an estimate a multiple of the true size, and the finer of the two is
    // still a whole number of blocks.
    const std::uint64_t block = std::gcd(writeClock_.blockFrames(), follow ? mark->block : 0);
    // Both producers publish the same blocks in the same cycles, so our count and the mark's
    // differ by a constant: the two stamps' difference, less the frames published between them
    // (whole blocks, counted from the time between the stamps). A cycle published late shows as
    // a time between that is no whole number of blocks; the next look has other stamps.
    const double blocksBetween =
        follow && block > 0 ? static_cast<double>(stamp->ns - mark->ns) * sourceRate_ / 1e9 / static_cast<double>(block)
                            : 0.0;
    const bool clear = follow && block > 0 && std::abs(blocksBetween - std::round(blocksBetween)) < 0.2;
    // Waits only for what it needs, and never for long: a producer that writes nothing yet
    // starts the stream on its own phase.
    if ((!stamp || (follow && !clear)) && realNow < settleBy_) return false;  // the ring keeps what comes
    settling_ = false;
    const std::uint64_t start = ring_.readIndex.load(std::memory_order_relaxed);
    if (clear) {
        const auto blocks = static_cast<std::int64_t>(std::llround(blocksBetween));
        const auto offset = static_cast<std::int64_t>(stamp->count) - static_cast<std::int64_t>(mark->count) -
                            blocks * static_cast<std::int64_t>(block);
        const auto p = static_cast<std::int64_t>(period);
        const std::int64_t ours = ((static_cast<std::int64_t>(mark->residue) + offset) % p + p) % p;
        skip_ = static_cast<std::uint64_t>((ours - static_cast<std::int64_t>(start % period) + p) % p);
    }
    phaseStart_ = start + skip_;
    // At once, so that a stream starting right after this one finds the phase (its own, when it
    // is the first).
    offerPhase(realNow);
    return true;
}

void StreamingEngine::offerPhase(Clock::time_point realNow) {
    if (!phase_ || settling_) return;
    const std::uint64_t period = sourcePeriod();
    const auto stamp = ring_.lastStamp();
    if (period == 0 || !stamp) return;
    PhaseMark mark;
    mark.rate = sourceRate_;
    mark.period = period;
    mark.block = writeClock_.blockFrames();
    mark.count = stamp->count;
    mark.ns = stamp->ns;
    mark.residue = phaseStart_ % period;
    phase_->offer(this, mark, realNow);
}

void StreamingEngine::publishBacklog() {
    std::uint64_t maxFrames = 0;
    for (const auto& [id, listener] : listeners_)
        if (listener.listening && listener.peer->framesInFlight > maxFrames) maxFrames = listener.peer->framesInFlight;
    const auto dropped = ring_.droppedFrames.load(std::memory_order_relaxed);
    const double queuedMs = static_cast<double>(maxFrames) * 1000.0 / config_.streamRate;
    board_.change([&](ServerStats& s) {
        s.maxQueuedMs = queuedMs;
        s.framesDropped = dropped;
    });
}

bool StreamingEngine::anyListening() const {
    for (const auto& entry : listeners_)
        if (entry.second.listening) return true;
    return false;
}

bool StreamingEngine::isListening(std::uint64_t id) const {
    const auto it = listeners_.find(id);
    return it != listeners_.end() && it->second.listening;
}

void StreamingEngine::peerGone(std::uint64_t id) { listeners_.erase(id); }

std::chrono::nanoseconds StreamingEngine::untilNextPacket(Clock::time_point realNow) {
    // An offline render writes as fast as the host can: no timeline to follow, and waking on
    // every block of it would only cost. A look every 5 ms takes what has come.
    if (hostOffline_.load()) return WriteClock::kStalledPoll;
    const std::uint64_t written = ring_.writeIndex.load(std::memory_order_acquire);
    // A stream still lining up looks again at the next block (its stamp, and the clock's blocks).
    if (settling_) return writeClock_.untilWritten(realNow, written, written + 1, sourceRate_);
    // Output frames the next packet still lacks, as source frames beyond what the tick consumed.
    const std::size_t channels = std::max<std::size_t>(sourceChannels_, 1);
    const std::size_t have = resampled_.size() / channels - resampledRead_;
    const std::size_t lacking = have < config_.framesPerPacket ? config_.framesPerPacket - have : 0;
    const auto sourceFrames =
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(lacking) * sourceRate_ / config_.streamRate));
    const std::uint64_t target = ring_.readIndex.load(std::memory_order_relaxed) + skip_ + sourceFrames;
    offerPhase(realNow);
    return writeClock_.untilWritten(realNow, written, target, sourceRate_);
}

void StreamingEngine::applySourceChanges() {
    // The producer announces its format (channels, layout and rate) through the ring's
    // generation counter; whatever changed of it is one resampler, one StreamFormat and one epoch.
    // A change still being written is taken up by the next tick; the frames of the new format come
    // after it.
    const auto format = ring_.format();
    if (!format || format->generation == formatGeneration_) return;
    const std::uint32_t skipped = format->generation - formatGeneration_ - 1;  // changes between two ticks
    formatGeneration_ = format->generation;

    const double rate = format->rate;
    const bool rateChanged = rate != sourceRate_ && rate > 0.0;
    const std::size_t channels = std::clamp<std::size_t>(format->channels, 1, audio::AudioRing::kSlotFloats);
    auto layout = static_cast<ChannelLayout>(format->layout);
    if (protocol::channelCount(layout) != channels) {
        layout = channels == 1 ? ChannelLayout::Mono : channels == 2 ? ChannelLayout::Stereo : ChannelLayout::Unknown;
    }
    const bool layoutChanged = channels != sourceChannels_ || layout != sourceLayout_;
    if (!rateChanged && !layoutChanged) {
        // Back where it was, by way of another format: the ring may hold frames of that one.
        if (skipped > 0) ring_.drain();
        return;
    }

    if (rateChanged) sourceRate_ = rate;
    if (layoutChanged) {
        sourceChannels_ = channels;
        sourceLayout_ = layout;
        protocol::buildFoldDown(sourceLayout_, downmix_);
    }
    buildResampler();

    if (rateChanged) {
        log("source rate " + std::to_string(static_cast<std::uint64_t>(sourceRate_)) + " Hz" +
            (resampler_->passthrough ? std::string(" (no conversion)")
                                     : " → " + std::to_string(config_.streamRate) + " Hz"));
    }
    board_.change([&](ServerStats& s) {
        s.sourceRate = sourceRate_;
        if (layoutChanged) {
            s.layoutName = protocol::layoutName(sourceLayout_);
            s.channels = static_cast<std::uint32_t>(sourceChannels_);
            s.layout = sourceLayout_;
        }
    });
    if (layoutChanged)
        log(std::string("channel layout ") + protocol::layoutName(sourceLayout_) + " (" +
            std::to_string(sourceChannels_) + " ch)");
    beginEpoch();
}

void StreamingEngine::buildResampler() {
    resampler_ = std::make_unique<audio::MultichannelResampler>(sourceRate_, config_.streamRate,
                                                                static_cast<int>(sourceChannels_));
}

void StreamingEngine::streamAvailable(TimePoint t) {
    const bool overflow = ring_.takeOverflow();
    const std::size_t frames = config_.framesPerPacket;
    const std::size_t channels = sourceChannels_;
    packetsCut_ = 0;
    packetsMissed_ = 0;
    // The frames the producer dropped never reach the ring, so a tick that sees the overflow may
    // cut no packet at all: every listener is marked here, not only those a packet reaches.
    if (overflow)
        for (auto& [id, listener] : listeners_)
            if (listener.listening) listener.dropped = true;

    if (skip_ > 0) skip_ -= ring_.skip(skip_);
    // Packets are cut after every chunk rather than after the whole read: the same packets in the
    // same order, but `resampled_` never holds more than one chunk's output plus a partial packet,
    // so it stays within the capacity reserved at construction however far the ring has filled.
    for (;;) {
        // A capture relabels the ring before its first frame at a new rate, at any moment: only
        // what was written before the format this epoch runs on changed is read now (the rest
        // goes with the new epoch's drain).
        const std::uint64_t written = ring_.writeIndex.load(std::memory_order_acquire);
        if (ring_.formatGeneration.load(std::memory_order_acquire) != formatGeneration_) break;
        const auto available = written - ring_.readIndex.load(std::memory_order_relaxed);
        const std::size_t n = ring_.read(
            readBuffer_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(available, readChunk)), channels);
        if (n == 0) break;
        resampler_->process(readBuffer_.data(), n, resampled_);
        while (resampled_.size() >= (resampledRead_ + frames) * channels) sendPacket(t);
        resampled_.erase(resampled_.begin(),
                         resampled_.begin() + static_cast<std::ptrdiff_t>(resampledRead_ * channels));
        resampledRead_ = 0;
    }

    // Status: a drop is reported once; silence and an offline host when they begin and end.
    const bool silent = millisBetween(lastSoundAt_, t) > silentAfterMs;
    const bool offline = hostOffline_.load();
    for (auto& [id, listener] : listeners_) {
        if (!listener.listening) continue;
        const std::uint32_t flags = (silent ? protocol::StatusFlag::silent : 0u) |
                                    (offline ? protocol::StatusFlag::hostOffline : 0u) |
                                    (listener.dropped ? protocol::StatusFlag::dropped : 0u);
        bool statusQueued = false;
        if (flags != listener.lastStatus) {
            scratch_.clear();
            protocol::encodeStatus(scratch_, epoch_, {flags});
            statusQueued = listener.peer->session->send(scratch_.data(), scratch_.size());
            listener.lastStatus = flags & ~protocol::StatusFlag::dropped;
            listener.dropped = false;
        }
        // One write per phone per tick: its packets and its Status, as one piece.
        if (listener.framesUnflushed > 0 || statusQueued) {
            peers_.flush(id, listener.framesUnflushed);
            listener.framesUnflushed = 0;
        }
    }

    if (packetsCut_ > 0 || packetsMissed_ > 0) {
        board_.change([&](ServerStats& s) {
            s.packetsSent += packetsCut_;
            s.packetsSkipped += packetsMissed_;
        });
    }
}

void StreamingEngine::sendPacket(TimePoint t) {
    const std::size_t frames = config_.framesPerPacket;
    const std::size_t channels = sourceChannels_;
    const float* first = resampled_.data() + resampledRead_ * channels;
    std::copy(first, first + frames * channels, packet_.begin());
    resampledRead_ += frames;
    if (audio::peakAbs(packet_.data(), frames * channels) > soundThreshold) lastSoundAt_ = t;

    protocol::AudioHeader header;
    header.sequence = packetSeq_++;
    header.position = framePosition_;
    header.frames = static_cast<std::uint16_t>(frames);
    framePosition_ += frames;
    bool made[3] = {false, false, false};

    for (auto& [id, listener] : listeners_) {
        if (!listener.listening) continue;
        const Peer& peer = *listener.peer;
        if (static_cast<double>(peer.framesInFlight + listener.framesUnflushed) * 1000.0 / config_.streamRate >
            config_.maxQueuedMs) {
            listener.dropped = true;
            ++packetsMissed_;
            continue;
        }
        const int variant = variantFor(listener);
        std::vector<std::uint8_t>& bytes = variant == variantInt24    ? int24Bytes_
                                           : variant == variantStereo ? stereoBytes_
                                                                      : floatBytes_;
        if (!made[variant]) {
            made[variant] = true;
            bytes.clear();
            const auto ch = static_cast<std::uint8_t>(channels);
            if (variant == variantFloat) {
                protocol::encodeAudio(bytes, epoch_, header, ch, packet_.data());
            } else if (variant == variantInt24) {
                protocol::encodeAudioInt24(bytes, epoch_, header, ch, packet_.data());
            } else {
                protocol::foldDown(downmix_, packet_.data(), channels, frames, stereoPacket_.data());
                protocol::encodeAudio(bytes, epoch_, header, 2, stereoPacket_.data());
            }
        }
        // A failed send means the session has failed; the receive side or a timeout closes it.
        // The records wait in the session for the end of the tick (streamAvailable flushes).
        if (peer.session->send(bytes.data(), bytes.size())) listener.framesUnflushed += frames;
    }
    ++packetsCut_;
}

int StreamingEngine::variantFor(const Listener& listener) const {
    if (sourceChannels_ <= 2) return variantFloat;
    const std::uint32_t capabilities = listener.peer->capabilities;
    if (!(capabilities & protocol::Capability::multichannel) || (listener.startOptions & protocol::StartOption::stereo))
        return variantStereo;
    if ((capabilities & protocol::Capability::int24) && (listener.startOptions & protocol::StartOption::int24))
        return variantInt24;
    return variantFloat;
}

void StreamingEngine::sendStreamFormat(std::uint64_t id, const Listener& listener) {
    protocol::StreamFormat format;
    format.sampleRate = config_.streamRate;
    format.framesPerPacket = config_.framesPerPacket;
    const int variant = variantFor(listener);
    if (variant == variantStereo) {
        format.channels = 2;
        format.layout = ChannelLayout::Stereo;
    } else {
        format.channels = static_cast<std::uint8_t>(sourceChannels_);
        format.layout = sourceLayout_;
    }
    format.format = variant == variantInt24 ? SampleFormat::Int24 : SampleFormat::Float32;
    scratch_.clear();
    protocol::encodeStreamFormat(scratch_, epoch_, format);
    peers_.send(id, scratch_);
}

void StreamingEngine::beginEpoch() {
    ++epoch_;
    packetSeq_ = 0;
    framePosition_ = 0;
    resetStream();
    for (const auto& [id, listener] : listeners_)
        if (listener.listening) sendStreamFormat(id, listener);
    board_.change([&](ServerStats& s) { s.epoch = epoch_; });
    log("stream epoch " + std::to_string(epoch_));
}

void StreamingEngine::resetStream() {
    ring_.drain();
    writeClock_.reset();
    skip_ = 0;
    // Only with other servers to share a phase with, and never for long: a producer that writes
    // nothing yet starts the stream on its own phase, and formats that keep changing meanwhile do
    // not put the start off.
    if (phase_ != nullptr && !settling_) settleBy_ = Clock::now() + std::chrono::milliseconds(100);
    settling_ = phase_ != nullptr;
    resampler_->reset();
    resampled_.clear();
    resampledRead_ = 0;
    lastSoundAt_ = now();
    // The encoded packets get their full size once, off the steady path (a packet of 12 float
    // channels is the largest any variant needs).
    const std::size_t largest = protocol::headerSize + protocol::audioHeaderSize +
                                std::size_t{config_.framesPerPacket} * audio::AudioRing::kSlotFloats * sizeof(float);
    for (auto* bytes : {&floatBytes_, &int24Bytes_, &stereoBytes_}) bytes->reserve(largest);
}

void StreamingEngine::onReady(const Peer& peer, const protocol::Message& message) {
    auto it = listeners_.find(peer.id);
    const bool listening = it != listeners_.end() && it->second.listening;
    if (message.type == protocol::MessageType::Stop) {
        if (listening) {
            log(base::quotedName(peer.name) + " stopped listening");
            it->second.listening = false;
        }
        peers_.publishStats();
        return;
    }
    if (message.type != protocol::MessageType::Start || listening) return;

    if (!anyListening()) {
        // The first listener: idle ticks may not have seen the latest rate or layout yet, and it
        // starts from fresh audio, with the tick on its packet schedule from now on.
        applySourceChanges();
        resetStream();
        net_->wakeTick();
    }
    Listener& listener = listeners_[peer.id];  // a phone that starts again keeps its last options
    listener.peer = &peer;
    if (const auto start = protocol::decodeStart(message.payload)) listener.startOptions = start->options;
    listener.listening = true;
    listener.dropped = false;
    listener.lastStatus = 0;
    sendStreamFormat(peer.id, listener);
    log(base::quotedName(peer.name) + " is listening");
    peers_.publishStats();
}

}  // namespace tidewarden::server
