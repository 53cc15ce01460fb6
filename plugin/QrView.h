#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>
#include <vector>

namespace tidewarden::plugin {

// A QR code (medium error correction) drawn black on a white rounded square with a quiet zone of
// three modules. An empty text, or one too long for any QR code, shows the empty white square.
class QrView : public juce::Component {
public:
    // Encodes only when the text changed.
    void setText(const std::string& text);
    void paint(juce::Graphics& g) override;

    std::string encoded;
    std::vector<bool> modules;  // size x size, row-major, true = dark
    int size = 0;
};

}  // namespace tidewarden::plugin
