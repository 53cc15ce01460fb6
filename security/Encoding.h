#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewarden::security {

// Lower-case hexadecimal, two characters per byte, high nibble first.
std::string toHex(const std::uint8_t* data, std::size_t count);

// Decodes exactly `count` bytes from `text` (either case). False when the text is not 2 x count
// characters (nothing written) or at the first pair that is not two hex digits (the bytes before
// it stay written).
bool fromHex(std::string_view text, std::uint8_t* out, std::size_t count);

// base64url (RFC 4648 section 5) without padding.
std::string base64UrlEncode(const std::uint8_t* data, std::size_t count);

// Accepts base64url with or without padding, and the standard alphabet's '+' and '/'. Empty
// optional on anything else; the empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text);

}  // namespace tidewarden::security
