// The processor's saved state and its source name, against JUCE's real binary XML wrapper.

#include "tests/plugin/ProcessorTestAccess.h"
#include "plugin/SourceName.h"

#include "tests/plugin/JuceTestEnvironment.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tidewarden::plugin;

namespace {

// The middle dot is given as UTF-8 bytes through CharPointer_UTF8, because a plain char literal
// passed to juce::String is expected to be ASCII. With its two spaces the separator counts as
// three characters towards the 60-character limit on names.
const juce::String kDot = " " + juce::String(juce::CharPointer_UTF8("\xc2\xb7")) + " ";
// U+FFFD, which the cleaning cases expect once for each byte that can't be decoded.
const juce::String kReplacement = juce::String(juce::CharPointer_UTF8("\xef\xbf\xbd"));

// The wrapper type has to be set before construction, because the AudioProcessor constructor
// copies it into the new object. It goes back to Undefined afterwards so that a processor built
// later by other means doesn't inherit this one's type.
std::unique_ptr<TidewardenProcessor> makeProcessor(
    juce::AudioProcessor::WrapperType type = juce::AudioProcessor::wrapperType_VST3) {
    juce::AudioProcessor::setTypeOfNextNewPlugin(type);
    auto p = std::make_unique<TidewardenProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    return p;
}

juce::String customNameOf(TidewardenProcessor& p) { return p.session().customName(); }

juce::MemoryBlock stateOf(TidewardenProcessor& p) {
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

// Gives an empty block when the text isn't well-formed XML, so malformed documents can't be built
// with it and have to be written byte by byte.
juce::MemoryBlock wrapXml(const juce::String& xmlText) {
    juce::MemoryBlock block;
    const auto xml = juce::parseXML(xmlText);
    if (xml != nullptr) juce::AudioProcessor::copyXmlToBinary(*xml, block);
    return block;
}

// A processor with settings that a bad state must leave alone.
std::unique_ptr<TidewardenProcessor> configured() {
    // Both values differ from what a fresh processor saves (an empty name and audioInput). A bad
    // state that reset the processor to its defaults would therefore show up just as one that
    // overwrote it.
    auto p = makeProcessor();
    p->session().setCustomName("Kept Name");
    ProcessorTestAccess::setSourceChoice(*p, SourceChoice::computerAudio);
    return p;
}

// Uses EXPECT rather than ASSERT so that name and source are both reported for a failing case; the
// text in what tells which case it was.
void expectUnchanged(TidewardenProcessor& p, const std::string& what) {
    EXPECT_EQ(customNameOf(p), "Kept Name") << what;
    EXPECT_EQ(p.session().sourceChoice(), SourceChoice::computerAudio) << what;
}

}  // namespace

TEST(HostLabel, JuceDescriptionsMapToTheirLabels) {
    // The version is dropped only for descriptions that are recognised: "Ableton Live 11" becomes
    // "Ableton Live", but "Ableton Live 12 Suite" comes back whole, so a plain prefix match would
    // fail here. "Unknown" gives an empty label, which lets the source name fall back to the track
    // or the computer.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"Ableton Live 6", "Ableton Live"},
        {"Ableton Live 11", "Ableton Live"},
        {"Ableton Live", "Ableton Live"},
        {"Apple GarageBand", "GarageBand"},
        {"Apple Logic", "Logic"},
        {"ProTools", "Pro Tools"},
        {"Bitwig Studio", "Bitwig"},
        {"DigitalPerformer", "Digital Performer"},
        {"FruityLoops", "FL Studio"},
        {"FL Studio", "FL Studio"},
        {"Reaper", "REAPER"},
        {"Steinberg Cubase 4", "Cubase"},
        {"Steinberg Cubase 5 Bridged", "Cubase"},
        {"Steinberg Cubase 10.5", "Cubase"},
        {"Steinberg Cubase", "Cubase"},
        {"Steinberg Nuendo 3", "Nuendo"},
        {"Steinberg Nuendo", "Nuendo"},
        {"Studio One", "Studio One"},
        // Known hosts without a label of their own keep JUCE's description.
        {"Ardour", "Ardour"},
        {"Steinberg Wavelab 8", "Steinberg Wavelab 8"},
        {"Ableton Live 12 Suite", "Ableton Live 12 Suite"},
        {"Unknown", ""},
        {"", ""},
    };
    for (const auto& [description, label] : cases) EXPECT_EQ(hostLabelFor(description), label) << description;
}

