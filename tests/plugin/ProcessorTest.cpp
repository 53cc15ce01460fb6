/*
 * Sends audio blocks through a processor and checks what the host's buffer holds afterwards, what
 * reached the ring, and what the peak meter kept. A typical test builds a processor, sets its
 * layout and prepares it, turns sharing on through ProcessorTestAccess, and then plays a block
 * with known samples. Preparing comes before playing because it fixes the channel map and the
 * format stored in the ring. Some tests also set the ring's indices or fill its slots beforehand,
 * to force an overflow or to show which floats were written. Others never play a block and look
 * only at the answers to the host or at the format.
 */
#include "plugin/ChannelLayouts.h"
#include "tests/plugin/ProcessorTestAccess.h"

#include "tests/plugin/JuceTestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace tidewarden::plugin;

namespace {

using Set = juce::AudioChannelSet;

// The type has to be in place while the constructor runs, as it is read there and then kept by the
// object. The choice matters to these tests: a standalone processor refuses surround layouts and
// silences its output.
std::unique_ptr<TidewardenProcessor> makeProcessor(
    juce::AudioProcessor::WrapperType type = juce::AudioProcessor::wrapperType_VST3) {
    juce::AudioProcessor::setTypeOfNextNewPlugin(type);
    auto p = std::make_unique<TidewardenProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    return p;
}

// One input bus and one output bus, the number the processor declares. The two sets may differ, so
// refused combinations can be built too.
juce::AudioProcessor::BusesLayout layoutOf(const Set& in, const Set& out) {
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses.add(in);
    l.outputBuses.add(out);
    return l;
}

// Puts the processor on a track of the given layout and prepares it.
void prepareOn(TidewardenProcessor& p, const Set& set, double rate = 48000.0, int block = 512) {
    // The layout comes first, since preparing derives the channel map and the ring's format from
    // it. If the layout is refused, ASSERT leaves this helper before prepareToPlay; it can only be
    // used in a function that returns void.
    ASSERT_TRUE(p.setBusesLayout(layoutOf(set, set))) << set.getDescription();
    p.prepareToPlay(rate, block);
}

// A buffer whose channel c, frame j holds (c + 1) * 0.01 + j * 1e-5 (distinct everywhere).
juce::AudioBuffer<float> testBlock(int channels, int frames) {
    // Channel 1, frame 7 holds 0.02 + 0.00007 = 0.02007. Samples rise along each channel, so the
    // expected peak of an unmodified block is its last frame: 0.01 + 511e-5 = 0.01511 for the left
    // side of 512 frames.
    juce::AudioBuffer<float> b(channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < frames; ++j)
            b.setSample(c, j, static_cast<float>(c + 1) * 0.01f + static_cast<float>(j) * 1e-5f);
    return b;
}

// Compares bits and not values, so even a change from 0.0 to -0.0 counts as a difference, while a
// NaN equals its own copy. The sizes are compared first so that memcmp can't read past the shorter
// buffer.
bool sameContent(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b) {
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples()) return false;
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp(a.getReadPointer(c), b.getReadPointer(c),
                        sizeof(float) * static_cast<size_t>(a.getNumSamples())) != 0)
            return false;
    return true;
}

// The block is processed in place, so a test that wants to compare input with output must copy the
// buffer before this call.
void play(TidewardenProcessor& p, juce::AudioBuffer<float>& b) {
    juce::MidiBuffer midi;
    p.processBlock(b, midi);
}

}  // namespace

TEST(Processor, FixedAnswersToTheHost) {
    auto p = makeProcessor();
    EXPECT_EQ(p->getName(), "Tidewarden");
    EXPECT_FALSE(p->acceptsMidi());
    EXPECT_FALSE(p->producesMidi());
    EXPECT_FALSE(p->isMidiEffect());
    EXPECT_EQ(p->getTailLengthSeconds(), 0.0);
    EXPECT_TRUE(p->hasEditor());
    EXPECT_EQ(p->getNumPrograms(), 1);
    EXPECT_EQ(p->getCurrentProgram(), 0);
    EXPECT_EQ(p->getProgramName(0), "Default");
    EXPECT_EQ(p->getParameters().size(), 0);
    // ASSERT, because the bus pointers for index 0 are dereferenced below.
    ASSERT_EQ(p->getBusCount(true), 1);
    ASSERT_EQ(p->getBusCount(false), 1);
    EXPECT_EQ(p->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p->getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p->getBus(true, 0)->getCurrentLayout(), Set::stereo());
    // The object's address must be a multiple of 64. Ordinary heap allocation doesn't promise
    // that; C++17's aligned new does when the class asks for it.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.get()) % 64, 0u);
}

