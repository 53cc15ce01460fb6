// Text from the other side of a connection, made safe for a terminal line.

#include "base/PrintableText.h"

#include <gtest/gtest.h>

#include <string>

namespace tidewarden {
namespace {

TEST(PrintableText, EscapesEveryControlAndReplacesInvalidUtf8) {
    struct Case {
        std::string text, expected;
    };
    // The NUL row passes its length, since a plain literal would end at the zero. Some literals
    // are split because a hex escape would otherwise swallow following letters such as f and d.
    const Case cases[] = {
        {"Evil\x1b[2J\r\nINJECTED: line", "Evil\\x1b[2J\\r\\nINJECTED: line"},  // no second line, no clear screen
        {"back\bspace\x7f", "back\\x08space\\x7f"},
        {"tab\there", "tab\\there"},
        {"c1 \xc2\x85 \xc2\x9b[31m", "c1 \\u0085 \\u009b[31m"},  // C1 controls as characters
        {"stray \x85\x9b", "stray \xef\xbf\xbd\xef\xbf\xbd"},    // and as stray bytes
        {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"caf\xc3\xa9 \xe2\x99\xab \xf0\x9f\x8e\xa7 \xef\xbf\xbd",
         "caf\xc3\xa9 \xe2\x99\xab \xf0\x9f\x8e\xa7 \xef\xbf\xbd"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"abc\xe2\x80\xae"
         "fdp.exe",
         "abc\\u202efdp.exe"},  // a right-to-left override
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base::printableText(c.text), c.expected) << c.text;
}

TEST(PrintableText, AnyBytesGiveOneLineWithoutEscapeCharacters) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (int shift = 0; shift < 4; ++shift) {
        // Leaving off the first 0 to 3 bytes moves the rest to other offsets, and the second copy
        // follows straight after byte FF.
        const auto shown = base::printableText(all.substr(static_cast<std::size_t>(shift)) + all);
        for (char c : shown) {
            // Where char is signed, bytes from 0x80 up are negative and would wrongly count as
            // below 0x20.
            const auto u = static_cast<unsigned char>(c);
            ASSERT_FALSE(u < 0x20 || u == 0x7f) << "a control byte passed through";
        }
        // C2 80 is U+0080 in UTF-8. It would appear if a stray byte 80 were taken for the
        // character of that number instead of being replaced.
        ASSERT_EQ(shown.find("\xc2\x80"), std::string::npos);
        ASSERT_EQ(shown.find("\xc2\x9b"), std::string::npos);
    }
}

// A phone can pick any name of up to 64 bytes; shown inside our own sentences it must stay a name.
TEST(DisplayName, CannotCloseOurQuotesTurnTheLineOrStartAnother) {
    const std::string apostrophe = "\xca\xbc";  // U+02BC
    struct Case {
        std::string name, expected;
    };
    // Unlike printableText, which shows what it found, displayName removes or replaces it. Each
    // quotation mark becomes one U+02BC, a run of line breaks and blanks becomes one space, and
    // spaces at the ends go. Direction controls vanish without leaving a space, while invalid
    // bytes and the noncharacter U+FFFF turn into U+FFFD.
    const Case cases[] = {
        // The name that faked the verification sentence on the approval card.
        {"x\xe2\x80\x9d wants to pair. Pair only if the phone shows 0000.",
         "x" + apostrophe + " wants to pair. Pair only if the phone shows 0000."},
        {"\"quoted\" 'single' `back`", apostrophe + "quoted" + apostrophe + " " + apostrophe + "single" + apostrophe +
                                           " " + apostrophe + "back" + apostrophe},
        {"\xe2\x80\x9c\xe2\x80\x98\xe2\x80\x9e\xc2\xab\xc2\xbb\xe2\x80\xb9\xe2\x80\xb3\xef\xbc\x82\xe3\x80\x8c\xe3\x80"
         "\x9d",
         apostrophe + apostrophe + apostrophe + apostrophe + apostrophe + apostrophe + apostrophe + apostrophe +
             apostrophe + apostrophe},
        {"Anna\xe2\x80\x99s iPhone", "Anna" + apostrophe + "s iPhone"},
        {"line\none\r\n\tline two", "line one line two"},  // one line, one space each
        {"next\xc2\x85line\xe2\x80\xa8sep\xe2\x80\xa9par", "next line sep par"},
        {"  \x1b[31m red  ", "[31m red"},
        {"evil\xe2\x80\xae"
         "gnp.exe\xe2\x80\xac",
         "evilgnp.exe"},  // direction controls go
        {"\xe2\x80\x8f\xe2\x80\x8e\xd8\x9c\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9\xe2\x80\xaa\xe2\x80\xab\xe2"
         "\x80\xacok",
         "ok"},
        {"bad \xff\xfe byte \xef\xbf\xbf", "bad \xef\xbf\xbd\xef\xbf\xbd byte \xef\xbf\xbd"},
        {"Studio Mac \xc2\xb7 Logic \xe2\x99\xab",
         "Studio Mac \xc2\xb7 Logic \xe2\x99\xab"},  // ordinary names unchanged
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base::displayName(c.name), c.expected) << c.name;
}

TEST(DisplayName, AnyBytesGiveOneLineWithoutQuotesOrDirectionControls) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // Valid multi-byte characters that must not survive: a closing quote, a right-to-left
    // override, an isolate end, a line separator and a fullwidth quote. The ascending bytes alone
    // never form such a sequence, because each lead byte is followed by the next higher value and
    // not by a continuation byte.
    const std::string tricky = "\xe2\x80\x9d\xe2\x80\xae\xe2\x81\xa9\xe2\x80\xa8\xef\xbc\x82";
    for (int shift = 0; shift < 4; ++shift) {
        const std::string shown = base::displayName(all.substr(static_cast<std::size_t>(shift)) + tricky + all);
        const auto* p = reinterpret_cast<const unsigned char*>(shown.data());
        for (std::size_t i = 0; i < shown.size();) {
            // The forbidden characters span several bytes, so the output is checked character by
            // character. The loop moves on by the decoded length, which must be at least 1 for it
            // to end.
            const auto [c, length] = base::decodeUtf8(p + i, shown.size() - i);
            ASSERT_FALSE(base::isControlCharacter(c) || base::isBidiControl(c) || base::isQuotationMark(c) ||
                         c == 0x2028 || c == 0x2029)
                << "U+" << std::hex << static_cast<unsigned>(c) << " passed through";
            i += length;
        }
    }
}

}  // namespace
}  // namespace tidewarden
