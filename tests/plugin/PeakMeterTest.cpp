// The level meter: the per-tick update of bars, hold markers and clip lamps, and what a 240-pixel
// meter paints, read back from the pixels of an image it painted into.

#include "plugin/Palette.h"
#include "plugin/PeakMeter.h"

#include "tests/plugin/ColourNear.h"
#include "tests/plugin/JuceTestEnvironment.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

using namespace tidewarden::plugin;

namespace {

// Two thirds of a dB per tick: 90 ticks take a bar through the 60 dB of the scale.
constexpr float kTick = 0.6666667f;
constexpr int kWidth = 240;  // bars from x 20 to x 220, lamps at x 228
constexpr int kHeight = 54;
// The rows are 12 px high and start at y 0 and y 20, so both samples lie 6 px below the top of
// their row.
constexpr int kRowL = 6;   // middle of the "L" row
constexpr int kRowR = 26;  // middle of the "R" row

// Expects a peak above zero, as the logarithm of 0 is minus infinity. 0.5 gives about -6.02 dB and
// 0.25 about -12.04 dB.
float dbOf(float peak) { return 20.0f * std::log10(peak); }

std::vector<float> silence(int ticks) { return std::vector<float>(static_cast<size_t>(ticks), 0.0f); }

// Takes the first sequence by value and extends that copy, so calls can be nested: concat({1.0f},
// silence(90)) is one loud tick followed by 90 silent ones.
std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The meter as it sits on its card in the editor.
juce::Image render(PeakMeter& meter) {
    // The size comes first, because the meter is painted directly, without a window or a layout to
    // give it one.
    meter.setSize(kWidth, kHeight);
    juce::Image image(juce::Image::ARGB, kWidth, kHeight, true);
    juce::Graphics g(image);
    // An opaque card lies beneath everything, so the meter's translucent parts blend into fixed
    // colours that can be calculated in advance.
    g.fillAll(tdui::card);
    meter.paint(g);
    return image;
}

juce::Image renderEmpty() {
    // A new meter has its bars and markers at -100 dB, so this shows only the fixed parts: tracks,
    // unlit lamps and labels. The paint tests compare against it to find what a level added.
    PeakMeter meter;
    return render(meter);
}

using tidewarden::test::near;

// Where the track shows with no fill over it: the card under white at alpha 0x14.
const juce::Colour kTrack = tdui::card.overlaidWith(juce::Colours::white.withAlpha(juce::uint8{0x14}));
// 0x1a is about 10 % white, slightly more than the track has.
const juce::Colour kUnlitLamp = tdui::card.overlaidWith(juce::Colours::white.withAlpha(juce::uint8{0x1a}));

// ---- update -------------------------------------------------------------------------------------

struct LevelCase {
    const char* name;
    // An empty list means that no update happens at all, which checks the starting value.
    std::vector<float> peaks;  // one per tick, fed to both sides
    float levelDb;
};

class PeakMeterLevel : public ::testing::TestWithParam<LevelCase> {};

// Each tick leaves the bar at the highest of three values: the new peak, the old level less 2/3
// dB, and the -100 dB floor.
TEST_P(PeakMeterLevel, BarJumpsUpAtOnceAndFallsTwoThirdsDbPerTick) {
    PeakMeter meter;
    for (float p : GetParam().peaks) meter.update(p, p);
    // The level is reached by repeated float subtraction, up to 200 times, so small rounding
    // errors are allowed for.
    EXPECT_NEAR(meter.levelDb[0], GetParam().levelDb, 1e-3f);
    EXPECT_NEAR(meter.levelDb[1], GetParam().levelDb, 1e-3f);
}

// After 1.0 a peak of 0.1 (-20 dB) is below the fallen bar at -0.67 dB and changes nothing. After
// 30 silent ticks the bar is at -20 dB, and the same peak now holds it there. After 10 silent
// ticks it is at -6.67 dB, so 0.5 lifts it to -6.02. 200 silent ticks would take off 133 dB, which
// the floor cuts short at -100.
INSTANTIATE_TEST_SUITE_P(
    Sequences, PeakMeterLevel,
    ::testing::Values(LevelCase{"StartsAtTheFloor", {}, -100.0f},
                      LevelCase{"SilenceStaysAtTheFloor", silence(5), -100.0f}, LevelCase{"FullScale", {1.0f}, 0.0f},
                      LevelCase{"HalfScale", {0.5f}, -6.0206f}, LevelCase{"OneTickOfSilence", {1.0f, 0.0f}, -kTick},
                      LevelCase{"FullScaleToTheBottomIn90Ticks", concat({1.0f}, silence(90)), -60.0f},
                      LevelCase{"NeverBelowTheFloor", concat({1.0f}, silence(200)), -100.0f},
                      LevelCase{"QuieterPeakDoesNotPullItDown", {1.0f, 0.1f}, -kTick},
                      LevelCase{"SteadyPeakHoldsTheBar", concat(concat({1.0f}, silence(30)), {0.1f, 0.1f}), -20.0f},
                      LevelCase{"LouderPeakJumpsUpDuringAFall", concat(concat({1.0f}, silence(10)), {0.5f}), -6.0206f},
                      LevelCase{"JumpsUpFromQuiet", {0.01f, 0.5f}, -6.0206f}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(PeakMeterHold, StaysFortyFiveTicksThenFallsAtTheBarsRate) {
    PeakMeter meter;
    // Only the left side gets a peak, so the right one shows at the end that the sides are held
    // separately.
    meter.update(0.5f, 0.0f);
    const float peak = dbOf(0.5f);
    EXPECT_FLOAT_EQ(meter.holdDb[0], peak);
    EXPECT_EQ(meter.holdTicks[0], 45);

    // The count goes down before the marker moves: on tick 45 it reaches 0 with the marker still
    // at the peak, and the first fall comes on tick 46.
    for (int tick = 1; tick <= 45; ++tick) {
        meter.update(0.0f, 0.0f);
        ASSERT_FLOAT_EQ(meter.holdDb[0], peak) << "tick " << tick;
        ASSERT_EQ(meter.holdTicks[0], 45 - tick) << "tick " << tick;
    }
    for (int fall = 1; fall <= 10; ++fall) {
        meter.update(0.0f, 0.0f);
        ASSERT_NEAR(meter.holdDb[0], peak - kTick * static_cast<float>(fall), 1e-3f) << "falling tick " << fall;
        ASSERT_EQ(meter.holdTicks[0], 0);
    }
    // The right side saw only silence: nothing to hold.
    EXPECT_FLOAT_EQ(meter.holdDb[1], -100.0f);
}

TEST(PeakMeterHold, FallsNoFurtherThanTheBar) {
    // Full scale, then a steady -12 dB: the bar settles at -12 dB after 18 ticks, the marker leaves
    // 0 dB after 45 and stops on the bar.
    PeakMeter meter;
    meter.update(1.0f, 1.0f);
    const float steady = dbOf(0.25f);
    // The left marker has 12.04 dB to fall after its hold, so it meets the bar at about tick 64.
    // The silent right side needs 45 ticks of hold and 150 of fall, about 195, so 200 is just
    // enough for both. The order marker above or at the bar is checked on every tick, not only at
    // the end.
    for (int tick = 1; tick <= 200; ++tick) {
        meter.update(0.25f, 0.0f);
        ASSERT_GE(meter.holdDb[0], meter.levelDb[0]) << "tick " << tick;
        ASSERT_GE(meter.holdDb[1], meter.levelDb[1]) << "tick " << tick;
    }
    EXPECT_NEAR(meter.levelDb[0], steady, 1e-3f);
    EXPECT_NEAR(meter.holdDb[0], steady, 1e-3f);
    EXPECT_FLOAT_EQ(meter.levelDb[1], -100.0f);
    EXPECT_FLOAT_EQ(meter.holdDb[1], -100.0f);
}

TEST(PeakMeterHold, NewPeakRestartsTheHold) {
    PeakMeter meter;
    meter.update(0.5f, 0.5f);
    // 45 ticks of hold and 5 of fall bring both markers to about -9.35 dB, so the next peak meets
    // a marker that is already moving.
    for (int tick = 0; tick < 50; ++tick) meter.update(0.0f, 0.0f);
    ASSERT_LT(meter.holdDb[0], dbOf(0.5f));
    // 0.9 is about -0.92 dB and lies above the right marker, which jumps there and starts a new
    // count of 45. The left side gets silence and must keep its expired count.
    meter.update(0.0f, 0.9f);
    EXPECT_EQ(meter.holdTicks[0], 0);
    EXPECT_NEAR(meter.holdDb[1], dbOf(0.9f), 1e-4f);
    EXPECT_EQ(meter.holdTicks[1], 45);
}

struct ClipCase {
    float peak;
    bool lit;
};

class PeakMeterClip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(PeakMeterClip, OnlyAboveFullScaleLightsTheLampUntilAClick) {
    const auto [peak, lit] = GetParam();
    PeakMeter meter;
    meter.update(peak, 0.5f);
    // 300 silent ticks are far more than the bar and marker need to reach the floor, so a lamp
    // that is still lit doesn't depend on either of them.
    for (int tick = 0; tick < 300; ++tick) meter.update(0.0f, 0.0f);
    EXPECT_EQ(meter.clipped[0], lit);
    EXPECT_FALSE(meter.clipped[1]);

    const auto image = render(meter);
    // x 234 is well inside the lamp, which starts at x 228. The right side peaked at only 0.5 and
    // must stay unlit next to a lit left one.
    EXPECT_TRUE(near(image.getPixelAt(234, kRowL), lit ? juce::Colours::red : kUnlitLamp, 2));
    EXPECT_TRUE(near(image.getPixelAt(234, kRowR), kUnlitLamp, 2));
}

// 1.0 and 1.0001 lie on either side of the limit: full scale itself doesn't count as clipping, the
// smallest step tested above it does.
INSTANTIATE_TEST_SUITE_P(Peaks, PeakMeterClip,
                         ::testing::Values(ClipCase{0.5f, false}, ClipCase{1.0f, false}, ClipCase{1.0001f, true},
                                           ClipCase{4.0f, true}));

TEST(PeakMeterClip, ClickClearsBothLamps) {
    PeakMeter meter;
    meter.setSize(kWidth, kHeight);
    meter.update(1.5f, 1.5f);
    ASSERT_TRUE(meter.clipped[0] && meter.clipped[1]);

    const auto now = juce::Time::getCurrentTime();
    // The click is at (10, 40), far from the lamps, so it also shows that the place of the click
    // doesn't matter. The event is built by hand and passed straight to mouseDown(), so no real
    // mouse or window is involved.
    const juce::MouseEvent click(juce::Desktop::getInstance().getMainMouseSource(), {10.0f, 40.0f}, {},
                                 juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &meter, &meter, now,
                                 {10.0f, 40.0f}, now, 1, false);
    meter.mouseDown(click);
    EXPECT_FALSE(meter.clipped[0]);
    EXPECT_FALSE(meter.clipped[1]);
    // 1.5 is about +3.5 dB. The meter stores levels above 0 dB as they are, and only the drawing
    // stops at the end of the bar.
    EXPECT_FLOAT_EQ(meter.levelDb[0], 20.0f * std::log10(1.5f)) << "a click clears the lamps only";

    const auto image = render(meter);
    EXPECT_TRUE(near(image.getPixelAt(234, kRowL), kUnlitLamp, 2));
    EXPECT_TRUE(near(image.getPixelAt(234, kRowR), kUnlitLamp, 2));
}

// ---- paint --------------------------------------------------------------------------------------

struct FillCase {
    float levelDb;
    int endX;  // first pixel right of the fill
};

class PeakMeterFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(PeakMeterFill, EndsAtTheLevelsPlaceOnTheScale) {
    const auto [level, endX] = GetParam();
    PeakMeter meter;
    // Sets the level directly instead of through update(), so the marker stays at the floor and
    // can't hide the end of the fill.
    meter.levelDb[0] = level;
    const auto image = render(meter);
    const auto empty = renderEmpty();

    // The scale has 200 px for 60 dB, so the end is 220 + dB * 200 / 60, rounded: -30 gives 120,
    // -48 gives 60, and -6.0206 gives 199.93, thus 200. Levels above 0 dB stay at 220.
    EXPECT_EQ(PeakMeter::barEndX(level, kWidth), endX);
    // Left of the end: opaque gradient; from the end on: the empty track, as if nothing were there.
    const auto inside = image.getPixelAt(endX - 1, kRowL);
    EXPECT_EQ(inside.getAlpha(), 0xff);
    // The last filled pixel must differ clearly from the bare track, otherwise a fill that ends
    // too early could pass.
    EXPECT_FALSE(near(inside, kTrack, 20)) << "x " << endX - 1;
    for (int x = endX; x < kWidth; ++x)
        ASSERT_EQ(image.getPixelAt(x, kRowL).getARGB(), empty.getPixelAt(x, kRowL).getARGB()) << "x " << x;
    // The other row is untouched.
    for (int x = 0; x < kWidth; ++x)
        ASSERT_EQ(image.getPixelAt(x, kRowR).getARGB(), empty.getPixelAt(x, kRowR).getARGB()) << "x " << x;
}

INSTANTIATE_TEST_SUITE_P(Levels, PeakMeterFill,
                         ::testing::Values(FillCase{-6.0206f, 200}, FillCase{-6.0f, 200}, FillCase{-30.0f, 120},
                                           FillCase{-48.0f, 60}, FillCase{0.0f, 220}, FillCase{6.0f, 220}));

TEST(PeakMeterPaint, EmptyTrackSpansTwentyToTwoHundredTwenty) {
    const auto image = renderEmpty();
    // x 19 and x 220 are the nearest pixels outside the track, so its start is inclusive and its
    // end exclusive.
    EXPECT_TRUE(near(image.getPixelAt(19, kRowL), tdui::card, 0));
    EXPECT_TRUE(near(image.getPixelAt(120, kRowL), kTrack, 1));
    EXPECT_TRUE(near(image.getPixelAt(120, kRowR), kTrack, 1));
    EXPECT_TRUE(near(image.getPixelAt(220, kRowL), tdui::card, 0));
    EXPECT_TRUE(near(image.getPixelAt(224, kRowL), tdui::card, 0)) << "gap before the lamp";
    // Row 16 lies between the rows, which cover y 0 to 11 and 20 to 31.
    EXPECT_TRUE(near(image.getPixelAt(120, 16), tdui::card, 0)) << "gap between the rows";
}

struct GradientCase {
    float levelDb;
    int x;
    juce::Colour colour;
};

class PeakMeterGradient : public ::testing::TestWithParam<GradientCase> {};

// The gradient belongs to the whole scale and the level only decides how much of it is uncovered:
// x 190 is the same yellow at -1 dB as at -6 dB.
TEST_P(PeakMeterGradient, ColourFollowsThePlaceOnTheScaleNotTheLevel) {
    const auto [level, x, colour] = GetParam();
    PeakMeter meter;
    meter.levelDb[1] = level;
    const auto image = render(meter);
    EXPECT_TRUE(near(image.getPixelAt(x, kRowR), colour, 8)) << "x " << x << " at " << level << " dB";
}

// A pixel's place in dB is (x - 20) * 0.3 - 60, so x 190 is -9 dB. Each x must lie left of the
// fill's end for its level: -1 dB ends at about 217 and -6 dB at 200.
INSTANTIATE_TEST_SUITE_P(Places, PeakMeterGradient,
                         ::testing::Values(GradientCase{-1.0f, 25, juce::Colours::limegreen},   // -58 dB
                                           GradientCase{-1.0f, 90, juce::Colours::limegreen},   // -39 dB
                                           GradientCase{-40.0f, 60, juce::Colours::limegreen},  // -48 dB
                                           GradientCase{-1.0f, 159, juce::Colours::limegreen},  // -18 dB, still green
                                           GradientCase{-1.0f, 190, juce::Colours::yellow},     // -9 dB
                                           GradientCase{-6.0f, 190, juce::Colours::yellow},
                                           GradientCase{0.0f, 218, juce::Colour(0xffff1100)}));  // almost red at 0 dB

struct MarkerCase {
    float holdDb;
    int x;  // a pixel inside the 2-pixel marker
    juce::Colour colour;
};

class PeakMeterMarker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(PeakMeterMarker, SitsAtTheHeldLevelRedNearFullScale) {
    const auto [hold, x, colour] = GetParam();
    PeakMeter meter;
    // The bar stays at the floor, so the marker stands alone on the bare track and its blended
    // colour can be predicted.
    meter.holdDb[0] = hold;
    const auto image = render(meter);
    const auto empty = renderEmpty();
    EXPECT_TRUE(near(image.getPixelAt(x, kRowL), colour, 2)) << "x " << x;
    for (int px = 0; px < kWidth; ++px) {
        // The case names one pixel of the marker, and the other may be on either side, so two
        // pixels each way are left out. Everywhere else the row must match an empty meter exactly.
        if (std::abs(px - x) > 2) {
            ASSERT_EQ(image.getPixelAt(px, kRowL).getARGB(), empty.getPixelAt(px, kRowL).getARGB()) << "x " << px;
        }
    }
}

const juce::Colour kWhiteMarker = kTrack.overlaidWith(juce::Colours::white.withAlpha(juce::uint8{0xd9}));

// -0.2 dB would be at x 219.3, too close to the end for 2 px, so the marker moves back to 218 and
// 219. It is still white there and red at -0.05 dB, so the change lies between those two levels.
INSTANTIATE_TEST_SUITE_P(Holds, PeakMeterMarker,
                         ::testing::Values(MarkerCase{-30.0f, 119, kWhiteMarker},  // x 120: 119..121
                                           MarkerCase{-30.0f, 120, kWhiteMarker},
                                           MarkerCase{-0.2f, 218, kWhiteMarker},  // kept inside the bar
                                           MarkerCase{-0.05f, 218, juce::Colours::red},
                                           MarkerCase{0.0f, 217, juce::Colours::red},
                                           MarkerCase{3.0f, 218, juce::Colours::red}));

// Goes through update(), unlike the cases above, so bar and marker both come from one real peak of
// exactly 1.0. The marker turns red while the lamp stays dark.
TEST(PeakMeterPaint, FullScaleSampleShowsAFullBarAndARedMarkerWithoutTheLamp) {
    PeakMeter meter;
    meter.update(1.0f, 1.0f);
    const auto image = render(meter);
    EXPECT_TRUE(near(image.getPixelAt(218, kRowL), juce::Colours::red, 2));
    EXPECT_TRUE(near(image.getPixelAt(218, kRowR), juce::Colours::red, 2));
    EXPECT_TRUE(near(image.getPixelAt(234, kRowL), kUnlitLamp, 2));
    EXPECT_TRUE(near(image.getPixelAt(100, kRowL), juce::Colours::limegreen, 8));
}

TEST(PeakMeterPaint, BelowTheScaleDrawsNothing) {
    // -60 dB is the left end of the scale, where the fill has no width. Even there, neither a
    // sliver of the bar nor a marker may appear, and the whole image is compared to catch a stray
    // pixel anywhere.
    for (const float db : {-60.0f, -70.0f, -100.0f}) {
        PeakMeter meter;
        meter.levelDb[0] = meter.levelDb[1] = db;
        meter.holdDb[0] = meter.holdDb[1] = db;
        const auto image = render(meter);
        const auto empty = renderEmpty();
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                ASSERT_EQ(image.getPixelAt(x, y).getARGB(), empty.getPixelAt(x, y).getARGB())
                    << db << " dB at " << x << ", " << y;
    }
}

// Columns in [from, to) and rows in [top, bottom) where anything but the card shows.
juce::Range<int> inkColumns(const juce::Image& image, int from, int to, int top, int bottom) {
    // -1 stands for nothing found yet, which works because columns are never negative.
    int first = -1, last = -1;
    for (int x = from; x < to; ++x)
        for (int y = top; y < bottom; ++y)
            if (image.getPixelAt(x, y) != tdui::card) {
                if (first < 0) first = x;
                last = x;
                // One differing pixel is enough for a column, so the rest of its rows are skipped.
                // The range returned below ends one past the last such column, as juce::Range
                // excludes its end.
                break;
            }
    return first < 0 ? juce::Range<int>() : juce::Range<int>(first, last + 1);
}

TEST(PeakMeterPaint, ScaleLabelsAreCentredUnderTheirPlaces) {
    const auto image = renderEmpty();
    for (const int centre : {60, 100, 140, 180, 220}) {  // -48, -36, -24, -12, 0 dB
        // The labels are 40 px apart, so a window of 14 px each way holds a whole label without
        // touching its neighbours.
        const auto ink = inkColumns(image, centre - 14, centre + 14, 36, 48);
        ASSERT_FALSE(ink.isEmpty()) << "label at " << centre;
        // With the end exclusive, the mean of both ends is the true middle: columns 54 to 65 give
        // (54 + 66) / 2 = 60. The slack is for the uneven space that glyphs have at their sides.
        EXPECT_NEAR((ink.getStart() + ink.getEnd()) / 2.0, centre, 1.5) << "label at " << centre;
    }
    // Nothing else in the scale's band, and nothing below it.
    EXPECT_TRUE(inkColumns(image, 0, 45, 32, kHeight).isEmpty());
    EXPECT_TRUE(inkColumns(image, 0, kWidth, 48, kHeight).isEmpty());
    // "-48" is wider than "0".
    EXPECT_GT(inkColumns(image, 46, 74, 36, 48).getLength(), inkColumns(image, 206, 234, 36, 48).getLength());
}

TEST(PeakMeterPaint, RowLabelsSitLeftOfTheBars) {
    const auto image = renderEmpty();
    for (const int top : {0, 20}) {
        // Looks only at the 20 columns before the bar and the 12 rows of this label, so the track
        // can't count as ink.
        const auto ink = inkColumns(image, 0, 20, top, top + 12);
        ASSERT_FALSE(ink.isEmpty()) << "row at " << top;
        EXPECT_LE(ink.getStart(), 2);
        // Leaves at least 6 px free between the letter and the start of the bar.
        EXPECT_LE(ink.getEnd(), 14);
    }
}

}  // namespace

// A level that is not a number (an infinity or a NaN reaching the meter) neither moves the bar,
// the hold or the lamp, nor keeps the meter from falling back to the floor.
TEST(PeakMeterLevel, NonFiniteLevelsAreIgnored) {
    // NaN makes comparisons false and infinities make them extreme, so each can slip past a plain
    // maximum or limit in its own way.
    for (const float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()}) {
        PeakMeter meter;
        // A normal level comes first, so there is a bar and a marker that the bad value could
        // disturb.
        meter.update(0.5f, 0.5f);
        meter.update(bad, bad);
        // This also catches a NaN in either level, as no comparison with it holds. A stored
        // +infinity would fail the next check.
        EXPECT_NEAR(meter.levelDb[0], meter.levelDb[1], 1e-6f);
        EXPECT_LT(meter.levelDb[0], 0.0f);
        EXPECT_FALSE(meter.clipped[0]);
        // From -6 dB the marker needs 45 ticks of hold and about 141 of fall to reach the floor,
        // so 300 leaves plenty. A bad value still stored would keep it from getting there.
        for (int tick = 0; tick < 300; ++tick) meter.update(0.0f, 0.0f);
        EXPECT_TRUE(std::isfinite(meter.levelDb[0]) && std::isfinite(meter.holdDb[0]));
        EXPECT_LE(meter.holdDb[0], -59.0f) << bad;
    }
}
