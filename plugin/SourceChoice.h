#pragma once

namespace tidewarden::plugin {

// What the standalone app shares; the numbers are the ones its saved state has always held.
enum class SourceChoice : int {
    computerAudio = 0,
    audioInput = 1,
};

// Why computer audio cannot be recorded now (the phone hears silence meanwhile).
enum class CaptureTrouble {
    none,
    noSoundServer,  // no sound server answers, or it went away
    noOutput,       // the sound server has no output to record
    refused,        // the sound server refused or ended the recording
    cannotStart,    // the capture itself could not start (no thread, no main loop)
};

}  // namespace tidewarden::plugin
