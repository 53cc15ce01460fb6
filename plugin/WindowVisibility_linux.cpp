#include "plugin/WindowVisibility.h"

// JUCE's own connection to the X server and its loaded Xlib, rather than one of ours.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

namespace tidewarden::plugin {

bool windowIsViewable(const juce::Component& component) {
    if (!component.isShowing()) return false;
    auto* peer = component.getPeer();
    if (peer == nullptr) return false;
    const auto window = reinterpret_cast<::Window>(peer->getNativeHandle());
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    ::Display* display = system != nullptr ? system->getDisplay() : nullptr;
    if (display == nullptr || window == 0) return true;

    XWindowAttributes attributes{};
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    if (juce::X11Symbols::getInstance()->xGetWindowAttributes(display, window, &attributes) == 0) return true;
    // IsUnviewable: mapped, but a window above it (the host's) is not.
    return attributes.map_state == IsViewable;
}

}  // namespace tidewarden::plugin
