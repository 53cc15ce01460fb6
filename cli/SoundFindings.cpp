/*
 * Asks the sound server for a summary and turns the answer into one finding: a warning when none
 * answers or no output is named, otherwise its name, output and rate. The check for JACK follows
 * whatever the outcome, so the list holds one or two findings.
 */
#include "cli/SystemFindings.h"

#include "audio/SoundServer.h"
#include "base/ProcessList.h"

namespace tidewarden::cli {

std::vector<Finding> soundFindings() {
    std::vector<Finding> findings;
    audio::SoundServerSummary summary;
    audio::SoundServerFailure failure;
    if (!audio::summarizeSoundServer(summary, failure)) {
        findings.push_back(
            {"sound", Finding::Level::warn, "no sound server answers (" + failure.reason + ")",
             "Computer audio and --input need PipeWire or PulseAudio in your session; a DAW's plug-in does not"});
    } else if (summary.defaultOutput.empty()) {
        findings.push_back({"sound", Finding::Level::warn, summary.server + " answers but has no output",
                            "Computer audio is silence until an output device is there"});
    } else {
        findings.push_back({"sound", Finding::Level::ok,
                            summary.server + " answers; its default output is \"" + summary.defaultOutput + "\" at " +
                                std::to_string(summary.outputRate) + " Hz",
                            ""});
    }
    // jackdbus is looked for only when jackd is not found, and the break keeps JACK to one finding
    // when both run.
    for (const char* jack : {"jackd", "jackdbus"})
        if (base::processRuns(jack)) {
            findings.push_back({"sound", Finding::Level::ok, std::string("JACK runs (") + jack + ")", ""});
            break;
        }
    return findings;
}

}  // namespace tidewarden::cli
