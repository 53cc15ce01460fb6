// Arbitrary bytes as a WAV file: a clean result or an error sentence, never a crash or a read
// outside the buffer.
#include "audio/WavFile.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    const auto wav = tidewarden::audio::parseWav(data, size, &error);
    if (wav.has_value()) {
        if (wav->channels < 1 || wav->channels > 12 || wav->samples.size() % wav->channels != 0) std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
