/*
 * Turns sharing state, phone lists, formats and source problems into the wording and colours the
 * user sees. Each function works only from its arguments and keeps nothing between calls, so the
 * same input gives the same text. Names sent by phones pass through phoneNameText before they
 * reach a line, and literals with non-ASCII characters go through utf8.
 */
#include "plugin/EditorTexts.h"

#include "plugin/Palette.h"
#include "plugin/SourceName.h"

#include "audio/StreamRate.h"
#include "base/PrintableText.h"

#include <cmath>
#include <map>

namespace tidewarden::plugin {

// The CharPointer_UTF8 wrapper is needed because juce::String's plain const char* constructor
// expects ASCII and would not decode multi-byte characters.
juce::String utf8(const char* text) { return juce::String(juce::CharPointer_UTF8(text)); }

juce::String phoneNameText(const std::string& name) {
    return juce::String::fromUTF8(tidewarden::base::displayName(name).c_str());
}

StatusLook statusLookFor(bool sharing, const tidewarden::server::ServerStats& stats) {
    using tidewarden::server::ServerState;
    // Checked before the state, so whatever the stats still hold has no effect once sharing is
    // off.
    if (!sharing)
        return {"Not sharing. Click Start Sharing to hear this mix on your phone.", tdui::dim, "OFF", tdui::dim};
    switch (stats.state) {
        case tidewarden::server::ServerState::idle:
        case tidewarden::server::ServerState::listening:
            // Both states share this wording: while sharing is on, idle also reads as waiting for
            // a phone.
            if (stats.advertised)
                return {"Waiting for a phone. Open Tidewarden on your iPhone.", tdui::text, "READY", tdui::accent};
            // Without an mDNS responder (avahi-daemon) phones cannot list the computer: say so, and
            // that the QR code still works, in the card's two lines.
            return {"Waiting for a phone. This computer's mDNS service is not running: pair with the QR code.",
                    tdui::text, "READY", tdui::accent};
        case tidewarden::server::ServerState::connected: return {"Phones", tdui::text, "READY", tdui::accent};
        case tidewarden::server::ServerState::streaming: return {"Phones", tdui::text, "LIVE", tdui::live};
        case tidewarden::server::ServerState::failed:
            return {"Network error. Stop and start sharing again.", tdui::danger, "ERROR", tdui::danger};
    }
    // Reached only if the state holds a value outside the cases above.
    return {{}, tdui::text, "OFF", tdui::dim};
}

juce::String phoneLines(bool sharing, const tidewarden::server::ServerStats& stats) {
    // Two passes are needed: counts must be complete before the first line is written, since only
    // then is it known whether a name repeats. Phones named "iPhone", "Ana", "iPhone" become
    // "iPhone 1", "Ana", "iPhone 2".
    std::map<juce::String, int> counts, seen;
    std::vector<juce::String> names;
    for (const auto& listener : stats.listeners) {
        // A phone's name is whatever it sent: shown as a name, on one line.
        const juce::String cleaned = phoneNameText(listener.name);
        // The fallback is applied before counting, so two nameless phones are numbered too.
        const juce::String name = cleaned.isEmpty() ? juce::String("iPhone") : cleaned;
        names.push_back(name);
        ++counts[name];
    }
    juce::StringArray lines;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& listener = stats.listeners[i];
        juce::String name = names[i];
        // The lookup uses names[i] because name itself is being extended in this statement.
        if (counts[name] > 1) name << " " << ++seen[names[i]];
        juce::String line = utf8("\xe2\x97\x8f ") + name;
        line << (listener.listening ? utf8(" \xc2\xb7 listening")
                                    : utf8(" \xc2\xb7 connected, tap Listen on the phone"));
        // A negative round trip is left out of the line. Otherwise 0.4 shows as "<1 ms" and 12.6
        // as "13 ms".
        if (listener.listening && listener.rttMs >= 0)
            line << utf8(" \xc2\xb7 ")
                 << (listener.rttMs < 1 ? juce::String("<1") : juce::String(std::llround(listener.rttMs))) << " ms";
        lines.add(line);
    }
    // One line stands for however many phones are pending.
    if (!stats.pending.empty())
        lines.add(utf8("\xe2\x80\xa2 A phone is waiting for approval \xc2\xb7 click Pair phone\xe2\x80\xa6"));
    if (lines.isEmpty()) return sharing ? juce::String("No phones connected yet") : juce::String();
    return lines.joinIntoString("\n");
}