TEST(Processor, AcceptsMatchingMonoStereoAndTheFiveSurroundLayouts) {
    struct Case {
        Set in, out;
        bool plugin, standalone;
    };
    // Matching input and output isn't enough: 7.0, quad and a pair of disabled buses match and are
    // still refused. Standalone takes only the mono and stereo pairs.
    const Case cases[] = {
        {Set::stereo(), Set::stereo(), true, true},
        {Set::mono(), Set::mono(), true, true},
        {Set::mono(), Set::stereo(), false, false},
        {Set::stereo(), Set::mono(), false, false},
        {Set::create5point1(), Set::create5point1(), true, false},
        {Set::create7point1(), Set::create7point1(), true, false},
        {Set::create5point1point4(), Set::create5point1point4(), true, false},
        {Set::create7point1point2(), Set::create7point1point2(), true, false},
        {Set::create7point1point4(), Set::create7point1point4(), true, false},
        {Set::create7point1point4(), Set::create7point1(), false, false},
        {Set::create7point0(), Set::create7point0(), false, false},
        {Set::createLCR(), Set::createLCR(), false, false},
        {Set::quadraphonic(), Set::quadraphonic(), false, false},
        {Set::create6point1(), Set::create6point1(), false, false},
        {Set::create9point1point6(), Set::create9point1point6(), false, false},
        {Set::ambisonic(1), Set::ambisonic(1), false, false},
        {Set::disabled(), Set::disabled(), false, false},
    };
    // One processor of each type serves all the cases, since isBusesLayoutSupported only answers a
    // question and doesn't switch the layout.
    auto plugin = makeProcessor();
    auto standalone = makeProcessor(juce::AudioProcessor::wrapperType_Standalone);
    for (const auto& c : cases) {
        EXPECT_EQ(plugin->isBusesLayoutSupported(layoutOf(c.in, c.out)), c.plugin)
            << c.in.getDescription() << " -> " << c.out.getDescription();
        EXPECT_EQ(standalone->isBusesLayoutSupported(layoutOf(c.in, c.out)), c.standalone)
            << "standalone " << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST(Processor, MapsEachSurroundLayoutOntoTheStreamOrder) {
    // Entry k of map is the bus channel that feeds position k of a stream frame; code is the
    // layout number kept in the ring.
    struct Case {
        Set set;
        int channels;
        std::uint8_t code;
        std::vector<int> map;
    };
    // Only 7.1.4 needs reordering. JUCE places its rear pair after the heights, as channels 10 and
    // 11, while the stream wants it at positions 6 and 7. The two ten-channel layouts share count
    // and map, so only codes 5 and 6 tell them apart. Mono is announced as stereo, with two
    // channels and code 2.
    const Case cases[] = {
        {Set::create5point1(), 6, 3, {0, 1, 2, 3, 4, 5}},
        {Set::create7point1(), 8, 4, {0, 1, 2, 3, 4, 5, 6, 7}},
        {Set::create5point1point4(), 10, 5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {Set::create7point1point2(), 10, 6, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {Set::create7point1point4(), 12, 7, {0, 1, 2, 3, 4, 5, 10, 11, 6, 7, 8, 9}},
        {Set::stereo(), 2, 2, {0, 1}},
        {Set::mono(), 2, 2, {0, 1}},
    };
    for (const auto& c : cases) {
        auto p = makeProcessor();
        prepareOn(*p, c.set);
        EXPECT_EQ(ProcessorTestAccess::layoutChannels(*p), c.channels) << c.set.getDescription();
        EXPECT_EQ(ringOf(*p).layout.load(), c.code) << c.set.getDescription();
        // Compares as many entries as the case lists; anything beyond them in the processor's map
        // isn't looked at.
        EXPECT_EQ(
            std::vector<int>(ProcessorTestAccess::channelMap(*p), ProcessorTestAccess::channelMap(*p) + c.map.size()),
            c.map)
            << c.set.getDescription();
        EXPECT_EQ(ringOf(*p).channels.load(), static_cast<size_t>(c.channels));
        EXPECT_EQ(ringOf(*p).layout.load(), c.code);
    }
}

TEST(Processor, StereoBlockWhileSharingReachesTheRingAndPassesThrough) {
    auto p = makeProcessor();
    prepareOn(*p, Set::stereo());
    ProcessorTestAccess::setSharing(*p, true);
    auto block = testBlock(2, 512);
    // A negative sample larger than all the others, so the right peak of 0.75 shows that the meter
    // uses absolute values and keeps the sides apart.
    block.setSample(1, 7, -0.75f);
    const auto original = block;
    play(*p, block);

    EXPECT_TRUE(sameContent(block, original));
    EXPECT_EQ(ringOf(*p).writeIndex.load(), 512u);
    for (int j = 0; j < 512; ++j) {
        // The ring starts at index 0, so frame j of the block lies in slot j, left before right.
        ASSERT_EQ(ringOf(*p).slot(static_cast<uint64_t>(j))[0], original.getSample(0, j)) << j;
        ASSERT_EQ(ringOf(*p).slot(static_cast<uint64_t>(j))[1], original.getSample(1, j)) << j;
    }
    EXPECT_FLOAT_EQ(ProcessorTestAccess::peakLeft(*p), 0.01f + 511e-5f);
    EXPECT_FLOAT_EQ(ProcessorTestAccess::peakRight(*p), 0.75f);
}

TEST(Processor, MonoTrackSendsTheSameSampleToBothSides) {
    auto p = makeProcessor();
    prepareOn(*p, Set::mono());
    // Already two channels after preparing: the single channel is doubled when the block is
    // written, and readers of the ring see ordinary stereo.
    EXPECT_EQ(ringOf(*p).channels.load(), 2u);
    EXPECT_EQ(ringOf(*p).layout.load(), 2u);
    ProcessorTestAccess::setSharing(*p, true);
    auto block = testBlock(1, 256);
    play(*p, block);
    ASSERT_EQ(ringOf(*p).writeIndex.load(), 256u);
    for (int j = 0; j < 256; ++j) {
        EXPECT_EQ(ringOf(*p).slot(static_cast<uint64_t>(j))[0], block.getSample(0, j));
        EXPECT_EQ(ringOf(*p).slot(static_cast<uint64_t>(j))[1], block.getSample(0, j));
    }
}

TEST(Processor, MonoInputFlagSendsChannelZeroToBothSides) {
    auto p = makeProcessor();
    prepareOn(*p, Set::stereo());
    ProcessorTestAccess::setSharing(*p, true);
    // The bus stays stereo and channel 1 has samples of its own, so finding channel 0 on the right
    // side can only come from the flag.
    ProcessorTestAccess::setMonoInput(*p, true);
    auto block = testBlock(2, 64);
    play(*p, block);
    for (int j = 0; j < 64; ++j) EXPECT_EQ(ringOf(*p).slot(static_cast<uint64_t>(j))[1], block.getSample(0, j));
}

TEST(Processor, NonFiniteSamplesReachTheRingAsZeroAndLeaveTheHostBufferAlone) {
    auto p = makeProcessor();
    prepareOn(*p, Set::stereo());
    ProcessorTestAccess::setSharing(*p, true);
    auto block = testBlock(2, 32);
    // NaN and both infinities sit in separate frames and on both channels, so each replacement can
    // be checked alone. Frame 2 is the ordinary neighbour that must come through unchanged.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    block.setSample(0, 3, nan);
    block.setSample(1, 4, std::numeric_limits<float>::infinity());
    block.setSample(1, 5, -std::numeric_limits<float>::infinity());
    play(*p, block);

    EXPECT_TRUE(std::isnan(block.getSample(0, 3)));
    EXPECT_TRUE(std::isinf(block.getSample(1, 4)));
    EXPECT_EQ(ringOf(*p).slot(3)[0], 0.0f);
    EXPECT_EQ(ringOf(*p).slot(4)[1], 0.0f);
    EXPECT_EQ(ringOf(*p).slot(5)[1], 0.0f);
    EXPECT_EQ(ringOf(*p).slot(2)[0], block.getSample(0, 2));
    EXPECT_FLOAT_EQ(ProcessorTestAccess::peakLeft(*p), 0.01f + 31e-5f);  // the NaN did not become the peak
}

TEST(Processor, SevenOneFourBlockCarriesTheRearPairBeforeTheHeights) {
    auto p = makeProcessor();
    prepareOn(*p, Set::create7point1point4());
    ProcessorTestAccess::setSharing(*p, true);
    auto block = testBlock(12, 100);
    const auto original = block;
    play(*p, block);
    EXPECT_TRUE(sameContent(block, original));
    ASSERT_EQ(ringOf(*p).writeIndex.load(), 100u);
    // Read as stream position to bus channel. In frame 0, position 6 must hold channel 10's value,
    // 11 * 0.01 = 0.11. Over 100 frames a channel rises by less than 0.001, well under the 0.01
    // between channels, so a swapped pair can't go unnoticed.
    const int busChannelOfStream[12] = {0, 1, 2, 3, 4, 5, 10, 11, 6, 7, 8, 9};
    for (int j = 0; j < 100; ++j)
        for (int k = 0; k < 12; ++k)
            ASSERT_EQ(ringOf(*p).slot(static_cast<uint64_t>(j))[k], original.getSample(busChannelOfStream[k], j))
                << j << "," << k;
}

TEST(Processor, SurroundBlockWithTooFewChannelsIsTreatedAsStereo) {
    auto p = makeProcessor();
    prepareOn(*p, Set::create5point1());
    ProcessorTestAccess::setSharing(*p, true);
    auto block = testBlock(2, 16);  // a host that delivers only two channels for this block
    // A marker in the third float of each frame. If it survives, only the stereo pair was written,
    // although the ring still announces six channels.
    for (int j = 0; j < 16; ++j) ringOf(*p).slot(static_cast<uint64_t>(j))[2] = 42.0f;
    play(*p, block);
    EXPECT_EQ(ringOf(*p).channels.load(), 6u);
    EXPECT_EQ(ringOf(*p).slot(0)[0], block.getSample(0, 0));
    EXPECT_EQ(ringOf(*p).slot(0)[1], block.getSample(1, 0));
    EXPECT_EQ(ringOf(*p).slot(0)[2], 42.0f);  // floats beyond the stereo pair untouched
}

TEST(Processor, MutedBlocksWriteZerosInChunksOfAtMost4096Frames) {
    auto p = makeProcessor();
    prepareOn(*p, Set::create7point1point4());
    ProcessorTestAccess::setSharing(*p, true);
    p->session().setMuted(true);
    // Filled with a value other than zero, so zeros found later must have been written by the
    // muted block and a remaining 9 marks a frame that wasn't touched.
    for (std::size_t i = 0; i < 96000 * 12; ++i) ringOf(*p).samples[i] = 9.0f;
    // 5000 frames free: the first chunk of 4096 fits, the next chunk (4096) and the last (1808)
    // do not and are dropped whole.
    ringOf(*p).writeIndex.store(91000);
    // Nothing has been read, so 96000 - 91000 = 5000 frames are free. The block splits into 4096 +
    // 4096 + 1808; after the first chunk 904 frames remain, too few for either of the others.
    ringOf(*p).readIndex.store(0);
    auto block = testBlock(12, 10000);
    play(*p, block);
    EXPECT_EQ(ringOf(*p).writeIndex.load(), 91000u + 4096u);
    EXPECT_EQ(ringOf(*p).droppedFrames.load(), 4096u + 1808u);
    EXPECT_TRUE(ringOf(*p).overflow.load());
    for (std::uint64_t f = 91000; f < 91000 + 4096; ++f)
        for (int k = 0; k < 12; ++k) ASSERT_EQ(ringOf(*p).slot(f)[k], 0.0f);
    EXPECT_EQ(ringOf(*p).slot(91000 + 4096)[0], 9.0f);
    EXPECT_GT(ProcessorTestAccess::peakLeft(*p), 0.01f);  // the meter still shows the real level
}

TEST(Processor, BlockThatDoesNotFitIsDroppedWholeAndCounted) {
    auto p = makeProcessor();
    prepareOn(*p, Set::stereo());
    ProcessorTestAccess::setSharing(*p, true);
    // With the read index still at 0 this leaves room for 100 frames. A block of 512 must not be
    // cut to fit: the write index stays put and all 512 frames count as dropped.
    ringOf(*p).writeIndex.store(96000 - 100);
    auto block = testBlock(2, 512);
    play(*p, block);
    EXPECT_EQ(ringOf(*p).writeIndex.load(), 96000u - 100u);
    EXPECT_TRUE(ringOf(*p).overflow.load());
    EXPECT_EQ(ringOf(*p).droppedFrames.load(), 512u);
}

TEST(Processor, OfflineRenderAndSharingOffOnlyMeter) {
    struct Case {
        bool sharing, offline;
    };
    // The three combinations that must not send. The fourth, sharing in real time, is what the
    // tests above use.
    for (const Case c : {Case{true, true}, Case{false, false}, Case{false, true}}) {
        auto p = makeProcessor();
        prepareOn(*p, Set::stereo());
        ProcessorTestAccess::setSharing(*p, c.sharing);
        p->setNonRealtime(c.offline);
        auto block = testBlock(2, 512);
        const auto original = block;
        play(*p, block);
        EXPECT_EQ(ringOf(*p).writeIndex.load(), 0u) << c.sharing << c.offline;
        // The right channel ends at 0.02 + 511e-5 = 0.02511, so a peak above 0.02 shows that
        // metering goes on although nothing is sent.
        EXPECT_GT(ProcessorTestAccess::peakRight(*p), 0.02f);
        EXPECT_EQ(ProcessorTestAccess::hostOffline(*p), c.offline);
        EXPECT_TRUE(sameContent(block, original));
    }
}

TEST(Processor, PeaksAreRaisedNeverLowered) {
    auto p = makeProcessor();
    prepareOn(*p, Set::stereo());
    // The largest absolute value of loud is 0.9 and of quiet 0.1. The quiet block leaves 0.9
    // standing until takePeaks returns it and resets the peak; only then can 0.1 appear.
    const float loud[] = {0.9f, -0.2f};
    const float quiet[] = {0.1f, 0.1f};
    p->meterAndPush(loud, loud, 2);
    p->meterAndPush(quiet, quiet, 2);
    EXPECT_FLOAT_EQ(ProcessorTestAccess::peakLeft(*p), 0.9f);
    EXPECT_FLOAT_EQ(p->session().takePeaks()[0], 0.9f);  // what the meter takes, and resets
    p->meterAndPush(quiet, quiet, 2);
    EXPECT_FLOAT_EQ(ProcessorTestAccess::peakLeft(*p), 0.1f);
}

TEST(Processor, StandaloneOutputIsAlwaysSilent) {
    auto p = makeProcessor(juce::AudioProcessor::wrapperType_Standalone);
    prepareOn(*p, Set::stereo());
    ProcessorTestAccess::setSharing(*p, true);
    auto block = testBlock(2, 128);
    const auto original = block;
    play(*p, block);
    // The silence applies only to the buffer handed back. The ring still gets the input, so the
    // samples have to be read before the buffer is cleared.
    EXPECT_EQ(block.getMagnitude(0, 128), 0.0f);
    EXPECT_EQ(ringOf(*p).writeIndex.load(), 128u);
    EXPECT_EQ(ringOf(*p).slot(5)[1], original.getSample(1, 5));
}

TEST(Processor, RunningCaptureSilencesTheHostAndSendsNothingFromIt) {
    auto p = makeProcessor();
    prepareOn(*p, Set::stereo());
    ProcessorTestAccess::setSharing(*p, true);
    // While a capture runs, the host's audio isn't even metered, unlike with sharing off. Sharing
    // is on here, so it is the capture that keeps the ring empty.
    ProcessorTestAccess::setCaptureRunning(*p, true);
    auto block = testBlock(2, 128);
    play(*p, block);
    EXPECT_EQ(block.getMagnitude(0, 128), 0.0f);
    EXPECT_EQ(ringOf(*p).writeIndex.load(), 0u);
    EXPECT_EQ(ProcessorTestAccess::peakLeft(*p), 0.0f);
}

TEST(Processor, RepeatedPrepareWithTheSameFormatAdvancesTheGenerationAtMostOnce) {
    auto p = makeProcessor();
    prepareOn(*p, Set::stereo());
    // The first stereo prepare at 48000 leaves the counter at 0, the base for the counts that
    // follow.
    EXPECT_EQ(ringOf(*p).formatGeneration.load(), 0u);
    // The first of these two calls changes the layout and moves the counter to 1; the second finds
    // the same format and must leave it there.
    prepareOn(*p, Set::create7point1point4());
    prepareOn(*p, Set::create7point1point4());
    EXPECT_EQ(ringOf(*p).formatGeneration.load(), 1u);
    // The rate is part of the format; layout and rate changed in one prepare are one change.
    prepareOn(*p, Set::create7point1point4(), 96000.0);
    EXPECT_EQ(ringOf(*p).formatGeneration.load(), 2u);
    EXPECT_EQ(ringOf(*p).sampleRate.load(), 96000.0);
    // Layout and rate both differ from the previous prepare, yet the counter goes from 2 to 3 and
    // not to 4.
    prepareOn(*p, Set::create5point1point4(), 44100.0);
    EXPECT_EQ(ringOf(*p).formatGeneration.load(), 3u);
    prepareOn(*p, Set::create7point1point2(), 44100.0);  // same channel count, other code
    EXPECT_EQ(ringOf(*p).formatGeneration.load(), 4u);
}
