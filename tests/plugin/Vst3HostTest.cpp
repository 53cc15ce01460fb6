// Loads the built Tidewarden.vst3 through JUCE's VST3 hosting classes, as a DAW would, and checks
// what a host sees: its name and buses, the layouts it accepts and refuses, and that audio passes
// through it bit for bit.
#include <juce_audio_processors/juce_audio_processors.h>

#include "tests/plugin/JuceTestEnvironment.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

namespace {

using Set = juce::AudioChannelSet;

juce::String bundlePath() {
    const char* path = std::getenv("TIDEWARDEN_VST3");
    return path != nullptr ? juce::File(path).getFullPathName() : juce::String();
}

class Vst3Host : public ::testing::Test {
protected:
    void SetUp() override {
        const auto path = bundlePath();
        ASSERT_TRUE(juce::File(path).isDirectory()) << "no bundle at TIDEWARDEN_VST3=" << path;
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile(found, path);
        ASSERT_EQ(found.size(), 1) << "plug-ins found in " << path;
        description = *found[0];
        juce::String error;
        instance = format.createInstanceFromDescription(description, 48000.0, 512, error);
        ASSERT_NE(instance, nullptr) << error;
    }

    juce::AudioProcessor::BusesLayout layoutOf(const Set& in, const Set& out) const {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add(in);
        l.outputBuses.add(out);
        return l;
    }

    // Plays `blocks` blocks of random audio through the instance on `set` and expects every
    // output sample to be the input sample, bit for bit.
    void expectBitExactPassThrough(const Set& set, int blocks) {
        ASSERT_TRUE(instance->setBusesLayout(layoutOf(set, set))) << set.getDescription();
        const int channels = set.size();
        instance->prepareToPlay(48000.0, 512);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (int b = 0; b < blocks; ++b) {
            juce::AudioBuffer<float> buffer(channels, 512);
            for (int c = 0; c < channels; ++c)
                for (int j = 0; j < 512; ++j) buffer.setSample(c, j, dist(rng));
            const juce::AudioBuffer<float> original(buffer);
            juce::MidiBuffer midi;
            instance->processBlock(buffer, midi);
            for (int c = 0; c < channels; ++c)
                ASSERT_EQ(std::memcmp(buffer.getReadPointer(c), original.getReadPointer(c), 512 * sizeof(float)), 0)
                    << set.getDescription() << " channel " << c << " block " << b;
        }
        instance->releaseResources();
    }

    juce::PluginDescription description;
    std::unique_ptr<juce::AudioPluginInstance> instance;
};

}  // namespace

TEST_F(Vst3Host, SeesTheIdentityAndTheBuses) {
    EXPECT_EQ(description.name, "Tidewarden");
    EXPECT_EQ(description.manufacturerName, "Tidewarden Audio");
    EXPECT_EQ(description.version, "0.1.8");
    EXPECT_EQ(description.category, "Fx|Tools");
    EXPECT_FALSE(description.isInstrument);
    EXPECT_EQ(instance->getName(), "Tidewarden");
    ASSERT_EQ(instance->getBusCount(true), 1);
    ASSERT_EQ(instance->getBusCount(false), 1);
    EXPECT_EQ(instance->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(instance->getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(instance->getMainBusNumInputChannels(), 2);
    EXPECT_EQ(instance->getMainBusNumOutputChannels(), 2);
    // No parameters of its own; JUCE's VST3 wrapper adds the host-facing bypass switch.
    for (auto* parameter : instance->getParameters())
        EXPECT_EQ(parameter, instance->getBypassParameter()) << parameter->getName(64);
    EXPECT_LE(instance->getParameters().size(), 1);
    EXPECT_FALSE(instance->acceptsMidi());
    EXPECT_FALSE(instance->producesMidi());
}

TEST_F(Vst3Host, AcceptsAndRefusesLayouts) {
    struct Case {
        Set in, out;
        bool accepted;
    };
    const Case cases[] = {
        {Set::create7point1point4(), Set::create7point1point4(), true},
        {Set::create5point1(), Set::create5point1(), true},
        {Set::mono(), Set::mono(), true},
        {Set::stereo(), Set::stereo(), true},
        {Set::create7point0(), Set::create7point0(), false},
        {Set::mono(), Set::stereo(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(instance->checkBusesLayoutSupported(layoutOf(c.in, c.out)), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
}

TEST_F(Vst3Host, PassesAudioThroughBitExact) {
    expectBitExactPassThrough(Set::stereo(), 20);
    expectBitExactPassThrough(Set::create7point1point4(), 5);
    expectBitExactPassThrough(Set::mono(), 5);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

int entriesIn(const char* folder) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

}  // namespace

// A host that loads and drops the plug-in without ever sharing: nothing of it may stay behind (no
// thread, socket or open file in the process, nothing written to the user's config folder).
TEST_F(Vst3Host, LoadingAndDestroyingAHundredTimesLeavesNothingBehind) {
    const tidewarden::test::TempDir temp;
    const auto config = temp.file("config");  // not made: nothing may make it
    const tidewarden::test::ConfigHome configHome(config);
    instance.reset();  // the fixture's instance was the warm-up: the module and JUCE's own threads are up

    const int threads = entriesIn("/proc/self/task");
    const int files = entriesIn("/proc/self/fd");
    juce::VST3PluginFormat format;
    for (int i = 0; i < 100; ++i) {
        juce::String error;
        auto plugin = format.createInstanceFromDescription(description, 48000.0, 512, error);
        ASSERT_NE(plugin, nullptr) << error;
        plugin->prepareToPlay(48000.0, 512);
        juce::AudioBuffer<float> buffer(2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        plugin->processBlock(buffer, midi);
        plugin->releaseResources();
    }
    EXPECT_EQ(entriesIn("/proc/self/task"), threads) << "threads left behind";
    EXPECT_EQ(entriesIn("/proc/self/fd"), files) << "sockets or files left open";
    EXPECT_FALSE(std::filesystem::exists(config)) << "the plug-in wrote to the config folder without sharing";
}