TEST(SourceName, PluginNameFromHostTrackAndComputer) {
    // Five characters over the limit. After "Logic" and the separator (5 + 3 = 8 characters) 52 of
    // the 65 x's remain, which makes 60.
    const juce::String sixtyFive = juce::String::repeatedString("x", 65);
    const std::vector<std::tuple<juce::String, juce::String, juce::String, juce::String>> cases{
        {"Logic", "Mix Bus", "Studio", "Logic" + kDot + "Mix Bus"},
        {"REAPER", "", "Studio", "REAPER" + kDot + "Studio"},
        {"", "Vocals", "Studio", "Vocals"},
        {"", "", "Studio", "Studio"},
        {"Logic", sixtyFive, "Studio", ("Logic" + kDot + sixtyFive).substring(0, 60)},
        {"", sixtyFive, "Studio", sixtyFive.substring(0, 60)},
    };
    // The host label leads when there is one. The track name follows it, and the computer name is
    // used only when the track is empty; with neither host nor track, the computer name stands
    // alone.
    for (const auto& [host, track, computer, expected] : cases) {
        const auto name = pluginSourceName(host, track, computer);
        EXPECT_EQ(name, expected) << host << " / " << track;
        EXPECT_LE(name.length(), 60);
    }
    EXPECT_EQ(labelledSourceName("Computer audio", "Studio"), "Computer audio" + kDot + "Studio");
}

