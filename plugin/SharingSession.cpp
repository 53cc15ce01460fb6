// The sharing session: the server's start and stop (a stopped server closes its connections on a
// thread of its own), pairing through the server's queue, the one snapshot the window shows, the
// name phones see, and the one writer of the ring's format.

#include "plugin/SharingSession.h"

#include "plugin/SourceName.h"

#include "net/server/StreamServer.h"
#include "security/PairingStore.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

namespace tidewarden::plugin {

namespace {

// Atomic maximum: raises target to value, never lowers it.
void raiseTo(std::atomic<float>& target, float value) noexcept {
    float current = target.load(std::memory_order_relaxed);
    while (value > current && !target.compare_exchange_weak(current, value, std::memory_order_relaxed)) {}
}

}  // namespace

SharingSession::SharingSession(tidewarden::audio::AudioRing& ringRef, bool standaloneApp,
                               tidewarden::audio::ComputerAudioCapture::Callback onCapture, void* context)
    : ring(ringRef),
      standalone(standaloneApp),
      source(standaloneApp, onCapture, context, &SharingSession::onCaptureRate, this) {}

SharingSession::~SharingSession() {
    // The capture's callbacks reach this session's members (the peaks, the sharing flag, the
    // format): the capture ends before any of them goes.
    source.stopCapture();
    sharing.store(false);
    std::unique_ptr<tidewarden::server::StreamServer> stopping;
    {
        const std::lock_guard lock(serverLock);
        stopping = std::move(server);
    }
    stopping.reset();  // waits for the server's queue, so never under serverLock
    finishStopping();  // and for a server stopped just before; the ring outlives them both
}

bool SharingSession::start() {
    // Two servers must never read the ring (nor listen on one port) at once: a server being
    // stopped has let both go first. That takes its queue a moment; the closing of its
    // connections, which may wait a second for a phone that stopped reading, goes on meanwhile.
    awaitReleased();
    auto name = customName();
    if (name.isEmpty()) name = automaticName();

    const std::lock_guard lock(serverLock);
    if (server != nullptr) return true;
    tidewarden::server::ServerConfig config;
    config.name = name.toStdString();
    config.port = tidewarden::server::stablePortForName(config.name);
    config.advertise = true;
    config.framesPerPacket = 480;
    config.maxQueuedMs = 200.0;
    config.staleAfterMs = 500.0;
    config.receiverTimeoutMs = 3000.0;
    config.storePath.clear();
    config.maxListeners = 8;
    config.pairingWindowSeconds = 300.0;

    // The server starts from the rate and layout the ring has; later changes reach it the same way.
    auto created = std::make_unique<tidewarden::server::StreamServer>(ring, std::move(config));
    if (logHandler) created->setLogHandler(logHandler);
    if (!created->start()) return false;  // the failed server is destroyed here, before anything shares
    server = std::move(created);
    sharing.store(true, std::memory_order_release);
    return true;
}

void SharingSession::stop() {
    if (!sharing.exchange(false)) return;
    std::unique_ptr<tidewarden::server::StreamServer> stopping;
    {
        const std::lock_guard lock(serverLock);
        stopping = std::move(server);
    }
    // Stopping the server sends Stop to every phone and ends its tick and its listener (the ring
    // and the port are free then); destroying it waits for up to a second for connections that
    // do not take their last bytes (a phone gone from the network). Both happen on a thread of
    // their own, so the window never waits for a phone.
    auto ringFree = std::make_shared<std::promise<void>>();
    auto freed = ringFree->get_future();
    auto gone = std::async(std::launch::async, [server = std::move(stopping), ringFree]() mutable {
        server->stop();
        ringFree->set_value();
        server.reset();
    });
    // Servers stopped before, whose connections have closed by now, are let go here (a future of
    // std::async waits for its task when it goes, so only finished ones go under the lock).
    const std::lock_guard lock(serverLock);
    std::erase_if(retiring, [](const std::future<void>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    retiring.push_back(std::move(gone));
    released = std::move(freed);
}

void SharingSession::awaitReleased() {
    std::future<void> last;
    {
        const std::lock_guard lock(serverLock);
        last = std::move(released);
    }
    if (last.valid()) last.get();  // never under the lock: snapshot() must not wait
}

void SharingSession::finishStopping() {
    std::vector<std::future<void>> last;
    {
        const std::lock_guard lock(serverLock);
        last.swap(retiring);
    }
    for (auto& f : last) f.get();  // never under the lock: snapshot() must not wait for a phone
}

void SharingSession::openPairing() {
    const std::lock_guard lock(serverLock);
    if (server != nullptr) server->openPairing();
}

void SharingSession::closePairing() {
    const std::lock_guard lock(serverLock);
    if (server != nullptr) server->closePairing();
}

void SharingSession::answerPairing(std::uint64_t approvalId, bool accept) {
    const std::lock_guard lock(serverLock);
    if (server != nullptr) server->answerPairing(approvalId, accept);
}

void SharingSession::forget(const std::array<std::uint8_t, 16>& deviceId) {
    {
        const std::lock_guard lock(serverLock);
        if (server != nullptr) {
            server->forgetDevice(deviceId);  // closes the phone's connections too
            return;
        }
    }
    // Not sharing: the store alone (a click, not a poll).
    tidewarden::security::PairingStore store(tidewarden::security::PairingStore::defaultPath());
    store.remove(deviceId);
}

void SharingSession::setLogHandler(std::function<void(const std::string&)> handler) {
    const std::lock_guard lock(serverLock);
    logHandler = std::move(handler);
    if (server != nullptr) server->setLogHandler(logHandler);
}

SharingSession::Snapshot SharingSession::snapshot() const {
    Snapshot s;
    {
        const std::lock_guard lock(serverLock);
        s.stopping = std::any_of(retiring.begin(), retiring.end(), [](const std::future<void>& f) {
            return f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
        });
        s.sharing = server != nullptr;
        if (server != nullptr) s.stats = server->stats();
    }
    if (s.sharing) {
        s.layoutChannels = static_cast<int>(s.stats.channels);
        s.layoutCode = static_cast<std::uint8_t>(s.stats.layout);
        s.sampleRate = s.stats.sourceRate;
    } else {
        s.layoutChannels = static_cast<int>(ring.channels.load(std::memory_order_relaxed));
        s.layoutCode = ring.layout.load(std::memory_order_relaxed);
        s.sampleRate = ring.sampleRate.load(std::memory_order_relaxed);
    }
    s.muted = mute.load();
    s.source = source.state();
    return s;
}

void SharingSession::setCustomName(const juce::String& name) {
    const auto cleaned = firstCharacters(cleanNameText(name), kMaxSourceNameChars);
    const std::lock_guard lock(nameLock);
    custom = cleaned;
}

juce::String SharingSession::customName() const {
    const std::lock_guard lock(nameLock);
    return custom;
}

void SharingSession::setTrackName(const juce::String& name) {
    const auto cleaned = cleanNameText(name);
    const std::lock_guard lock(nameLock);
    track = cleaned;
}

juce::String SharingSession::automaticName() const {
    const auto computer = sourceComputerName();
    if (standalone) {
        juce::String label =
            source.choice() == SourceChoice::computerAudio ? juce::String("Computer audio") : source.inputDeviceName();
        if (label.isEmpty()) label = "Tidewarden";
        return labelledSourceName(label, computer);
    }
    const auto host = hostLabelFor(juce::PluginHostType().getHostDescription());
    const std::lock_guard lock(nameLock);
    return pluginSourceName(host, track, computer);
}

void SharingSession::setHostFormat(std::size_t channels, std::uint8_t layoutCode, double sampleRate) {
    hostChannels.store(channels);
    hostLayout.store(layoutCode);
    // A host that reports no usable rate keeps the last good one.
    if (sampleRate > 0.0 && sampleRate < 1.0e7) hostRate.store(sampleRate);
    writeFormat();
}

void SharingSession::writeFormat() {
    // While the capture feeds the ring the rate is the capture's; the channels stay the host's
    // bus (the standalone app's is stereo or mono, which the capture's stereo fills).
    for (;;) {
        while (formatBusy.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
        formatPending.store(false);
        const double rate = source.captureFeeds() ? source.captureRate() : hostRate.load();
        ring.setFormat(hostChannels.load(), hostLayout.load(), rate);
        formatBusy.store(false, std::memory_order_release);
        // A rate that came from the capture meanwhile is written now, not at the next tick.
        if (!formatPending.load()) return;
    }
}

void SharingSession::onCaptureRate(void* self, double rate) noexcept {
    auto& s = *static_cast<SharingSession*>(self);
    s.source.noteCaptureRate(rate);
    s.formatPending.store(true);
    // Busy: the message thread is writing, and writes once more with this rate when it is done.
    if (s.formatBusy.exchange(true, std::memory_order_acquire)) return;
    s.formatPending.store(false);
    s.ring.setFormat(s.hostChannels.load(), s.hostLayout.load(), rate);
    s.formatBusy.store(false, std::memory_order_release);
}

void SharingSession::tick(bool hostOffline) {
    {
        const std::lock_guard lock(serverLock);
        if (server != nullptr) server->setHostOffline(hostOffline);
    }
    source.apply();
    writeFormat();
}

void SharingSession::pickSource(SourceChoice choice) {
    source.pick(choice);
    source.apply();
    writeFormat();
}

void SharingSession::raisePeaks(float left, float right) noexcept {
    raiseTo(peakLeft, left);
    raiseTo(peakRight, right);
}

std::array<float, 2> SharingSession::takePeaks() noexcept {
    return {peakLeft.exchange(0.0f), peakRight.exchange(0.0f)};
}

}  // namespace tidewarden::plugin
