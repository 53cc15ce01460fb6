/*
 * Small argument lists and single strings go into the command-line parsers, which signal failure
 * with an empty result and, for option lists and latency, an error sentence too. The option tests
 * share one table of known options. Nothing is kept from one test to the next, so their order does
 * not matter.
 */
#include "cli/Arguments.h"

#include <gtest/gtest.h>

using namespace tidewarden::cli;

namespace {
// The bool says whether an option takes a value: "tone" must be followed by one, "pair" stands
// alone.
const std::vector<OptionSpec> kSpecs{{"tone", true}, {"pair", false}, {"port", true}};
}

TEST(Arguments, ParsesValuesAndFlags) {
    std::string error;
    const auto a = parseArguments({"--tone", "440", "--pair", "--port", "50001"}, kSpecs, &error);
    ASSERT_TRUE(a.has_value()) << error;
    EXPECT_EQ(a->get("tone"), "440");
    EXPECT_TRUE(a->has("pair"));
    EXPECT_EQ(a->get("port"), "50001");
    EXPECT_FALSE(a->has("wav"));
}

TEST(Arguments, BadInputGetsOneSentence) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"tone"}, "unknown option tone"},
        {{"-tone", "1"}, "unknown option -tone"},
        {{"--tone"}, "option --tone needs a value"},
        {{"--pair", "--pair"}, "option --pair is given twice"},
        {{"--pairx"}, "unknown option --pairx"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parseArguments(c.args, kSpecs, &error).has_value());
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(Arguments, Numbers) {
    EXPECT_EQ(parseInteger("50001", 1, 65535), 50001);
    // 65536 is one past the upper bound and the run of nines fits no 64-bit integer; both must be
    // refused, not wrapped or clamped.
    for (const char* bad : {"", "-1", "+5", "1e3", "65536", "12 ", "0x10", "99999999999999999999"})
        EXPECT_FALSE(parseInteger(bad, 1, 65535).has_value()) << bad;
    EXPECT_EQ(parsePositiveNumber("440"), 440.0);
    EXPECT_EQ(parsePositiveNumber("0.5"), 0.5);
    for (const char* bad : {"", "0", "-3", "nan", "inf", "1e999", "1.2.3", "abc"})
        EXPECT_FALSE(parsePositiveNumber(bad).has_value()) << bad;
}

// Latency is given in milliseconds and returned in seconds, so "60" becomes 0.06; both ends of the
// range, 30 and 1000, are allowed.
TEST(Arguments, Latency) {
    std::string error;
    EXPECT_EQ(parseLatency("60", &error), 0.06);
    EXPECT_EQ(parseLatency("30", &error), 0.03);
    EXPECT_EQ(parseLatency("1000", &error), 1.0);
    for (const char* bad : {"", "29", "1001", "0", "-60", "60.5", "60ms", " 60"}) {
        // Cleared so that the sentence left by the previous case cannot satisfy the check below.
        error.clear();
        EXPECT_FALSE(parseLatency(bad, &error).has_value()) << bad;
        EXPECT_EQ(error, "--latency must be a whole number of milliseconds from 30 to 1000") << bad;
    }
}