juce::String formatLine(int layoutChannels, std::uint8_t layoutCode, double sourceRate) {
    juce::String layout = "Stereo";
    // Any count not listed here reads as "Stereo".
    if (layoutChannels == 6) layout = "5.1";
    else if (layoutChannels == 8) layout = "7.1";
    else if (layoutChannels == 10) layout = layoutCode == 5 ? "5.1.4" : "7.1.2";
    else if (layoutChannels == 12) layout = "7.1.4";
    // Decides the decimals: 96000 gives 96 * 1000 again and prints "96", while 44100 gives 44000,
    // which differs, and prints "44.1".
    const bool wholeKilohertz = std::floor(sourceRate / 1000.0) * 1000.0 == sourceRate;
    const juce::String rate = juce::String(sourceRate / 1000.0, wholeKilohertz ? 0 : 1);
    // A rate less than 1 Hz away from kStreamRate counts as equal, so a host's rounding of the
    // rate does not change the text.
    const bool native = std::fabs(sourceRate - tidewarden::audio::kStreamRate) < 1.0;
    return layout + utf8(" \xc2\xb7 ") + rate + " kHz" +
           (native ? utf8(" \xc2\xb7 lossless, bit-exact") : utf8(" \xe2\x86\x92 48 kHz lossless"));
}

juce::String splitCode(const std::string& code) {
    const juce::String text = juce::String::fromUTF8(code.c_str());
    return text.substring(0, 3) + " " + text.substring(3);
}

juce::String expiryLine(double secondsLeft) {
    // The fraction is cut off, not rounded: 65.9 becomes 65, then 65 / 60 = 1 and 65 % 60 = 5,
    // shown as "1:05".
    const int s = static_cast<int>(secondsLeft);
    return "Expires in " + juce::String::formatted("%d:%02d", s / 60, s % 60) + utf8(" \xc2\xb7 each code works once");
}

juce::String sourceWarning(SourceChoice source, bool muted, const juce::String& inputDeviceName, bool captureRecording,
                           const juce::String& captureError, const juce::String& inputError, CaptureTrouble trouble) {
    // The order of checks sets the priority: mute hides every other problem, and the capture
    // arguments are looked at only when the source is not the audio input.
    if (muted) return "Muted: the phone receives silence. Untick Mute to send audio.";
    if (source == SourceChoice::audioInput) {
        if (inputError.isNotEmpty()) return "Can't open the audio input " + inputError + ". Choose another input.";
        const auto lower = inputDeviceName.toLowerCase();
        // The space in " mic" keeps words that merely contain those letters, such as "Dynamic",
        // from matching, while "USB Mic" still does.
        if (lower.contains("microphone") || lower.contains(" mic"))
            return "Microphone input: the phone's speaker will feed back into it. Use headphones on the phone, or "
                   "choose "
                   "computer audio.";
        return {};
    }
    if (captureRecording) return {};
    const auto cannot =
        "Can't capture computer audio" + (captureError.isNotEmpty() ? ": " + captureError : juce::String());
    switch (trouble) {
        case CaptureTrouble::noOutput:
            return cannot + ". The phone hears silence until the computer has an output device.";
        case CaptureTrouble::refused:
            return cannot +
                   ". The sound server does not allow the recording; the phone hears silence while Tidewarden "
                   "tries again.";
        case CaptureTrouble::cannotStart: return cannot + ". The phone hears silence while Tidewarden tries again.";
        // Both values take the general advice below; noSoundServer is also the default when the
        // caller names no trouble.
        case CaptureTrouble::none:
        case CaptureTrouble::noSoundServer: break;
    }
    return cannot + ". Is a PulseAudio or PipeWire sound server running? Then choose the source again.";
}

}  // namespace tidewarden::plugin
