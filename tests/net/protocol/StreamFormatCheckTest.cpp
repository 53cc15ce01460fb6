/*
 * Checks streamFormatProblem() against a table of stream formats, some usable and some with one
 * field or combination it must refuse. A usable format gives no problem; a refused one gives a
 * text that has to contain the expected words.
 */
#include "net/protocol/StreamFormatCheck.h"

#include <gtest/gtest.h>

namespace tidewarden::protocol {
namespace {

// Takes sample format and layout as plain numbers and casts them, so that values such as format 9
// or layout 8 can be tried. The packet size is the same in every case.
StreamFormat format(std::uint32_t rate, std::uint8_t channels, std::uint8_t sample, std::uint8_t layout) {
    StreamFormat f;
    f.sampleRate = rate;
    f.channels = channels;
    f.format = static_cast<SampleFormat>(sample);
    f.framesPerPacket = 480;
    f.layout = static_cast<ChannelLayout>(layout);
    return f;
}

TEST(StreamFormatCheck, TakesWhatTheProtocolCanCarryAndNamesWhatIsWrongOtherwise) {
    struct Case {
        StreamFormat f;
        const char* problem;
    };  // problem: nullptr when usable
    // Rates are tried at both ends and one step beyond: 8000 and 384000 pass, 7999 and 384001 do
    // not. Layout 0 is not tied to a channel count, so six channels pass with it, but 13 still
    // break the general limit.
    const Case cases[] = {
        {format(48000, 2, 1, 2), nullptr},
        {format(48000, 12, 2, 7), nullptr},
        {format(48000, 10, 2, 6), nullptr},  // 7.1.2
        {format(44100, 1, 1, 1), nullptr},
        {format(8000, 2, 1, 2), nullptr},
        {format(384000, 2, 1, 2), nullptr},
        {format(48000, 6, 1, 0), nullptr},  // an 8-byte format of six channels
        {format(600000000, 2, 1, 2), "sample rate 600000000 Hz is outside 8000 to 384000 Hz"},
        {format(536870912, 2, 1, 2), "sample rate"},
        {format(384001, 2, 1, 2), "sample rate"},
        {format(7999, 2, 1, 2), "sample rate"},
        {format(48000, 13, 1, 0), "13 channels is outside 1 to 12"},
        {format(48000, 255, 2, 0), "channels is outside"},
        {format(48000, 2, 0, 2), "sample format 0"},
        {format(48000, 2, 9, 2), "sample format 9"},
        {format(48000, 2, 1, 8), "channel layout 8"},
        {format(48000, 6, 1, 2), "layout Stereo has 2 channels, not 6"},
        {format(48000, 2, 2, 7), "layout 7.1.4 has 12 channels, not 2"},
        {format(48000, 1, 1, 2), "layout Stereo"},
    };
    for (const auto& c : cases) {
        const auto problem = streamFormatProblem(c.f);
        const std::string what = std::to_string(c.f.sampleRate) + " Hz, " + std::to_string(c.f.channels) +
                                 " ch, format " + std::to_string(static_cast<int>(c.f.format)) + ", layout " +
                                 std::to_string(static_cast<int>(c.f.layout));
        if (c.problem == nullptr) {
            // The message is evaluated only when the check fails, which is when the optional holds
            // a text to read.
            EXPECT_FALSE(problem) << what << ": " << *problem;
        } else {
            // Has to be an ASSERT, since the next line reads the text.
            ASSERT_TRUE(problem) << what;
            EXPECT_NE(problem->find(c.problem), std::string::npos) << what << ": " << *problem;
        }
    }
}

}  // namespace
}  // namespace tidewarden::protocol
