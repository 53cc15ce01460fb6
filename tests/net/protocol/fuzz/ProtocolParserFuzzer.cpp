// Feeds arbitrary bytes to the stream parser in pieces of fuzzer-chosen sizes and checks that the
// result matches one feed of the whole stream: same messages, same error.
#include "net/protocol/ProtocolParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace tidewarden::protocol;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool same(const Message& a, const Message& b) {
    return a.version == b.version && a.revision == b.revision && a.type == b.type && a.reserved == b.reserved &&
           a.epoch == b.epoch && a.length == b.length && a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // The first four bytes choose the chunking; the rest is the stream.
    std::uint32_t state =
        (std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 | std::uint32_t{data[2]} << 8 | data[3]) | 1u;
    const std::size_t maxChunk = 1 + (data[0] % 4 == 0 ? 70000 : data[1] % 64);
    const std::uint8_t* stream = data + 4;
    const std::size_t streamSize = size - 4;

    StreamParser whole;
    const bool wholeOk = whole.feed(stream, streamSize);
    check(wholeOk == (whole.error() == ParseError::None));
    std::vector<Message> expected;
    while (auto m = whole.next()) {
        check(m->version == 1 && m->length == m->payload.size() && m->length <= maxPayload);
        expected.push_back(std::move(*m));
    }

    StreamParser pieces;
    std::vector<Message> got;
    bool failed = false;
    for (std::size_t at = 0; at < streamSize;) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t n = std::min<std::size_t>(streamSize - at, 1 + state % maxChunk);
        const bool ok = pieces.feed(stream + at, n);
        check(!failed || !ok);  // once failed, always failed
        failed = failed || !ok;
        at += n;
        if (state & 0x100)
            while (auto m = pieces.next()) got.push_back(std::move(*m));
    }
    while (auto m = pieces.next()) got.push_back(std::move(*m));

    check(pieces.error() == whole.error());
    check(got.size() == expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) check(same(got[i], expected[i]));
    return 0;
}
