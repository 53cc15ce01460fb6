/*
 * Writes the statistics snapshot as one JSON object, field after field, straight into a stream.
 * Text goes through jsonString and floating-point values through number, so neither a quote in a
 * phone's name nor a NaN can break the syntax; the counters are streamed as they are.
 */
#include "cli/StatsJson.h"

#include "base/PrintableText.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace tidewarden::cli {
namespace {

std::string number(double v) {
    // JSON has no NaN or infinity, so both become null.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    // 17 significant digits bring any double back exactly, at the price of 0.1 showing as
    // 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string jsonString(const std::string& s) {
    // Strings come from phones and senders: every control character (C0, DEL, C1) is escaped and
    // invalid UTF-8 becomes U+FFFD, so a line of output stays one line of text.
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    // The index advances by the bytes each decoded character took, so a multi-byte character is
    // handled once and as a whole.
    for (std::size_t i = 0; i < s.size();) {
        const auto [c, length] = base::decodeUtf8(p + i, s.size() - i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (base::isControlCharacter(c)) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else if (c == 0xFFFD && length == 1) {
                    // Length 1 marks an undecodable byte, because a genuine U+FFFD takes three
                    // bytes in UTF-8; that one is copied through below like other text.
                    out += "\xef\xbf\xbd";
                } else {
                    out.append(s, i, length);
                }
        }
        i += length;
    }
    return out + "\"";
}

std::string statsToJson(const server::ServerStats& s) {
    std::ostringstream o;
    o << "{\"state\":" << jsonString(toString(s.state)) << ",\"port\":" << s.port
      << ",\"advertised\":" << boolean(s.advertised) << ",\"epoch\":" << s.epoch << ",\"packetsSent\":" << s.packetsSent
      << ",\"packetsSkipped\":" << s.packetsSkipped << ",\"framesDropped\":" << s.framesDropped
      << ",\"staleDisconnects\":" << s.staleDisconnects << ",\"maxQueuedMs\":" << number(s.maxQueuedMs)
      << ",\"rttMs\":" << number(s.rttMs) << ",\"listenerNames\":" << jsonString(s.listenerNames) << ",\"listeners\":[";
    // The comma goes before each element except the first, so an empty list comes out as [] and no
    // comma trails.
    for (std::size_t i = 0; i < s.listeners.size(); ++i) {
        const auto& l = s.listeners[i];
        o << (i ? "," : "") << "{\"name\":" << jsonString(l.name) << ",\"listening\":" << boolean(l.listening)
          << ",\"rttMs\":" << number(l.rttMs) << ",\"queuedMs\":" << number(l.queuedMs) << "}";
    }
    o << "],\"pending\":[";
    for (std::size_t i = 0; i < s.pending.size(); ++i)
        o << (i ? "," : "") << "{\"id\":" << s.pending[i].id << ",\"name\":" << jsonString(s.pending[i].name) << "}";
    o << "],\"invite\":{\"open\":" << boolean(s.invite.open) << ",\"uri\":" << jsonString(s.invite.uri)
      << ",\"code\":" << jsonString(s.invite.code) << ",\"sas\":" << jsonString(s.invite.sas)
      << ",\"secondsLeft\":" << number(s.invite.secondsLeft) << "},\"error\":" << jsonString(s.error)
      << ",\"layoutName\":" << jsonString(s.layoutName) << ",\"channels\":" << s.channels << "}";
    return o.str();
}

}  // namespace tidewarden::cli
