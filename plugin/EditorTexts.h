#pragma once

#include "net/server/ServerStats.h"
#include "plugin/SourceChoice.h"

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <string>

namespace tidewarden::plugin {

// The texts the editor and the pairing panel show, as pure functions of what they show, so every
// wording rule can be checked without a window. The computer is "computer" here, never "Mac".

// A text of ours written in the source as UTF-8 bytes ("\xe2\x86\x92"), as a juce::String.
juce::String utf8(const char* text);

// A name a phone (or another computer) chose, as every label shows it: one line, no quotation
// marks that could close ours, no direction controls (see tidewarden::base::displayName).
juce::String phoneNameText(const std::string& name);

// The status card's headline with its colour, and the header's pill with its colour.
struct StatusLook {
    juce::String headline;
    juce::Colour headlineColour;
    juce::String pill;
    juce::Colour pillColour;
};
StatusLook statusLookFor(bool sharing, const tidewarden::server::ServerStats& stats);

// One line per connected phone ("● iPhone 1 · listening · <1 ms"), duplicate names numbered, and a
// line for a phone waiting for approval; "No phones connected yet" while sharing without either.
juce::String phoneLines(bool sharing, const tidewarden::server::ServerStats& stats);

// "Stereo · 44.1 kHz → 48 kHz lossless", "7.1.2 · 96 kHz → 48 kHz lossless", "Stereo · 48 kHz ·
// lossless, bit-exact".
juce::String formatLine(int layoutChannels, std::uint8_t layoutCode, double sourceRate);

// "123 456": the six-digit code in two groups of three.
juce::String splitCode(const std::string& code);

// "Expires in 1:05 · each code works once".
juce::String expiryLine(double secondsLeft);

// The standalone app's warning for its source: muted, an input that could not be opened (inputError:
// which, and why), a microphone that will feed back, or computer audio that cannot be captured
// (captureRecording false, with the capture's error and what kind of trouble it is). Empty when all
// is well.
juce::String sourceWarning(SourceChoice source, bool muted, const juce::String& inputDeviceName, bool captureRecording,
                           const juce::String& captureError, const juce::String& inputError = {},
                           CaptureTrouble trouble = CaptureTrouble::noSoundServer);

}  // namespace tidewarden::plugin
