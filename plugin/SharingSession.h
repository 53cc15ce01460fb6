#pragma once

#include "audio/AudioRing.h"
#include "net/server/ServerStats.h"
#include "plugin/StandaloneSource.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tidewarden::server {
class StreamServer;
}

namespace tidewarden::plugin {

// The one way to sharing for the processor and its editor: the stream server (and its lock), the
// name phones see, the source's format and, in the standalone app, the source itself. The editor
// and the pairing panel use its methods and one snapshot(); the processor keeps the audio path
// and the saved state, and feeds this the host's format, its offline state and the peaks.
//
// Threads: the methods marked "audio thread" use atomics only and never wait; setHostFormat runs
// wherever the host prepares (never during a block); snapshot() and isSharing() from any thread;
// everything else on the message thread.
class SharingSession {
public:
    // standalone: the processor runs as the standalone app. onCapture (with context) is where the
    // computer-audio capture delivers its blocks: the processor's audio path.
    SharingSession(tidewarden::audio::AudioRing& ring, bool standalone,
                   tidewarden::audio::ComputerAudioCapture::Callback onCapture, void* context);
    ~SharingSession();  // sharing ends; returns once every server is gone and no capture runs
    SharingSession(const SharingSession&) = delete;
    SharingSession& operator=(const SharingSession&) = delete;

    // --- sharing --------------------------------------------------------------------------------
    // Starts a server on the ring under the source name and its port; true when it runs (at once
    // when it already does). False leaves sharing off ("Could not start sharing").
    bool start();
    // Turns sharing off at once and stops and destroys the server on a thread of its own: every
    // phone gets Stop, and the closing connections never hold the caller. A start meanwhile waits
    // only until the old server has let go of the ring and the port (a moment), never for its
    // connections.
    void stop();
    void openPairing();
    void closePairing();
    void answerPairing(std::uint64_t approvalId, bool accept);
    void forget(const std::array<std::uint8_t, 16>& deviceId);
    // Where the server's log lines go (this server's and every later one's).
    void setLogHandler(std::function<void(const std::string&)> handler);

    // Everything the window shows, in one copy.
    struct Snapshot {
        bool sharing = false;
        bool stopping = false;  // a stopped server is still closing its connections
        // The server's statistics (the idle record while not sharing), with the paired phones
        // and the pairings it completed.
        tidewarden::server::ServerStats stats;
        // The format of what is shared: as the server applied it while sharing, else as it feeds
        // the ring.
        int layoutChannels = 2;
        std::uint8_t layoutCode = 2;
        double sampleRate = tidewarden::audio::kStreamRate;
        bool muted = false;
        StandaloneSource::State source;
    };
    Snapshot snapshot() const;
    bool isSharing() const noexcept { return sharing.load(std::memory_order_acquire); }  // any thread

    // --- the name phones see ----------------------------------------------------------------------
    // The user's own name: cleaned, trimmed, at most 60 characters; empty restores the automatic one.
    void setCustomName(const juce::String& name);
    juce::String customName() const;
    void setTrackName(const juce::String& name);  // from the host, any thread
    // The name used when the custom name is empty (the name field's placeholder).
    juce::String automaticName() const;

    // --- the source -------------------------------------------------------------------------------
    // The layout and rate of the host's bus (prepareToPlay): with the capture's rate while it feeds
    // the ring, they reach the server as one format.
    void setHostFormat(std::size_t channels, std::uint8_t layoutCode, double sampleRate);
    // Every 200 ms from the processor's timer: the host's offline state to the server and, in the
    // standalone app, the chosen source applied.
    void tick(bool hostOffline);
    void setMuted(bool muted) noexcept { mute.store(muted); }
    bool isMuted() const noexcept { return mute.load(std::memory_order_relaxed); }  // audio thread
    // The standalone app's source (see StandaloneSource).
    SourceChoice sourceChoice() const noexcept { return source.choice(); }
    void restoreSourceChoice(SourceChoice choice) { source.restore(choice); }
    void pickSource(SourceChoice choice);
    void probeSoundServer() { source.probeSoundServer(); }
    void setStandaloneDevices(juce::AudioDeviceManager* devices) { source.setDevices(devices); }
    juce::StringArray inputDeviceNames() const { return source.inputDeviceNames(); }
    juce::String chooseInputDevice(const juce::String& name) { return source.chooseInputDevice(name); }
    // Audio thread: see StandaloneSource.
    StandaloneSource::HostBlock beginHostBlock() noexcept { return source.beginHostBlock(); }
    void endHostBlock() noexcept { source.endHostBlock(); }
    bool monoInput() const noexcept { return source.monoInput(); }

    // --- the meter --------------------------------------------------------------------------------
    void raisePeaks(float left, float right) noexcept;  // audio thread
    std::array<float, 2> takePeaks() noexcept;          // the editor's meter: the peaks since last time

private:
    // Tests that stand in for a running capture.
    friend struct ProcessorTestAccess;

    // The ring's format from the host's and the capture's. Two threads write it: this one (the
    // host's format, a source switched) and the capture thread (its rate, before the first block
    // at it), one at a time through formatBusy, which the capture thread never waits for.
    void writeFormat();
    static void onCaptureRate(void* session, double rate) noexcept;  // capture thread
    void finishStopping();                                           // waits until the last stopped server is destroyed
    void awaitReleased();  // waits until the last stopped server no longer reads the ring

    tidewarden::audio::AudioRing& ring;
    const bool standalone;
    StandaloneSource source;

    mutable std::mutex serverLock;  // guards server, every call through it, and retiring
    std::unique_ptr<tidewarden::server::StreamServer> server;
    std::function<void(const std::string&)> logHandler;  // under serverLock
    std::atomic<bool> sharing{false};
    std::vector<std::future<void>> retiring;  // the destruction of stopped servers
    std::future<void> released;               // its stop: ready once it no longer reads the ring nor listens

    std::atomic<bool> formatBusy{false};     // a thread is writing the ring's format
    std::atomic<bool> formatPending{false};  // the capture found it busy: the writer writes once more
    std::atomic<std::size_t> hostChannels{2};
    std::atomic<std::uint8_t> hostLayout{2};
    std::atomic<double> hostRate{tidewarden::audio::kStreamRate};

    std::atomic<bool> mute{false};
    std::atomic<float> peakLeft{0.0f};
    std::atomic<float> peakRight{0.0f};

    mutable std::mutex nameLock;
    juce::String custom, track;
};

}  // namespace tidewarden::plugin
