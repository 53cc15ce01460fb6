/*
 * Parses a pairing link in two passes. The first splits the query into a map of percent-decoded
 * values, and the second checks the required fields one by one and fills the result. The first
 * problem found ends the reading through fail(), so a half-filled result never reaches the caller.
 */
#include "receiver/PairingLinkReader.h"

#include "security/Encoding.h"

#include <algorithm>
#include <map>
#include <string>

namespace tidewarden::receiver {
namespace {

constexpr std::string_view kPrefix = "tidewarden://pair?";

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist before they are read: in "a%4", i is 1 and i + 2 equals the size
        // 3, so the text is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, a slash. The result is raw bytes, with no check that they
        // form valid UTF-8.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

template <std::size_t N>
bool base64Field(const std::string& text, std::array<std::uint8_t, N>& out) {
    // The size is compared before the copy because `out` has room for exactly N bytes; on failure
    // it stays untouched.
    const auto bytes = security::base64UrlDecode(text);
    if (!bytes || bytes->size() != N) return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

std::optional<PairingLinkData> fail(std::string* error, const std::string& sentence) {
    if (error) *error = sentence;
    return std::nullopt;
}

}  // namespace

std::optional<PairingLinkData> readPairingLink(const std::string& uri, std::string* error) {
    // A link shorter than the prefix compares unequal, so remove_prefix() below never cuts more
    // than there is.
    if (uri.compare(0, kPrefix.size(), kPrefix) != 0)
        return fail(error, "the pairing link must start with tidewarden://pair?");
    std::map<std::string, std::string> fields;
    std::string_view query(uri);
    query.remove_prefix(kPrefix.size());
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = part.find('=');
        // An empty part, as in "v=1&&p=80", also ends here, while a single trailing "&" just
        // leaves the query empty.
        if (eq == std::string_view::npos) return fail(error, "the pairing link has a field without a value");
        const auto value = percentDecode(part.substr(eq + 1));
        if (!value) return fail(error, "the pairing link has a broken percent escape");
        // emplace() keeps the first value when a key is repeated. Keys are stored as written,
        // without percent-decoding.
        fields.emplace(std::string(part.substr(0, eq)), *value);
    }
    const auto field = [&](const char* key) -> const std::string* {
        const auto it = fields.find(key);
        return it == fields.end() ? nullptr : &it->second;
    };
    const auto* v = field("v");
    if (!v || *v != "1") return fail(error, "the pairing link is not of version 1");
    PairingLinkData link;
    const auto* id = field("id");
    if (!id || id->size() != 32 || !security::fromHex(*id, link.senderId.data(), link.senderId.size()))
        return fail(error, "the pairing link's id is not 32 hexadecimal digits");
    const auto* fp = field("fp");
    if (!fp || !base64Field(*fp, link.fingerprint))
        return fail(error, "the pairing link's certificate fingerprint (fp) is not 32 bytes of base64url");
    const auto* t = field("t");
    if (!t || !base64Field(*t, link.token))
        return fail(error, "the pairing link's token (t) is not 16 bytes of base64url");
    const auto* p = field("p");
    // Digits only and at most five of them, so std::stoul cannot throw: the largest input is
    // 99999.
    bool portOk = p && !p->empty() && p->size() <= 5 && p->find_first_not_of("0123456789") == std::string::npos;
    if (portOk) {
        const unsigned long port = std::stoul(*p);
        portOk = port >= 1 && port <= 65535;
        // 70000 would wrap to 4464 here, but portOk is already false and the link is dropped.
        link.port = static_cast<std::uint16_t>(port);
    }
    if (!portOk) return fail(error, "the pairing link's port (p) is not a number from 1 to 65535");
    if (const auto* h = field("h")) link.host = *h;
    if (const auto* n = field("n")) link.name = *n;
    return link;
}

}  // namespace tidewarden::receiver
