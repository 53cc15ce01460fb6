// The editor's and the pairing panel's texts, as tables of cases.

#include "plugin/EditorTexts.h"
#include "plugin/Palette.h"
#include "plugin/QrView.h"

#include <gtest/gtest.h>

using namespace tidewarden::plugin;

namespace {

using tidewarden::server::ListenerInfo;
using tidewarden::server::ServerState;
using tidewarden::server::ServerStats;

// Checks the functions that turn the sharing state, audio format, pairing code and capture errors
// into the words and colours the user sees. Most tests hold a table of inputs and expected texts
// and run each row through one function, with the server's statistics filled in by hand, so no
// server or editor window is needed. Some tables give the whole text and compare it exactly,
// others give only its beginning. The last test works on the QR view itself and reads the modules
// it has stored. In this helper a negative round trip stands for one not yet known.
tidewarden::server::ListenerInfo listener(const std::string& name, bool listening, double rtt) {
    tidewarden::server::ListenerInfo l;
    l.name = name;
    l.listening = listening;
    l.rttMs = rtt;
    return l;
}

}  // namespace

TEST(EditorTexts, PhoneLines) {
    tidewarden::server::ServerStats twoIphones;
    // The same name twice is what brings in the numbers 1 and 2. A round trip of 0.4 ms shows as
    // "<1 ms" rather than being rounded to 0.
    twoIphones.listeners = {listener("iPhone", true, 0.4), listener("iPhone", false, -1)};
    tidewarden::server::ServerStats mixed;
    // Numbers count only the phones that share a name: the third entry becomes "iPhone 2" because
    // Kitchen between them is not counted, and Kitchen, being alone, gets no number. 12.6 ms
    // rounds to 13.
    mixed.listeners = {listener("", true, -1), listener("Kitchen", true, 12.6), listener("", false, -1)};
    tidewarden::server::ServerStats hostile;
    // The escape character turns into a space, and the carriage return and line feed together into
    // a single one. The printable "[2J" stays, harmless as plain text once its escape is gone.
    hostile.listeners = {listener("Evil\x1b[2J\r\nINJECTED: line", false, -1),
                         listener(std::string(200, 'n'), false, -1)};
    // Nobody is connected here, yet the waiting phone's line takes the place of "No phones
    // connected yet".
    tidewarden::server::ServerStats waiting;
    waiting.pending = {{7, "A phone"}};
    const tidewarden::server::ServerStats none;

    // Each row is the sharing flag, the statistics and the whole label text. The last two rows
    // have the same empty statistics, so only the flag decides between the "no phones" line and an
    // empty label.
    const std::vector<std::tuple<bool, tidewarden::server::ServerStats, juce::String>> cases{
        {true, twoIphones,
         utf8("\xe2\x97\x8f iPhone 1 \xc2\xb7 listening \xc2\xb7 <1 ms\n"
              "\xe2\x97\x8f iPhone 2 \xc2\xb7 connected, tap Listen on the phone")},
        // Empty names are "iPhone" and numbered with each other; an unknown round trip adds nothing.
        {true, mixed,
         utf8("\xe2\x97\x8f iPhone 1 \xc2\xb7 listening\n"
              "\xe2\x97\x8f Kitchen \xc2\xb7 listening \xc2\xb7 13 ms\n"
              "\xe2\x97\x8f iPhone 2 \xc2\xb7 connected, tap Listen on the phone")},
        // Control characters never reach the label; a long name stays one line.
        {true, hostile,
         utf8("\xe2\x97\x8f Evil [2J INJECTED: line \xc2\xb7 connected, tap Listen on the phone\n\xe2\x97\x8f ") +
             juce::String::repeatedString("n", 200) + utf8(" \xc2\xb7 connected, tap Listen on the phone")},
        {true, waiting, utf8("\xe2\x80\xa2 A phone is waiting for approval \xc2\xb7 click Pair phone\xe2\x80\xa6")},
        {true, none, "No phones connected yet"},
        {false, none, ""},
    };
    for (const auto& [sharing, stats, expected] : cases) EXPECT_EQ(phoneLines(sharing, stats), expected);
}

