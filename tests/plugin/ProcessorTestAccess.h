#pragma once

// The processor's and its session's inner state, for tests that check the audio path without a
// server or a sound server: they raise the sharing flag or stand in for a running capture
// themselves, and look at the ring and the meter directly.

#include "plugin/PluginProcessor.h"

namespace tidewarden::plugin {

struct ProcessorTestAccess {
    static tidewarden::audio::AudioRing& ring(TidewardenProcessor& p) { return p.ring; }
    static const int* channelMap(TidewardenProcessor& p) { return p.channelMap; }
    static int layoutChannels(TidewardenProcessor& p) { return p.layoutChannels.load(); }
    static bool hostOffline(TidewardenProcessor& p) { return p.hostOffline.load(); }
    static float peakLeft(TidewardenProcessor& p) { return p.sharingSession.peakLeft.load(); }
    static float peakRight(TidewardenProcessor& p) { return p.sharingSession.peakRight.load(); }
    // The audio path writes into the ring as it does while a server reads it.
    static void setSharing(TidewardenProcessor& p, bool sharing) { p.sharingSession.sharing.store(sharing); }
    static void setMonoInput(TidewardenProcessor& p, bool mono) { p.sharingSession.source.mono.store(mono); }
    // The capture feeds the ring (the host's blocks must not), as if it had started.
    static void setCaptureRunning(TidewardenProcessor& p, bool running) {
        p.sharingSession.source.feeder.store(running ? StandaloneSource::Feeder::capture
                                                     : StandaloneSource::Feeder::hostInput);
    }
    // Computer audio owns the ring: the capture feeds it, or silence stands in while none could start.
    static bool captureRunning(TidewardenProcessor& p) {
        return p.sharingSession.source.feeder.load() != StandaloneSource::Feeder::hostInput;
    }
    static bool captureFeeds(TidewardenProcessor& p) { return p.sharingSession.source.captureFeeds(); }
    // Every start of the capture fails (as when no thread can be made) until told otherwise.
    static void failCaptureStarts(TidewardenProcessor& p, bool fail) {
        p.sharingSession.source.start = fail ? &failedStart : &StandaloneSource::startCapture;
    }
    static bool failedStart(tidewarden::audio::ComputerAudioCapture&, std::string& error) {
        error = "Starting the capture failed (Resource temporarily unavailable)";
        return false;
    }
    static bool captureFailed(TidewardenProcessor& p) { return p.sharingSession.source.captureFailed.load(); }
    static void setCaptureFailed(TidewardenProcessor& p, bool failed) {
        p.sharingSession.source.captureFailed.store(failed);
    }
    static double captureRate(TidewardenProcessor& p) { return p.sharingSession.source.captureSampleRate.load(); }
    // What the capture reports (it must have been created: computer audio chosen once).
    static tidewarden::audio::ComputerAudioCapture::Status captureStatus(TidewardenProcessor& p) {
        return p.sharingSession.source.capture->status();
    }
    // The choice as it stands, without asking the sound server (a restored choice asks).
    static void setSourceChoice(TidewardenProcessor& p, SourceChoice choice) {
        p.sharingSession.source.choice_.store(choice);
    }
    static void setInputName(TidewardenProcessor& p, const juce::String& name) {
        const juce::ScopedLock lock(p.sharingSession.source.textLock);
        p.sharingSession.source.inputName = name;
    }
    // The running server (null while not sharing); compare it, never call it.
    static const void* server(TidewardenProcessor& p) {
        const std::lock_guard lock(p.sharingSession.serverLock);
        return p.sharingSession.server.get();
    }
};

inline tidewarden::audio::AudioRing& ringOf(TidewardenProcessor& p) { return ProcessorTestAccess::ring(p); }

}  // namespace tidewarden::plugin
