// Text from the other side of a connection, made safe for a terminal line.

#include "net/PrintableText.h"

#include <gtest/gtest.h>

#include <string>

namespace tidewarden {
namespace {

TEST(PrintableText, EscapesEveryControlAndReplacesInvalidUtf8) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"Evil\x1b[2J\r\nINJECTED: line", "Evil\\x1b[2J\\r\\nINJECTED: line"},  // no second line, no clear screen
        {"back\bspace\x7f", "back\\x08space\\x7f"},
        {"tab\there", "tab\\there"},
        {"c1 \xc2\x85 \xc2\x9b[31m", "c1 \\u0085 \\u009b[31m"},            // C1 controls as characters
        {"stray \x85\x9b", "stray \xef\xbf\xbd\xef\xbf\xbd"},                // and as stray bytes
        {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"caf\xc3\xa9 \xe2\x99\xab \xf0\x9f\x8e\xa7 \xef\xbf\xbd", "caf\xc3\xa9 \xe2\x99\xab \xf0\x9f\x8e\xa7 \xef\xbf\xbd"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(printableText(c.text), c.expected) << c.text;
}

TEST(PrintableText, AnyBytesGiveOneLineWithoutEscapeCharacters) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (int shift = 0; shift < 4; ++shift) {
        const auto shown = printableText(all.substr(static_cast<std::size_t>(shift)) + all);
        for (char c : shown) {
            // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20
            // without the cast.
            const auto u = static_cast<unsigned char>(c);
            ASSERT_FALSE(u < 0x20 || u == 0x7f) << "a control byte passed through";
        }
        // In the input 0xc2 is followed by 0xc3, so neither pair is there to begin with; the
        // output must not create one.
        ASSERT_EQ(shown.find("\xc2\x80"), std::string::npos);
        ASSERT_EQ(shown.find("\xc2\x9b"), std::string::npos);
    }
}

}  // namespace
}  // namespace tidewarden
