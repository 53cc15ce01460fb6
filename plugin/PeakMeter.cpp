/*
 * Turns pairs of sample peaks into a drawn stereo level meter. update() moves the levels, hold
 * markers and hold counters by one tick per call, so the speed of every fall depends on how often
 * it is called; paint() only reads that state and may run any number of times. update() asks for
 * no repaint, which is left to the caller. Levels are kept down to -100 dB, while drawing clamps
 * them to the -60 to 0 dB scale.
 */
#include "plugin/PeakMeter.h"

#include "plugin/Palette.h"

#include <algorithm>
#include <cmath>

namespace tidewarden::plugin {

namespace {

constexpr float kFloorDb = -100.0f;         // "no signal"
constexpr float kScaleBottomDb = -60.0f;    // left end of the bars
constexpr float kFallPerTick = 0.6666667f;  // 20 dB per second at 33 ms ticks
constexpr int kHoldTicks = 45;              // about 1.5 s

constexpr float kBarX = 20.0f;  // the "L"/"R" labels sit left of the bars, the lamps right of them
constexpr float kRowHeight = 12.0f;
constexpr float kRowPitch = 20.0f;
constexpr float kScaleY = 36.0f;

float barWidth(int width) { return (float)width - 40.0f; }

// Maps decibels to a share of the track: -60 gives 0, -30 gives 30 / 60 = 0.5 and 0 gives 1; the
// clamp holds values off the scale at the nearer end.
float scaleFraction(float db) { return std::clamp((db - kScaleBottomDb) / -kScaleBottomDb, 0.0f, 1.0f); }

}  // namespace

PeakMeter::~PeakMeter() = default;

void PeakMeter::update(float peakLeft, float peakRight) {
    const float peaks[2] = {peakLeft, peakRight};
    for (int i = 0; i < 2; ++i) {
        // Only a finite level moves the meter: an infinity would pin it at the top for good.
        const float peak = std::isfinite(peaks[i]) ? peaks[i] : 0.0f;
        const float db = peak > 0.0f ? 20.0f * std::log10(peak) : kFloorDb;
        // The largest of three wins: the floor, the last level less one step, and the new peak.
        // Full scale followed by silence goes 0, -0.67, -1.33 and reaches -100 after about 150
        // ticks.
        levelDb[i] = std::max({kFloorDb, levelDb[i] - kFallPerTick, db});

        // Equality counts as a new peak, so a steady level keeps restarting the hold time and the
        // countdown begins once the bar drops.
        if (levelDb[i] >= holdDb[i]) {
            holdDb[i] = levelDb[i];
            holdTicks[i] = kHoldTicks;
        } else if (holdTicks[i] > 0) {
            --holdTicks[i];
        } else {
            holdDb[i] = std::max(holdDb[i] - kFallPerTick, levelDb[i]);
        }

        clipped[i] = clipped[i] || peak > 1.0f;
    }
}

// At width 356 the track is 316 wide, so -30 dB gives 20 + 158 = 178; -60 dB or less gives 20, an
// empty bar.
int PeakMeter::barEndX(float db, int width) {
    return (int)kBarX + std::max(0, juce::roundToInt(scaleFraction(db) * barWidth(width)));
}

void PeakMeter::paint(juce::Graphics& g) {
    const float width = (float)getWidth();
    const float barW = barWidth(getWidth());
    static const char* const rowNames[2] = {"L", "R"};

    for (int i = 0; i < 2; ++i) {
        const float y = kRowPitch * (float)i;

        g.setColour(tdui::dim);
        g.setFont(juce::FontOptions(11.0f, juce::Font::bold));
        g.drawText(rowNames[i], juce::Rectangle<float>(0.0f, y, 14.0f, kRowHeight), juce::Justification::centredLeft);

        const juce::Rectangle<float> track(kBarX, y, barW, kRowHeight);
        g.setColour(juce::Colours::white.withAlpha(juce::uint8{0x14}));
        g.fillRoundedRectangle(track, 6.0f);

        // The gradient spans the whole track, so a colour marks a place on the scale, not a level.
        if (scaleFraction(levelDb[i]) > 0.0f) {
            juce::ColourGradient gradient(juce::Colours::limegreen, kBarX, 0.0f, juce::Colours::red, kBarX + barW, 0.0f,
                                          false);
            gradient.addColour(0.7, juce::Colours::limegreen);
            gradient.addColour(0.85, juce::Colours::yellow);
            const int barX = (int)kBarX;
            const juce::Graphics::ScopedSaveState saved(g);
            // The whole rounded track is filled under this clip, so a short bar keeps its round
            // left end and is cut straight at the level.
            g.reduceClipRegion(barX, (int)y, barEndX(levelDb[i], getWidth()) - barX, (int)kRowHeight);
            g.setGradientFill(gradient);
            g.fillRoundedRectangle(track, 6.0f);
        }

        if (holdDb[i] > kScaleBottomDb) {
            const float x = scaleFraction(holdDb[i]) * barW + kBarX;
            g.setColour(holdDb[i] > -0.1f ? juce::Colours::red : juce::Colours::white.withAlpha(juce::uint8{0xd9}));
            // The marker is 2 wide and centred on x; the limit keeps it inside the track at 0 dB,
            // where a 316 track gets it at 333 to 335.
            g.fillRect(juce::Rectangle<float>(std::min(kBarX + barW - 2.0f, x) - 1.0f, y, 2.0f, kRowHeight));
        }

        g.setColour(clipped[i] ? juce::Colours::red : juce::Colours::white.withAlpha(juce::uint8{0x1a}));
        g.fillEllipse(width - kRowHeight, y, kRowHeight, kRowHeight);
    }

    g.setColour(tdui::dim);
    g.setFont(juce::FontOptions(10.0f));
    for (const int db : {-48, -36, -24, -12, 0}) {
        const float centreX = kBarX + barW * (60.0f + (float)db) / 60.0f;
        g.drawText(juce::String(db), juce::Rectangle<float>(centreX - 14.0f, kScaleY, 28.0f, 12.0f),
                   juce::Justification::centred);
    }
}

void PeakMeter::mouseDown(const juce::MouseEvent&) {
    clipped[0] = clipped[1] = false;
    repaint();
}

}  // namespace tidewarden::plugin
