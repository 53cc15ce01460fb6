#pragma once

#include "net/protocol/ProtocolFraming.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tidewarden::protocol {

// Turns the decrypted bytes of one connection, arriving in pieces of any size, into messages.
//
// Owned by its peer and used only on the server queue; not safe for concurrent use. A bad
// frame header (magic, version or oversized length) is refused as soon as its 16 header bytes
// are present and leaves the parser failed for good; messages completed before it stay
// available through next().
//
// Owner's loop: feed each chunk, then call next() until it returns empty; if feed returned
// false, handle what next() still yields and close the connection, naming toString(error()).
class StreamParser {
public:
    StreamParser();

    // Appends the bytes and parses every complete frame. Returns false (and ignores the bytes)
    // once the parser has failed, and false when these bytes made it fail.
    bool feed(const std::uint8_t* data, std::size_t size);
    bool feed(const std::vector<std::uint8_t>& bytes) { return feed(bytes.data(), bytes.size()); }

    // The next parsed message, its payload moved out; empty when all have been handed out.
    std::optional<Message> next();

    ParseError error() const { return error_; }

private:
    void drain();

    std::vector<std::uint8_t> buffer;  // received bytes not yet turned into messages
    std::size_t consumed = 0;          // bytes at the front of buffer parsed in this drain pass
    std::vector<Message> messages;     // parsed, not yet fetched
    std::size_t nextIndex = 0;         // next message to hand out
    ParseError error_ = ParseError::None;
};

}  // namespace tidewarden::protocol
