#pragma once

// Two-row peak meter (L and R) from -60 to 0 dBFS with a falling peak-hold marker and a clip lamp
// per side. Passive: the editor feeds it the peaks taken from the processor on every timer tick
// and repaints it; a click clears both lamps.

#include <juce_gui_basics/juce_gui_basics.h>

namespace tidewarden::plugin {

class PeakMeter : public juce::Component {
public:
    PeakMeter() = default;
    ~PeakMeter() override;

    // One editor tick (33 ms): the largest absolute sample of each side since the last tick.
    // The bar jumps up at once and falls by at most 2/3 dB per tick; the hold marker stays 45
    // ticks and then falls at the same rate, never below the bar; a sample above 1.0 latches the
    // side's clip lamp.
    void update(float peakLeft, float peakRight);

    // Right end (exclusive) of a bar at the given level, for a meter of the given width.
    static int barEndX(float db, int width);

    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent& event) override;

    // Index 0 left, 1 right.
    float levelDb[2] = {-100.0f, -100.0f};  // displayed level in dBFS
    float holdDb[2] = {-100.0f, -100.0f};   // peak-hold marker in dBFS
    int holdTicks[2] = {0, 0};              // ticks left before the marker starts to fall
    bool clipped[2] = {false, false};       // a sample above full scale since the last click

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PeakMeter)
};

}  // namespace tidewarden::plugin
