/*
 * Byte helpers shared by the protocol tests: hex text to bytes and back, joining of pieces, and a
 * trip of one encoded frame through a new StreamParser. The functions are inline so that several
 * test files can include them.
 */
#pragma once

#include "net/protocol/ProtocolParser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace protocol_test {

using Bytes = std::vector<std::uint8_t>;

// "54 44 57 4E" -> bytes; spaces are ignored.
inline Bytes hex(const std::string& text) {
    Bytes out;
    int nibbles = 0;
    std::uint8_t cur = 0;
    for (char c : text) {
        if (c == ' ') continue;
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        // The cast drops older digits, so cur needs no reset between bytes: '5' then '4' gives
        // 0x54.
        cur = static_cast<std::uint8_t>((cur << 4) | v);
        // Only a full pair is stored; "123" yields the single byte 0x12.
        if (++nibbles % 2 == 0) out.push_back(cur);
    }
    return out;
}

inline std::string toHex(const Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs encoded bytes through a fresh parser; expects exactly one whole frame.
inline tidewarden::protocol::Message parseOne(const Bytes& frame) {
    tidewarden::protocol::StreamParser parser;
    EXPECT_TRUE(parser.feed(frame.data(), frame.size()));
    auto m = parser.next();
    EXPECT_TRUE(m.has_value()) << "no whole frame in " << toHex(frame);
    EXPECT_FALSE(parser.next().has_value()) << "more than one frame";
    // The EXPECTs above do not stop the function, so a missing frame gives a default message
    // rather than reading an empty optional.
    return m ? std::move(*m) : tidewarden::protocol::Message{};
}

}  // namespace protocol_test
