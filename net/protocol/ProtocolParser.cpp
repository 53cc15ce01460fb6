#include "net/protocol/ProtocolParser.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tidewarden::protocol {

StreamParser::StreamParser() {
    // One maximal frame fits without reallocating, so ordinary traffic never grows the buffer.
    buffer.reserve(headerSize + maxPayload);
}

bool StreamParser::feed(const std::uint8_t* data, std::size_t size) {
    if (error_ != ParseError::None) return false;
    if (size > 0) buffer.insert(buffer.end(), data, data + size);
    drain();
    return error_ == ParseError::None;
}

std::optional<Message> StreamParser::next() {
    if (nextIndex < messages.size()) return std::move(messages[nextIndex++]);
    // Read to the end: clear, keeping the capacity for the next feed.
    messages.clear();
    nextIndex = 0;
    return std::nullopt;
}

void StreamParser::drain() {
    while (error_ == ParseError::None) {
        const std::size_t available = buffer.size() - consumed;
        if (available < headerSize) break;
        const std::uint8_t* frame = buffer.data() + consumed;
        // The header alone decides whether the frame is acceptable; its payload is not awaited.
        if (!std::equal(std::begin(frameMagic), std::end(frameMagic), frame)) {
            error_ = ParseError::BadMagic;
            break;
        }
        if (frame[4] != frameVersion) {
            error_ = ParseError::UnsupportedVersion;
            break;
        }
        const std::uint32_t length = get32(frame + 12);
        if (length > maxPayload) {
            error_ = ParseError::PayloadTooLarge;
            break;
        }
        if (available < headerSize + length) break;  // incomplete: wait for more bytes

        Message& m = messages.emplace_back();
        m.version = frame[4];
        m.revision = frame[5];
        m.type = static_cast<MessageType>(frame[6]);
        m.reserved = frame[7];
        m.epoch = get32(frame + 8);
        m.length = length;
        m.payload.assign(frame + headerSize, frame + headerSize + length);
        consumed += headerSize + length;
    }
    // Once per feed, also after an error: drop the parsed frames and move the rest to the front.
    if (consumed > 0) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
        consumed = 0;
    }
}

}  // namespace tidewarden::protocol