TEST(SourceName, CleaningTextFromOutside) {
    // A control character becomes one space instead of vanishing, so "\r\n" leaves two. Trimming
    // comes after that, which is why the DEL at the end of "tab here" leaves nothing behind.
    // Malformed UTF-8 yields one replacement character per byte: three for the surrogate, two for
    // the overlong form. Some literals are split in two because a hex escape would otherwise
    // swallow the following "e" or "b" as another digit.
    const std::vector<std::pair<std::string, juce::String>> cases{
        {"  Mix Bus  ", "Mix Bus"},
        {"Evil\x1b[2J\r\nINJECTED", "Evil [2J  INJECTED"},
        {"tab\there\x7f", "tab here"},
        {"c1\xc2\x85"
         "end",
         "c1 end"},  // U+0085, a C1 control
        {"bad\xff"
         "byte",
         "bad" + kReplacement + "byte"},                       // not UTF-8 at all
        {"cut\xe2\x82", "cut" + kReplacement + kReplacement},  // a sequence cut short
        {"overlong\xc0\xaf", "overlong" + kReplacement + kReplacement},
        {"surrogate\xed\xa0\x80", "surrogate" + juce::String::repeatedString(kReplacement, 3)},
        {"caf\xc3\xa9 \xe2\x99\xab", juce::String(juce::CharPointer_UTF8("caf\xc3\xa9 \xe2\x99\xab"))},
        {"\n\t ", ""},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(cleanNameText(bytes.data(), bytes.size()), expected) << bytes;
}

TEST(ProcessorState, RoundTripThroughJucesBinaryXml) {
    auto saved = makeProcessor();
    // The note sign takes three bytes in UTF-8, so a save or restore that treated the name as
    // single-byte text would fail here.
    saved->session().setCustomName(juce::String(juce::CharPointer_UTF8("Studio \xe2\x99\xab A")));
    ProcessorTestAccess::setSourceChoice(*saved, SourceChoice::computerAudio);
    const auto block = stateOf(*saved);

    // JUCE's wrapper around one element with both attributes.
    const auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    // ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "Tidewarden");
    EXPECT_EQ(xml->getStringAttribute("customName"), juce::String(juce::CharPointer_UTF8("Studio \xe2\x99\xab A")));
    // computerAudio is stored as 0. The default of -1 keeps a missing attribute from passing as
    // that value.
    EXPECT_EQ(xml->getIntAttribute("standaloneSource", -1), 0);

    auto restored = makeProcessor();
    // Set before the restore, so that the check below can see setStateInformation clear it.
    ProcessorTestAccess::setCaptureFailed(*restored, true);
    restored->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    EXPECT_EQ(customNameOf(*restored), juce::String(juce::CharPointer_UTF8("Studio \xe2\x99\xab A")));
    EXPECT_EQ(restored->session().sourceChoice(), SourceChoice::computerAudio);
    EXPECT_FALSE(ProcessorTestAccess::captureFailed(*restored)) << "a restored source is tried again";

    // An empty custom name round-trips as empty: the automatic name is used again.
    auto plain = makeProcessor();
    // The empty name must be written as an attribute of its own: a missing one would leave "Kept
    // Name" in place. Restoring into a configured processor makes both values change visibly.
    const auto empty = stateOf(*plain);
    auto again = configured();
    again->setStateInformation(empty.getData(), static_cast<int>(empty.getSize()));
    EXPECT_EQ(customNameOf(*again), "");
    EXPECT_EQ(again->session().sourceChoice(), SourceChoice::audioInput);
}

// Cleaning already happens in setCustomName, so the getter shows the stored form before anything
// is saved. The second half of each case checks that a save and restore doesn't alter that form
// again.
TEST(ProcessorState, CustomNameIsCleanedTrimmedAndCut) {
    const juce::String seventy = juce::String::repeatedString("n", 70);
    const std::vector<std::pair<juce::String, juce::String>> cases{
        {"  Mix Bus  ", "Mix Bus"},
        {seventy, seventy.substring(0, 60)},
        {"   ", ""},
        {"Line\nBreak", "Line Break"},
    };
    for (const auto& [given, stored] : cases) {
        auto p = makeProcessor();
        p->session().setCustomName(given);
        EXPECT_EQ(customNameOf(*p), stored) << given;
        const auto block = stateOf(*p);
        auto restored = makeProcessor();
        restored->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        EXPECT_EQ(customNameOf(*restored), stored) << given;
    }
}

// Both steps use the same processor. The second must keep "Other" from the first, which shows that
// a missing attribute keeps the current value and not some earlier or default one.
TEST(ProcessorState, AMissingPropertyLeavesItsValue) {
    auto p = configured();
    const auto nameOnly = wrapXml("<Tidewarden customName=\"Other\"/>");
    p->setStateInformation(nameOnly.getData(), static_cast<int>(nameOnly.getSize()));
    EXPECT_EQ(customNameOf(*p), "Other");
    EXPECT_EQ(p->session().sourceChoice(), SourceChoice::computerAudio);

    const auto sourceOnly = wrapXml("<Tidewarden standaloneSource=\"1\"/>");
    p->setStateInformation(sourceOnly.getData(), static_cast<int>(sourceOnly.getSize()));
    EXPECT_EQ(customNameOf(*p), "Other");
    EXPECT_EQ(p->session().sourceChoice(), SourceChoice::audioInput);
}

TEST(ProcessorState, ForeignOrDamagedStateChangesNothing) {
    juce::MemoryBlock good;
    {
        // The block holds its own bytes, so the processor that made it can go at the end of this
        // scope. Its name differs from "Kept Name", so a wrongly applied piece of it would be
        // noticed.
        auto p = makeProcessor();
        p->session().setCustomName("Replacement");
        good = stateOf(*p);
    }
    std::string nested;
    // 20000 opening tags of 12 bytes, 240000 bytes in all, and no closing tag. A parser that
    // recurses for each element would go 20000 levels deep.
    for (int i = 0; i < 20000; ++i) nested += "<Tidewarden>";
    juce::MemoryBlock invalidUtf8 = wrapXml("<Tidewarden customName=\"abc\"/>");
    // The first 8 bytes are the wrapper's two leading integers and stay intact, so the damage lies
    // in the text alone. The byte 0xff never occurs in valid UTF-8.
    static_cast<char*>(invalidUtf8.getData())[8 + 25] = '\xff';  // inside the name

    // The foreign plug-in's block is well-formed and carries both known attributes, so only its
    // tag name can tell it apart.
    const std::vector<std::pair<std::string, juce::MemoryBlock>> cases{
        {"empty", {}},
        {"eight bytes", juce::MemoryBlock(good.getData(), 8)},
        {"plain text", juce::MemoryBlock("hello there, world", 18)},
        {"another plug-in's XML", wrapXml("<OtherPlugin customName=\"Evil\" standaloneSource=\"0\"/>")},
        {"invalid UTF-8", invalidUtf8},
        {"deeply nested",
         [&] {
             // Built by hand in the shape of JUCE's wrapper, two integers, the text and a zero
             // byte, because wrapXml would return an empty block for tags that are never closed.
             juce::MemoryBlock b;
             juce::MemoryOutputStream out(b, false);
             out.writeInt(0x21324356);
             out.writeInt(static_cast<int>(nested.size()));
             out.write(nested.data(), nested.size());
             out.writeByte(0);
             return b;
         }()},
    };
    for (const auto& [what, block] : cases) {
        // A new processor for each case, so a value changed by one can't affect the next.
        auto p = configured();
        p->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        expectUnchanged(*p, what);
    }
    auto p = configured();
    // The size is plausible here, so a check of the size alone wouldn't catch the null pointer.
    p->setStateInformation(nullptr, 100);
    expectUnchanged(*p, "null data");

    // Every truncation of a good block is a damaged block (its XML may still parse, minus what was
    // cut off); only the whole block (the final NUL aside) is applied.
    for (std::size_t size = 0; size + 1 < good.getSize(); ++size) {
        // Sizes run from 0 to two bytes short of the whole. Writing the bound as size + 1 also
        // avoids a subtraction that would wrap round if the block were empty.
        auto q = configured();
        q->setStateInformation(good.getData(), static_cast<int>(size));
        expectUnchanged(*q, "cut to " + std::to_string(size) + " bytes");
    }
    // The counterpart to the loop above: without a state that is accepted, a processor that
    // ignored every state would pass this test.
    auto whole = configured();
    whole->setStateInformation(good.getData(), static_cast<int>(good.getSize() - 1));
    EXPECT_EQ(customNameOf(*whole), "Replacement");
}

TEST(ProcessorState, RandomlyMutatedStateNeverCrashesAndLeavesACleanName) {
    juce::MemoryBlock good;
    {
        auto p = makeProcessor();
        p->session().setCustomName("A name of some length");
        good = stateOf(*p);
    }
    // A fixed seed makes std::mt19937 give the same sequence on each run, so a failing round can
    // be reproduced.
    std::mt19937 random(20261216);
    auto p = makeProcessor();
    for (int round = 0; round < 20000; ++round) {
        // Each round damages a new copy of the good block, but the processor is shared, so it also
        // meets one odd state after another.
        juce::MemoryBlock block(good);
        auto* bytes = static_cast<unsigned char*>(block.getData());
        const int flips = 1 + static_cast<int>(random() % 4);
        // Since C++17 the right side of an assignment is evaluated first, so the new value is
        // drawn before the position and the order of draws is fixed.
        for (int i = 0; i < flips; ++i) bytes[random() % block.getSize()] = static_cast<unsigned char>(random());
        p->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        const auto name = customNameOf(*p);
        ASSERT_LE(name.length(), 60);
        // The C0 controls, DEL and the C1 controls, the ranges that cleaning turns into spaces. A
        // damaged name may be accepted, but it must have been cleaned.
        for (auto c : name) ASSERT_FALSE(c < 0x20 || (c >= 0x7F && c < 0xA0)) << name;
        // A changed digit in the attribute could give an integer that is no enumerator; it must
        // not end up in the choice.
        const auto choice = p->session().sourceChoice();
        ASSERT_TRUE(choice == SourceChoice::computerAudio || choice == SourceChoice::audioInput);
    }
}

TEST(ProcessorName, AutomaticNameInAnUnknownHost) {
    auto p = makeProcessor();
    const auto computer = sourceComputerName();
    // With an empty computer name the comparisons below would prove nothing about the fallback.
    ASSERT_TRUE(computer.isNotEmpty());
    EXPECT_EQ(p->session().automaticName(), computer.substring(0, 60));

    juce::AudioProcessor::TrackProperties track;
    track.name = "   ";
    p->updateTrackProperties(track);
    EXPECT_EQ(p->session().automaticName(), computer.substring(0, 60)) << "a track name of spaces is no track name";

    track.name = "  Vocals ";
    p->updateTrackProperties(track);
    EXPECT_EQ(p->session().automaticName(), "Vocals");

    // An absent name is different from an unchanged one: the fallback must return instead of
    // "Vocals" staying in use.
    track.name.reset();
    p->updateTrackProperties(track);
    EXPECT_EQ(p->session().automaticName(), computer.substring(0, 60));
}

// In the standalone wrapper the label comes from the chosen source. "Tidewarden" stands in until
// an input name is known. That name is still set when the choice moves to computerAudio, which
// shows that it counts only for audioInput.
TEST(ProcessorName, StandaloneNameFromTheSource) {
    auto p = makeProcessor(juce::AudioProcessor::wrapperType_Standalone);
    const auto computer = sourceComputerName();
    ProcessorTestAccess::setSourceChoice(*p, SourceChoice::audioInput);
    EXPECT_EQ(p->session().automaticName(), labelledSourceName("Tidewarden", computer));
    ProcessorTestAccess::setInputName(*p, "USB Mic");
    EXPECT_EQ(p->session().automaticName(), labelledSourceName("USB Mic", computer));
    ProcessorTestAccess::setSourceChoice(*p, SourceChoice::computerAudio);
    EXPECT_EQ(p->session().automaticName(), labelledSourceName("Computer audio", computer));
}