TEST(EditorTexts, FormatLine) {
    // Each row is channel count, layout code, sample rate and text. The code settles the layout's
    // name where the count cannot: ten channels are 7.1.2 with code 6 but 5.1.4 with code 5. A
    // single channel reads "Stereo". Rates show at most one decimal, so 22050 Hz becomes 22.1 kHz,
    // and only 48 kHz, which needs no conversion, is called bit-exact.
    const std::vector<std::tuple<int, int, double, juce::String>> cases{
        {2, 2, 44100.0, utf8("Stereo \xc2\xb7 44.1 kHz \xe2\x86\x92 48 kHz lossless")},
        {2, 2, 48000.0, utf8("Stereo \xc2\xb7 48 kHz \xc2\xb7 lossless, bit-exact")},
        {10, 6, 96000.0, utf8("7.1.2 \xc2\xb7 96 kHz \xe2\x86\x92 48 kHz lossless")},
        {10, 5, 48000.0, utf8("5.1.4 \xc2\xb7 48 kHz \xc2\xb7 lossless, bit-exact")},
        {6, 3, 88200.0, utf8("5.1 \xc2\xb7 88.2 kHz \xe2\x86\x92 48 kHz lossless")},
        {8, 4, 192000.0, utf8("7.1 \xc2\xb7 192 kHz \xe2\x86\x92 48 kHz lossless")},
        {12, 7, 22050.0, utf8("7.1.4 \xc2\xb7 22.1 kHz \xe2\x86\x92 48 kHz lossless")},
        {1, 1, 48000.0, utf8("Stereo \xc2\xb7 48 kHz \xc2\xb7 lossless, bit-exact")},
    };
    for (const auto& [channels, code, rate, expected] : cases)
        EXPECT_EQ(formatLine(channels, static_cast<std::uint8_t>(code), rate), expected) << channels << " " << rate;
}

TEST(EditorTexts, PillAndHeadlineForEveryState) {
    struct Case {
        bool sharing;
        tidewarden::server::ServerState state;
        // Matters to the headline only: the two listening rows differ in this flag, and without
        // advertising the text points to the QR code while the pill stays READY.
        bool advertised;
        const char* pill;
        juce::Colour pillColour;
        juce::Colour headlineColour;
        // Only the beginning of the headline, except that an empty string demands an empty
        // headline.
        const char* headlineStart;
    };
    // The first row is streaming but not sharing, and the sharing flag wins: OFF. Of the sharing
    // rows only streaming is LIVE; a connected phone alone is still READY, though its headline
    // already changes to "Phones". The last row casts 99, a value outside the named states, and
    // must fall back to a dim OFF pill with no headline.
    const std::vector<Case> cases{
        {false, tidewarden::server::ServerState::streaming, true, "OFF", tdui::dim, tdui::dim,
         "Not sharing. Click Start Sharing"},
        {true, tidewarden::server::ServerState::idle, true, "READY", tdui::accent, tdui::text,
         "Waiting for a phone. Open Tidewarden"},
        {true, tidewarden::server::ServerState::listening, true, "READY", tdui::accent, tdui::text,
         "Waiting for a phone. Open Tidewarden"},
        {true, tidewarden::server::ServerState::listening, false, "READY", tdui::accent, tdui::text,
         "Waiting for a phone. This computer's mDNS service is not running: pair with the QR code."},
        {true, tidewarden::server::ServerState::connected, true, "READY", tdui::accent, tdui::text, "Phones"},
        {true, tidewarden::server::ServerState::streaming, true, "LIVE", tdui::live, tdui::text, "Phones"},
        {true, tidewarden::server::ServerState::failed, true, "ERROR", tdui::danger, tdui::danger,
         "Network error. Stop and start sharing again."},
        {true, static_cast<tidewarden::server::ServerState>(99), true, "OFF", tdui::dim, tdui::text, ""},
    };
    for (const auto& c : cases) {
        tidewarden::server::ServerStats stats;
        stats.state = c.state;
        stats.advertised = c.advertised;
        const auto look = statusLookFor(c.sharing, stats);
        EXPECT_EQ(look.pill, c.pill) << static_cast<int>(c.state);
        EXPECT_EQ(look.pillColour, c.pillColour) << static_cast<int>(c.state);
        EXPECT_EQ(look.headlineColour, c.headlineColour) << static_cast<int>(c.state);
        EXPECT_TRUE(look.headline.startsWith(c.headlineStart)) << look.headline;
        // Any string starts with an empty one, so the check above proves nothing for such a row
        // and this one is needed.
        if (c.headlineStart[0] == '\0') {
            EXPECT_TRUE(look.headline.isEmpty());
        }
        // Every headline fits the status card's two lines (15 px bold, 356 px wide in the 420 px
        // window), wrapped at words as the label draws it: a third line would be cut off.
        juce::GlyphArrangement lines;
        const juce::Font font(juce::FontOptions(15.0f, juce::Font::bold));
        lines.addJustifiedText(font, look.headline, 0.0f, 0.0f, 356.0f, juce::Justification::left);
        // The range from 0 to -1 covers the glyphs through to the end, so the bottom is that of
        // the last wrapped line. The extra half pixel leaves room for rounding, not for another
        // line.
        EXPECT_LE(lines.getBoundingBox(0, -1, true).getBottom(), 2.0f * font.getHeight() + 0.5f) << look.headline;
    }
}

TEST(EditorTexts, CodeAndExpiry) {
    EXPECT_EQ(splitCode("123456"), "123 456");
    // The space goes in after the first three characters even when nothing follows them, hence the
    // trailing one. A short code is shown as it is, not refused.
    EXPECT_EQ(splitCode("12"), "12 ");
    // Seconds are cut off, not rounded: 65.9 gives 1:05, where rounding would give 1:06. They are
    // padded to two digits, the minutes are not.
    EXPECT_EQ(expiryLine(65.9), utf8("Expires in 1:05 \xc2\xb7 each code works once"));
    EXPECT_EQ(expiryLine(0.0), utf8("Expires in 0:00 \xc2\xb7 each code works once"));
    EXPECT_EQ(expiryLine(300.0), utf8("Expires in 5:00 \xc2\xb7 each code works once"));
}

