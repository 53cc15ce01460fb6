#pragma once

#include <cstdint>
#include <string>

struct pa_context;
struct pa_operation;
struct pa_source_info;
struct pa_stream;

namespace tidewarden::audio {

// What a stream is attached to, as the sound server says: a server may put a stream on another
// device than the one it was given (PipeWire's PulseAudio server records from the default input
// when the named one does not exist) or move it later, so the program looks instead of trusting.

// True when `stream` sits on the device named `device` now.
bool streamSitsOn(pa_stream* stream, const std::string& device);

// Asks, on the loop's thread, whether a record stream sits on the monitor of one output: the
// answer comes to `done` on that thread once the server has said. One question at a time; a new
// start() or cancel() ends the one under way without an answer, and so does the destructor.
class MonitorCheck {
public:
    using Done = void (*)(void* user, bool isMonitor);

    MonitorCheck(Done done, void* user) : done_(done), user_(user) {}
    ~MonitorCheck() { cancel(); }
    MonitorCheck(const MonitorCheck&) = delete;
    MonitorCheck& operator=(const MonitorCheck&) = delete;

    // Does `stream` record the monitor of the output with index `sinkIndex`? False when the
    // question could not be sent (the connection is as good as lost).
    bool start(pa_context* context, pa_stream* stream, std::uint32_t sinkIndex);
    void cancel();

private:
    static void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* self);

    const Done done_;
    void* const user_;
    pa_operation* query_ = nullptr;
    std::uint32_t sink_ = 0;
    bool isMonitor_ = false;
};

}  // namespace tidewarden::audio
