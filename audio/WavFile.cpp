/*
 * Converts between WAV files and interleaved samples. Reading loads the whole file, walks its
 * chunks up to the audio data, checks the format and turns each sample into a float. Writing goes
 * through WavWriter: open() puts down a 44-byte header, the write calls append samples and count
 * their bytes in dataBytes_, and finish() rewrites the header from that count before closing. Both
 * directions build numbers byte by byte, so neither depends on the machine's byte order.
 */
#include "audio/WavFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace tidewarden::audio {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Lets the parser set the message and return in one statement. The text is copied, so a temporary
// string's c_str() is fine as the argument.
std::optional<WavData> fail(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
    return std::nullopt;
}

}  // namespace

std::optional<WavData> parseWav(const std::uint8_t* bytes, std::size_t size, std::string* error) {
    // The size test comes first: the comparisons read up to byte 11.
    if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return fail(error, "not a WAV file (no RIFF/WAVE header)");

    WavData wav;
    std::uint16_t format = 0;
    bool haveFormat = false;
    const std::uint8_t* data = nullptr;
    std::size_t dataSize = 0;
    std::size_t pos = 12;
    // Each round needs a full 8-byte chunk header, four bytes of tag and four of size. Unknown
    // chunks are stepped over.
    while (pos + 8 <= size) {
        const std::uint8_t* chunk = bytes + pos;
        const std::size_t chunkSize = le32(chunk + 4);
        const std::size_t available = size - pos - 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The fields below reach 16 bytes into the chunk's body, so both its stated size and
            // the bytes really present must cover them.
            if (chunkSize < 16 || chunkSize > available) return fail(error, "the WAV file's format chunk is malformed");
            format = le16(chunk + 8);
            wav.channels = le16(chunk + 10);
            wav.sampleRate = le32(chunk + 12);
            wav.bitsPerSample = le16(chunk + 22);
            if (format == kFormatExtensible) {
                // The sub-format GUID starts 24 bytes into the body and is 16 long, hence 40. The
                // check above already proved that chunkSize bytes are there.
                if (chunkSize < 40) return fail(error, "the WAV file's format chunk is malformed");
                format = le16(chunk + 8 + 24);  // first two bytes of the sub-format GUID
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            // A writer that never finished leaves the size open; take what is there.
            dataSize = chunkSize > available ? available : chunkSize;
            // The walk ends at the first data chunk, so a format chunk placed after it is not
            // found and the file is refused.
            break;
        }
        // Nothing can follow a chunk that runs past the end. Leaving here also keeps pos at most
        // one byte beyond size after the step below.
        if (chunkSize > available) break;
        // Chunks start at even offsets: a body of 5 bytes advances pos by 8 + 5 + 1 = 14.
        pos += 8 + chunkSize + (chunkSize & 1);
    }
    if (!haveFormat) return fail(error, "the WAV file has no format chunk");
    if (data == nullptr) return fail(error, "the WAV file has no data chunk");
    // At least one channel here and at least 16 bits below keep frameBytes from being zero in the
    // division.
    if (wav.channels < 1 || wav.channels > 12)
        return fail(error, "the WAV file has an unsupported channel count (1 to 12 are read)");
    if (wav.sampleRate < 8000 || wav.sampleRate > 384000)
        return fail(error, "the WAV file has an unsupported sample rate");
    wav.isFloat = format == kFormatFloat;
    const bool supported =
        (format == kFormatPcm && (wav.bitsPerSample == 16 || wav.bitsPerSample == 24 || wav.bitsPerSample == 32)) ||
        (format == kFormatFloat && wav.bitsPerSample == 32);
    if (!supported)
        return fail(error, "the WAV file's sample format is not supported (16-, 24-, 32-bit PCM or 32-bit float)");

    const std::size_t bytesPerSample = wav.bitsPerSample / 8u;
    const std::size_t frameBytes = bytesPerSample * wav.channels;
    // Only whole frames count: 100 bytes of 24-bit stereo, at 6 bytes a frame, give 16 frames and
    // the last 4 bytes are ignored.
    const std::size_t frames = dataSize / frameBytes;
    if (frames == 0) return fail(error, "the WAV file holds no audio");
    wav.samples.resize(frames * wav.channels);
    const std::uint8_t* p = data;
    for (std::size_t i = 0; i < wav.samples.size(); ++i, p += bytesPerSample) {
        float v = 0.0f;
        if (wav.isFloat) {
            const std::uint32_t bits = le32(p);
            std::memcpy(&v, &bits, sizeof v);
        } else if (wav.bitsPerSample == 16) {
            // The cast to a signed type gives the upper half its sign: 0x8000 is -32768 and
            // becomes -1.0.
            v = static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
        } else if (wav.bitsPerSample == 24) {
            // The three bytes go to the top of the word so that the shift back down by 8 carries
            // the sign: 00 00 80 becomes 0x80000000, then -8388608, then -1.0.
            const std::int32_t x = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                             static_cast<std::uint32_t>(p[1]) << 16 |
                                                             static_cast<std::uint32_t>(p[2]) << 24) >>
                                   8;
            v = static_cast<float>(x) / 8388608.0f;
        } else {
            // 32-bit integers have more bits than a float: the division is exact, the result the
            // nearest float.
            v = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(le32(p))) / 2147483648.0);
        }
        wav.samples[i] = v;
    }
    return wav;
}

