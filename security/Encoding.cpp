/*
 * Converts bytes to and from hex and unpadded base64url text. Hex is handled digit by digit here,
 * while base64url goes through the mbedtls standard base64 code, with two characters swapped and
 * the padding removed or restored around it. The decoders report malformed text through their
 * return value.
 */
#include "security/Encoding.h"

#include <mbedtls/base64.h>

#include <algorithm>

namespace tidewarden::security {

namespace {

// Accepts both cases, though toHex writes lower case only; -1 lies outside the digit range 0 to
// 15.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string toHex(const std::uint8_t* data, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(count * 2, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        text[2 * i] = kDigits[data[i] >> 4];
        text[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    return text;
}

bool fromHex(std::string_view text, std::uint8_t* out, std::size_t count) {
    // The exact length keeps both the reads from `text` and the writes to `out` in bounds.
    if (text.size() != count * 2) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        // Bytes before a bad pair are already in `out`, so its content counts only when the result
        // is true.
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return true;
}

// The library's base64 code is pure (no shared state), so it runs without cryptoMutex.
std::string base64UrlEncode(const std::uint8_t* data, std::size_t count) {
    // Four characters for each started group of three bytes, plus the terminating zero the library
    // writes: 4 bytes need 4 * 2 + 1 = 9. `written` leaves out that zero.
    std::string text(4 * ((count + 2) / 3) + 1, '\0');
    std::size_t written = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(text.data()), text.size(), &written, data, count) != 0)
        return {};
    text.resize(written);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text) {
    std::string standard(text);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    while (standard.size() % 4 != 0) standard.push_back('=');
    const auto* src = reinterpret_cast<const unsigned char*>(standard.data());
    std::size_t needed = 0;
    // A first pass without room validates the text and reports the decoded length.
    const int check = mbedtls_base64_decode(nullptr, 0, &needed, src, standard.size());
    // Empty text returns 0 and other valid text "buffer too small", so both go on; empty text thus
    // gives an empty vector, not nullopt.
    if (check != 0 && check != MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL) return std::nullopt;
    std::vector<std::uint8_t> bytes(needed);
    std::size_t written = 0;
    if (mbedtls_base64_decode(bytes.data(), bytes.size(), &written, src, standard.size()) != 0) return std::nullopt;
    bytes.resize(written);
    return bytes;
}

}  // namespace tidewarden::security
