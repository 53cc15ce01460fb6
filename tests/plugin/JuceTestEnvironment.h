#pragma once

// JUCE's timers and leak checks want a message manager: tests that use JUCE include this header
// once, and the test thread becomes the message thread for the whole run.

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <memory>

namespace tidewarden::test {

class JuceEnvironment : public ::testing::Environment {
public:
    void SetUp() override { juce_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce_.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce_;
};

inline const auto* const kJuceEnvironment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

}  // namespace tidewarden::test
