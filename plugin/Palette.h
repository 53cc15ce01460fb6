#pragma once

// The editor's colours: a dark background, slightly lighter cards and buttons, an orange accent,
// green for a live stream and red for errors.

#include <juce_graphics/juce_graphics.h>

namespace tidewarden::plugin {

namespace tdui {

inline const juce::Colour background{0xff101012};  // window, panels, text fields, combo boxes
inline const juce::Colour panel{0xff1c1c1f};       // ordinary buttons, pop-up menus, approval card
inline const juce::Colour accent{0xffff6501};      // Start and Pair buttons, links, code, focus, caret
inline const juce::Colour text{0xfff2f2f2};        // main text
inline const juce::Colour dim{0xff8e8e93};         // secondary text, captions, pill "OFF"
inline const juce::Colour card{0xff18181b};        // status and meter cards
inline const juce::Colour line{0x1fffffff};        // hairline outlines
inline const juce::Colour live{0xff34c759};        // pill "LIVE"
inline const juce::Colour danger{0xffff453a};      // error headline, pill "ERROR"

// Fixed colours outside the palette.
inline const juce::Colour fieldOutline{0x26ffffff};  // outline colour set on the name field and combo boxes
inline const juce::Colour logoTile{0xff081832};      // the tile behind the logo mark

}  // namespace tdui

}  // namespace tidewarden::plugin