std::optional<WavData> readWavFile(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, ("cannot open the WAV file " + path).c_str());
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parseWav(bytes.data(), bytes.size(), error);
}

// A writer that goes away without finish() still gets its final header, but a failure then goes
// unreported.
WavWriter::~WavWriter() {
    if (file_ != nullptr) finish(nullptr);
}

bool WavWriter::open(const std::string& path, std::uint32_t sampleRate, std::uint16_t channels, Format format,
                     std::string* error) {
    // The header holds the byte rate in 32 bits and the frame size in 16: a shape they cannot
    // hold would be written wrapped, as a file no reader plays right.
    const std::uint64_t frameBytes = std::uint64_t{channels} * (format == Format::Float32 ? 4 : 3);
    // The products are formed in 64 bits, so they cannot wrap before they are compared. Stereo
    // floats at 48000 Hz take 8 bytes a frame and 384000 a second.
    if (sampleRate == 0 || channels == 0 || frameBytes > 0xFFFF || frameBytes * sampleRate > 0xFFFFFFFFull) {
        if (error != nullptr)
            *error = "a WAV file cannot hold " + std::to_string(channels) + " channels at " +
                     std::to_string(sampleRate) + " Hz";
        return false;
    }
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        if (error != nullptr) *error = "cannot create the WAV file " + path;
        return false;
    }
    sampleRate_ = sampleRate;
    channels_ = channels;
    format_ = format;
    dataBytes_ = 0;
    // With dataBytes_ at zero this reserves the header's 44 bytes; samples follow right after
    // them.
    return writeHeader();
}

bool WavWriter::writeHeader() {
    const std::uint32_t bytesPerSample = format_ == Format::Float32 ? 4 : 3;
    // The RIFF size is 36 more than the data size and must also fit 32 bits. For longer data both
    // stay at their largest values, while dataBytes_ itself counts on in 64 bits.
    const std::uint32_t dataBytes =
        dataBytes_ > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : static_cast<std::uint32_t>(dataBytes_);
    std::uint8_t h[44];
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own tag and size field: 44 header bytes less 8 is 36.
    put32(h + 4, 36 + dataBytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, format_ == Format::Float32 ? kFormatFloat : kFormatPcm);
    put16(h + 22, channels_);
    put32(h + 24, sampleRate_);
    put32(h + 28, sampleRate_ * channels_ * bytesPerSample);
    put16(h + 32, channels_ * bytesPerSample);
    put16(h + 34, bytesPerSample * 8);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, dataBytes);
    // Goes back over the old header, then returns to the end so that the next samples are appended
    // and not written over the first ones.
    return std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(h, 1, sizeof h, file_) == sizeof h &&
           std::fseek(file_, 0, SEEK_END) == 0;
}

// Needs a successful open() as Float32: format_ is not compared here.
bool WavWriter::writeFloat(const float* interleaved, std::size_t frames) {
    const std::size_t count = frames * channels_;
    std::vector<std::uint8_t> out(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &interleaved[i], 4);
        put32(out.data() + 4 * i, bits);
    }
    dataBytes_ += out.size();
    return std::fwrite(out.data(), 1, out.size(), file_) == out.size();
}

// Needs a successful open() as Int24. The bytes are already in the file's order and go out
// unchanged, 6 per stereo frame.
bool WavWriter::writeInt24(const std::uint8_t* interleaved, std::size_t frames) {
    const std::size_t bytes = frames * channels_ * 3;
    dataBytes_ += bytes;
    return std::fwrite(interleaved, 1, bytes, file_) == bytes;
}

// With no file open this succeeds and does nothing, so a second call is harmless.
bool WavWriter::finish(std::string* error) {
    if (file_ == nullptr) return true;
    bool ok = writeHeader();
    // fclose stands first in the condition so that the file is closed even when the header failed.
    // It also flushes, so a full disk may only show here.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok && error != nullptr) *error = "cannot write the WAV file";
    return ok;
}

}  // namespace tidewarden::audio
