/*
 * Encodes a text into a stored grid of QR modules when it is set, so that painting only scales and
 * draws that grid.
 */
#include "plugin/QrView.h"

#include <qrcodegen/qrcodegen.hpp>

#include <algorithm>

namespace tidewarden::plugin {

void QrView::setText(const std::string& text) {
    if (text == encoded) return;
    // Kept even if the encoding below fails, so the same too-long text is not tried again on the
    // next call.
    encoded = text;
    modules.clear();
    size = 0;
    if (!text.empty()) {
        try {
            const auto code = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
            size = code.getSize();
            modules.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) modules[static_cast<std::size_t>(x + y * size)] = code.getModule(x, y);
        } catch (const qrcodegen::data_too_long&) {
            // The library's only way to say the text does not fit any QR version: show no code.
            modules.clear();
            size = 0;
        }
    }
    repaint();
}

void QrView::paint(juce::Graphics& g) {
    const int side = std::min(getWidth(), getHeight());
    const float x0 = static_cast<float>((getWidth() - side) / 2);
    const float y0 = static_cast<float>((getHeight() - side) / 2);
    g.setColour(juce::Colour(0xffffffff));
    g.fillRoundedRectangle(x0, y0, static_cast<float>(side), static_cast<float>(side), 8.0f);
    if (size == 0) return;
    // The 6 is the margin of both sides: a 21-module code in a 216-pixel square gets 8-pixel
    // modules, starting 24 pixels in.
    const float m = static_cast<float>(side) / static_cast<float>(size + 6);
    g.setColour(juce::Colour(0xff000000));
    // Each dark module is drawn half a pixel larger, so fractional edges leave no pale seams
    // between neighbours.
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            if (modules[static_cast<std::size_t>(x + y * size)])
                g.fillRect(x0 + static_cast<float>(x + 3) * m, y0 + static_cast<float>(y + 3) * m, m + 0.5f, m + 0.5f);
}

}  // namespace tidewarden::plugin
