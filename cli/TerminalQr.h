#pragma once

#include <string>

namespace tidewarden::cli {

// The text as a QR code (medium error correction) drawn with Unicode half blocks, two modules
// per character cell vertically, with a quiet zone. Empty when the text does not fit a QR code.
std::string drawQr(const std::string& text);

}  // namespace tidewarden::cli
