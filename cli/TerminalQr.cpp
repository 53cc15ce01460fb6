#include "cli/TerminalQr.h"

#include <qrcodegen/qrcodegen.hpp>

#include <exception>
#include <optional>

namespace tidewarden::cli {

std::string drawQr(const std::string& text) {
    using qrcodegen::QrCode;
    std::optional<QrCode> encoded;
    try {
        encoded.emplace(QrCode::encodeText(text.c_str(), QrCode::Ecc::MEDIUM));
    } catch (const std::exception&) {
        return {};  // too long for any QR version: the link is printed as text anyway
    }
    const QrCode& qr = *encoded;
    const int size = qr.getSize();
    constexpr int kQuiet = 2;
    // A module is "ink" when dark; cells print light where there is no ink so the code reads on
    // dark terminals as on paper.
    auto dark = [&](int x, int y) { return x >= 0 && y >= 0 && x < size && y < size && qr.getModule(x, y); };
    std::string out;
    for (int y = -kQuiet; y < size + kQuiet; y += 2) {
        for (int x = -kQuiet; x < size + kQuiet; ++x) {
            const bool top = !dark(x, y), bottom = !dark(x, y + 1);
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        out += '\n';
    }
    return out;
}

}  // namespace tidewarden::cli
