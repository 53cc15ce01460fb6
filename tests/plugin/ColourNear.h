#pragma once

// Pixel comparisons for the tests that paint: every channel of a colour, alpha included, within a
// tolerance (antialiasing and blending move a channel by a step or two).

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace tidewarden::test {

inline ::testing::AssertionResult near(juce::Colour actual, juce::Colour expected, int tolerance = 3) {
    const int d =
        std::max({std::abs(actual.getRed() - expected.getRed()), std::abs(actual.getGreen() - expected.getGreen()),
                  std::abs(actual.getBlue() - expected.getBlue()), std::abs(actual.getAlpha() - expected.getAlpha())});
    return d <= tolerance ? ::testing::AssertionSuccess()
                          : ::testing::AssertionFailure() << actual.toDisplayString(true) << " is not within "
                                                          << tolerance << " of " << expected.toDisplayString(true);
}

}  // namespace tidewarden::test
