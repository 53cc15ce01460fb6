// Starting and stopping sharing around the StreamServer the processor owns, and the editor's way
// to the server's statistics and pairing. All of it runs on the message thread.

#include "plugin/PluginProcessor.h"

#include "security/PairingStore.h"

#include <chrono>
#include <utility>

bool TidewardenProcessor::startSharing() {
    // Two servers must never read the ring at once: a stop still under way ends first. The editor
    // keeps its button disabled meanwhile, so a click never waits here.
    finishStopping();
    const juce::ScopedLock lock(serverLock);
    if (server != nullptr) return true;

    tidewarden::ServerConfig config;
    juce::String name;
    {
        const juce::ScopedLock names(nameLock);
        name = customName;
    }
    if (name.isEmpty()) name = getAutomaticSourceName();
    config.name = name.toStdString();
    config.port = tidewarden::stablePortForName(config.name);
    config.advertise = true;
    config.framesPerPacket = 480;
    config.maxQueuedMs = 200.0;
    config.staleAfterMs = 500.0;
    config.receiverTimeoutMs = 3000.0;
    config.storePath.clear();
    config.maxListeners = 8;
    config.pairingWindowSeconds = 300.0;

    auto created = std::make_unique<tidewarden::StreamServer>(ring, std::move(config));
    if (!created->start()) return false;  // the failed server is destroyed here, before anything shares
    server = std::move(created);
    sharing.store(true, std::memory_order_release);
    return true;
}

void TidewardenProcessor::stopSharing() {
    if (!sharing.exchange(false)) return;
    std::unique_ptr<tidewarden::StreamServer> stopping;
    {
        const juce::ScopedLock lock(serverLock);
        stopping = std::move(server);
    }
    // Destroying the server sends Stop to every phone and waits for its queue, and for up to a
    // second for connections that do not take their last bytes (a phone gone from the network):
    // that happens on a thread of its own, so the window never waits for a phone.
    retiring = std::async(std::launch::async, [server = std::move(stopping)]() mutable { server.reset(); });
}

bool TidewardenProcessor::isStopping() const {
    return retiring.valid() && retiring.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void TidewardenProcessor::finishStopping() {
    if (retiring.valid()) retiring.get();
}

tidewarden::ServerStats TidewardenProcessor::getStats() const {
    const juce::ScopedLock lock(serverLock);
    if (server != nullptr) return server->stats();
    return {};  // the default record is the idle one: no port, advertised, "Stereo", 2 channels
}

void TidewardenProcessor::closePairing() {
    const juce::ScopedLock lock(serverLock);
    if (server != nullptr) server->closePairing();
}

void TidewardenProcessor::answerPairing(std::uint64_t id, bool accept) {
    const juce::ScopedLock lock(serverLock);
    if (server != nullptr) server->answerPairing(id, accept);
}

std::vector<tidewarden::security::PairedDevice> TidewardenProcessor::getPairedDevices() {
    {
        const juce::ScopedLock lock(serverLock);
        if (server != nullptr) return server->pairedDevices();
    }
    tidewarden::security::PairingStore store(tidewarden::security::PairingStore::defaultPath());
    return store.devices();
}

void TidewardenProcessor::sendSourceRate(double rate) { ring.setSampleRate(rate); }

void TidewardenProcessor::timerCallback() {
    {
        const juce::ScopedLock lock(serverLock);
        if (server != nullptr) server->setHostOffline(hostOffline.load(std::memory_order_relaxed));
    }
    if (isStandalone()) {
        refreshStandaloneInput();
        applyStandaloneSource();
    }
}
