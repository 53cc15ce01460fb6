/*
 * Turns the text of a pairing store into an identity and a device list, and back again. The parser
 * checks the header, then handles each following line as a record of its own: a keyword picks the
 * field and whitespace-separated tokens carry the values, so text that may hold spaces or line
 * breaks travels as base64url. Writer and parser must agree on keywords and token order. Neither
 * touches the disk or computes the fingerprint; PairingStore sees to both.
 */
#include "security/PairingFile.h"

#include "security/Encoding.h"

#include <charconv>

namespace tidewarden::security {

namespace {

constexpr std::string_view kMagic = "tidewarden-pairing";
// base64url never produces this token for a non-empty name, and the reader's base64url decoder
// rejects it, so it reads back as the empty name. Writing an empty token instead would leave the
// line one field short.
constexpr std::string_view kEmptyName = "-";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Splits text into whitespace-separated tokens, one call per token.
class Tokens {
public:
    explicit Tokens(std::string_view text) : text_(text) {}
    std::optional<std::string_view> next() {
        while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
        if (pos_ == text_.size()) return std::nullopt;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && !isSpace(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }
    std::string_view rest() const { return text_.substr(pos_); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The whole token has to be the number: for "12x" from_chars stops at the x, end falls short and
// the result is empty. A value out of range for Int fails through ec.
template <typename Int>
std::optional<Int> parseInt(std::string_view token) {
    Int value{};
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
}

std::optional<std::string> decodeText(std::string_view token) {
    auto bytes = base64UrlDecode(token);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Takes the tokens in the order formatPairingFile writes them. Decoding fills a local device, so a
// bad id or key leaves the list untouched.
void readDevice(Tokens& fields, std::vector<PairedDevice>& devices) {
    const auto id = fields.next();
    const auto key = fields.next();
    const auto time = fields.next();
    const auto name = fields.next();
    PairedDevice device;
    if (!id || !key || !fromHex(*id, device.id.data(), device.id.size()) ||
        !fromHex(*key, device.key.data(), device.key.size()))
        return;
    device.pairedAt = time ? parseInt<std::int64_t>(*time).value_or(0) : 0;
    if (name) device.name = decodeText(*name).value_or(std::string());
    devices.push_back(std::move(device));
}

}  // namespace

std::optional<PairingFileContent> parsePairingFile(std::string_view text, std::string* error) {
    Tokens header(text);
    const auto magic = header.next();
    const auto version = header.next();
    // An unreadable version gives an empty optional, which also compares unequal to 1.
    if (!magic || *magic != kMagic || !version || parseInt<int>(*version) != 1) {
        // A non-empty error text keeps PairingStore::loadOrCreate from writing a new identity over
        // the file.
        if (error) *error = "unrecognised pairing store format";
        return std::nullopt;
    }

    PairingFileContent content;
    Identity& identity = content.identity;
    // Starts just after the version token, so a first line of "tidewarden-pairing 1" leaves an
    // empty remainder that the first pass skips.
    std::string_view rest = header.rest();
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        Tokens fields(rest.substr(0, end));
        // A last line without a newline is still read; the empty view then ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        const auto keyword = fields.next();
        if (!keyword) continue;
        if (*keyword == "sender") {
            const auto hex = fields.next();
            // A damaged id keeps the bytes decoded before the damage.
            if (hex && hex->size() == 2 * identity.senderId.size())
                (void)fromHex(*hex, identity.senderId.data(), identity.senderId.size());
        } else if (*keyword == "key" || *keyword == "cert") {
            const auto token = fields.next();
            auto pem = token ? decodeText(*token) : std::nullopt;
            // A line that fails to decode keeps the value of an earlier one; of several good lines
            // the last wins.
            if (pem) (*keyword == "key" ? identity.keyPem : identity.certPem) = std::move(*pem);
        } else if (*keyword == "device") {
            readDevice(fields, content.devices);
        }
        // Any other keyword: the rest of its line carries nothing we know.
    }
    if (identity.keyPem.empty() || identity.certPem.empty()) return std::nullopt;
    return content;
}

std::string formatPairingFile(const Identity& identity, const std::vector<PairedDevice>& devices) {
    std::string text;
    // Only a size estimate: base64url needs about four characters for three bytes, so doubling
    // leaves room.
    text.reserve(512 + identity.keyPem.size() * 2 + identity.certPem.size() * 2 + devices.size() * 200);
    text += kMagic;
    text += " 1\nsender ";
    text += toHex(identity.senderId.data(), identity.senderId.size());
    text += "\nkey ";
    // PEM text spans several lines; encoding it keeps the record on one.
    text += base64UrlEncode(reinterpret_cast<const std::uint8_t*>(identity.keyPem.data()), identity.keyPem.size());
    text += "\ncert ";
    text += base64UrlEncode(reinterpret_cast<const std::uint8_t*>(identity.certPem.data()), identity.certPem.size());
    text += '\n';
    for (const PairedDevice& device : devices) {
        text += "device ";
        text += toHex(device.id.data(), device.id.size());
        text += ' ';
        text += toHex(device.key.data(), device.key.size());
        text += ' ';
        text += std::to_string(device.pairedAt);
        text += ' ';
        if (device.name.empty()) text += kEmptyName;
        else text += base64UrlEncode(reinterpret_cast<const std::uint8_t*>(device.name.data()), device.name.size());
        text += '\n';
    }
    return text;
}

}  // namespace tidewarden::security
