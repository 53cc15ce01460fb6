#pragma once

// What the standalone app shares; the numbers are the ones its saved state has always held.
enum class SourceChoice : int {
    computerAudio = 0,
    audioInput = 1,
};
