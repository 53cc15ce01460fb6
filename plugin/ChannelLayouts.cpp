/*
 * Holds a fixed table of surround layouts and looks entries up in it. The table is a local static,
 * so it is built on the first call, and findSurroundLayout returns a pointer straight into it.
 * Such a pointer stays valid until the program ends and must not be deleted.
 */
#include "plugin/ChannelLayouts.h"

namespace tidewarden::plugin {

// Codes 5 and 6 both have ten channels, so a channel count alone does not identify an entry;
// formatLine in EditorTexts tests for code 5 to tell them apart.
const std::vector<SurroundLayout>& surroundLayouts() {
    using S = juce::AudioChannelSet;
    static const std::vector<SurroundLayout> all{
        {S::create5point1(), 3, {S::left, S::right, S::centre, S::LFE, S::leftSurround, S::rightSurround}},
        {S::create7point1(),
         4,
         {S::left, S::right, S::centre, S::LFE, S::leftSurroundSide, S::rightSurroundSide, S::leftSurroundRear,
          S::rightSurroundRear}},
        {S::create5point1point4(),
         5,
         {S::left, S::right, S::centre, S::LFE, S::leftSurround, S::rightSurround, S::topFrontLeft, S::topFrontRight,
          S::topRearLeft, S::topRearRight}},
        {S::create7point1point2(),
         6,
         {S::left, S::right, S::centre, S::LFE, S::leftSurroundSide, S::rightSurroundSide, S::leftSurroundRear,
          S::rightSurroundRear, S::topSideLeft, S::topSideRight}},
        {S::create7point1point4(),
         7,
         {S::left, S::right, S::centre, S::LFE, S::leftSurroundSide, S::rightSurroundSide, S::leftSurroundRear,
          S::rightSurroundRear, S::topFrontLeft, S::topFrontRight, S::topRearLeft, S::topRearRight}},
    };
    return all;
}

const SurroundLayout* findSurroundLayout(const juce::AudioChannelSet& set) {
    for (const auto& entry : surroundLayouts())
        if (entry.set == set) return &entry;
    return nullptr;
}

}  // namespace tidewarden::plugin
