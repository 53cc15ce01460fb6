/*
 * Pins down the framing helpers by plain input and output: the bytes of a frame header, the text
 * for a parse error and the cutting of UTF-8 text to a byte limit.
 */
#include "net/protocol/ProtocolFraming.h"

#include "tests/net/protocol/ProtocolTestBytes.h"

#include <gtest/gtest.h>

using namespace tidewarden::protocol;
using protocol_test::hex;
using protocol_test::toHex;

TEST(ProtocolFraming, HeaderIsMagicVersionRevisionTypeReservedEpochLength) {
    std::vector<std::uint8_t> out = {0xAA};  // encoders append, never clear
    // Numbers go out high byte first, so the length 65536 becomes 00 01 00 00. It is written as
    // given, with no payload behind it.
    putHeader(out, MessageType::PairPending, 0x01020304, 65536);
    EXPECT_EQ(toHex(out), "AA 54 44 57 4E 01 02 16 00 01 02 03 04 00 01 00 00");
    put32(out, 0xDEADBEEF);
    EXPECT_EQ(out.size(), 1 + headerSize + 4);
    EXPECT_EQ(toHex({out.end() - 4, out.end()}), "DE AD BE EF");
}

TEST(ProtocolFraming, ParseErrorTexts) {
    struct Case {
        int value;
        const char* text;
    };
    // Values above 4 yield a text and not a null pointer, so a number cast to ParseError can still
    // be printed.
    for (const Case c :
         {Case{0, "none"}, Case{1, "bad magic"}, Case{2, "unsupported version"}, Case{3, "payload too large"},
          Case{4, "malformed"}, Case{5, "unknown"}, Case{9, "unknown"}, Case{255, "unknown"}})
        EXPECT_STREQ(toString(static_cast<ParseError>(c.value)), c.text) << c.value;
}

TEST(ProtocolFraming, TruncateUtf8KeepsWholeCharacters) {
    struct Case {
        const char* label;
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string euro = "\xE2\x82\xAC";      // three-byte character
    const std::string wave = "\xF0\x9F\x8C\x8A";  // four-byte character
    // The limit counts bytes. A cut that would fall before a continuation byte moves back to the
    // start of that character: "ab" plus a three-byte character at limit 4 gives "ab". FF, FE and
    // FD are not continuation bytes, so there the cut stays at the limit.
    const Case cases[] = {
        {"cut inside a two-byte character", "a\xC3\xA9", 2, "a"},
        {"whole two-byte character fits", "a\xC3\xA9", 3, "a\xC3\xA9"},
        {"exactly the limit", "abcd", 4, "abcd"},
        {"shorter than the limit", "ab", 64, "ab"},
        {"plain ASCII cut", "abcdef", 3, "abc"},
        {"cut after a whole character", "a\xC3\xA9z", 3, "a\xC3\xA9"},
        {"only continuation bytes", "\x80\x81\x82\x83", 2, ""},
        {"limit zero", "abc", 0, ""},
        {"three-byte character, cut after its 2nd byte", "ab" + euro, 4, "ab"},
        {"four-byte character, cut after its 3rd byte", "x" + wave + "y", 4, "x"},
        {"four-byte character kept whole", "x" + wave + "y", 5, "x" + wave},
        {"invalid lead bytes pass through", "\xFF\xFE\xFD", 2, "\xFF\xFE"},
        {"empty text", "", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(truncateUtf8(c.text, c.limit), c.expected) << c.label;
}
