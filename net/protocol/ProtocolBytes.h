#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tidewarden::protocol {

// Big-endian integer helpers shared by the framing, the message records and the audio packets.
// Writers append to the output vector; readers take a pointer that the caller has already
// checked to have enough bytes behind it.

// Stores at a position the caller has made room for.
inline void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

inline void store64(std::uint8_t* p, std::uint64_t v) {
    store32(p, static_cast<std::uint32_t>(v >> 32));
    store32(p + 4, static_cast<std::uint32_t>(v));
}

// Appends n bytes (zero) and returns where they start, for writers that fill a fixed-size
// header in place: one size check, and no scratch copy that the store buffer would stall on.
inline std::uint8_t* grow(std::vector<std::uint8_t>& out, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + n);
    return out.data() + at;
}

inline void put8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }

inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    std::uint8_t b[2];
    store16(b, v);
    out.insert(out.end(), b, b + 2);
}

// Appends the value as four bytes, most significant first.
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    store32(b, v);
    out.insert(out.end(), b, b + 4);
}

inline void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    std::uint8_t b[8];
    store64(b, v);
    out.insert(out.end(), b, b + 8);
}

inline void putBytes(std::vector<std::uint8_t>& out, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + n);
}

inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

inline std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline std::uint64_t get64(const std::uint8_t* p) { return (std::uint64_t{get32(p)} << 32) | get32(p + 4); }

}  // namespace tidewarden::protocol