TEST(EditorTexts, SourceWarnings) {
    constexpr auto computerAudio = SourceChoice::computerAudio;
    constexpr auto audioInput = SourceChoice::audioInput;
    // Each row is source, mute, input name, whether the capture runs, its error and the start of
    // the warning. Mute comes before the other warnings, as the first two rows show for both
    // sources. "Built-in Mic" warns of feedback but "Mick's Interface" does not, so the letters
    // "Mic" inside a longer word must not count. With no error text the last row's sentence ends
    // in a full stop directly, without a colon.
    const std::vector<std::tuple<SourceChoice, bool, juce::String, bool, juce::String, juce::String>> cases{
        {audioInput, true, "Interface", false, "", "Muted: the phone receives silence. Untick Mute to send audio."},
        {computerAudio, true, "", true, "", "Muted: the phone receives silence. Untick Mute to send audio."},
        {audioInput, false, "USB Microphone", false, "",
         "Microphone input: the phone's speaker will feed back into it."},
        {audioInput, false, "Built-in Mic", false, "", "Microphone input:"},
        {audioInput, false, "Mick's Interface", false, "", ""},
        {computerAudio, false, "", true, "", ""},
        {computerAudio, false, "", false, "Connecting to the sound server failed (Connection refused)",
         "Can't capture computer audio: Connecting to the sound server failed (Connection refused). Is a PulseAudio or "
         "PipeWire sound server running? Then choose the source again."},
        {computerAudio, false, "", false, "", "Can't capture computer audio. Is a PulseAudio"},
    };
    for (const auto& [source, muted, input, running, error, expected] : cases) {
        const auto warning = sourceWarning(source, muted, input, running, error);
        // An empty expectation means no warning at all, which startsWith could not tell, as it
        // accepts any text for an empty prefix.
        if (expected.isEmpty()) {
            EXPECT_TRUE(warning.isEmpty()) << warning;
        } else {
            EXPECT_TRUE(warning.startsWith(expected)) << warning;
        }
    }
}

// Each reason computer audio cannot be recorded has a sentence of its own that says what the phone
// hears and what happens next.
TEST(EditorTexts, CaptureTroubleSentences) {
    // The error is repeated word for word in the middle of the sentence, while the trouble value
    // alone picks the ending. Each ending therefore begins with the full stop that closes the
    // error.
    const std::vector<std::tuple<CaptureTrouble, juce::String, juce::String>> cases{
        {CaptureTrouble::noSoundServer, "Connecting to the sound server failed (Connection refused)",
         ". Is a PulseAudio or PipeWire sound server running? Then choose the source again."},
        {CaptureTrouble::noOutput, "Finding the output device failed (No such entity)",
         ". The phone hears silence until the computer has an output device."},
        {CaptureTrouble::refused, "Recording the output failed (Access denied)",
         ". The sound server does not allow the recording; the phone hears silence while Tidewarden tries again."},
        {CaptureTrouble::cannotStart, "Starting the capture failed (Resource temporarily unavailable)",
         ". The phone hears silence while Tidewarden tries again."},
    };
    for (const auto& [trouble, error, ending] : cases) {
        // Unmuted computer audio whose capture is not running is the state that brings up this
        // warning; mute or a running capture would hide the sentence under test.
        const auto warning = sourceWarning(SourceChoice::computerAudio, false, "", false, error, {}, trouble);
        EXPECT_EQ(warning, "Can't capture computer audio: " + error + ending);
    }
}

TEST(QrCode, EncodesOnceAndShowsNothingForATextThatFitsNoCode) {
    QrView qr;
    qr.setText("tidewarden://pair?v=1&id=00112233445566778899aabbccddeeff");
    // The smallest QR code has 21 modules a side, so this holds for any real code and fails for
    // the 0 that means none.
    EXPECT_GT(qr.size, 20);
    // One entry for each module of the square: a code 29 modules wide would have 841.
    EXPECT_EQ(qr.modules.size(), static_cast<std::size_t>(qr.size * qr.size));
    const auto first = qr.modules;
    qr.setText(qr.encoded);  // the same link again: nothing to do
    EXPECT_EQ(qr.modules, first);

    qr.setText(std::string(5000, 'x'));  // beyond the largest QR version
    // Size and modules must both be cleared, or the previous link's code would stay up under a
    // text it does not encode.
    EXPECT_EQ(qr.size, 0);
    EXPECT_TRUE(qr.modules.empty());
    // An empty text is not encoded either: the view goes on showing nothing.
    qr.setText("");
    EXPECT_EQ(qr.size, 0);
}
