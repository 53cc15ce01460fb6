#pragma once

// Whether a component's window can be seen on the screen. A host may keep a plug-in's editor while
// the window that holds it is closed (Ardour hides its plug-in windows and keeps the view), and
// never tell the plug-in: JUCE then still sees a visible component. The window system knows.

namespace juce {
class Component;
}

namespace tidewarden::plugin {

// False when the component is not showing, has no window, or its window or one of the windows
// that hold it is unmapped; true otherwise, and whenever the window system cannot be asked. One
// round trip to the display server: call it a few times a second, not per frame. Message thread.
bool windowIsViewable(const juce::Component& component);

}  // namespace tidewarden::plugin
