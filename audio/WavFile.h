#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tidewarden::audio {

// A whole PCM WAV file in memory as interleaved floats. Integer samples become floats by exact
// division (x / 2^(bits-1)), so every 16- and 24-bit value, and every 32-bit float, is kept exactly.
struct WavData {
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bitsPerSample = 0;
    bool isFloat = false;
    std::vector<float> samples;  // frames x channels, interleaved

    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// Parses a RIFF/WAVE file: PCM 16-, 24- or 32-bit integer or 32-bit IEEE float (also in
// WAVE_FORMAT_EXTENSIBLE), 1 to 12 channels. Any other content gives nullopt and one sentence in
// *error. Never reads outside `bytes`.
std::optional<WavData> parseWav(const std::uint8_t* bytes, std::size_t size, std::string* error);
std::optional<WavData> readWavFile(const std::string& path, std::string* error);

// Streams a WAV file to disk: 32-bit float or 24-bit integer samples. The header's sizes are
// written at the start (as for an empty file) and brought up to date by finish().
class WavWriter {
public:
    enum class Format { Float32, Int24 };

    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool open(const std::string& path, std::uint32_t sampleRate, std::uint16_t channels, Format format,
              std::string* error);
    bool isOpen() const { return file_ != nullptr; }
    std::uint16_t channels() const { return channels_; }
    Format format() const { return format_; }
    // frames x channels interleaved floats (Float32 files).
    bool writeFloat(const float* interleaved, std::size_t frames);
    // frames x channels interleaved 3-byte little-endian samples, as they arrived (Int24 files).
    bool writeInt24(const std::uint8_t* interleaved, std::size_t frames);
    // Rewrites the header with the final sizes and closes the file.
    bool finish(std::string* error);

private:
    bool writeHeader();
    std::FILE* file_ = nullptr;
    std::uint32_t sampleRate_ = 0;
    std::uint16_t channels_ = 0;
    Format format_ = Format::Float32;
    std::uint64_t dataBytes_ = 0;
};

}  // namespace tidewarden::audio
