/*
 * Asks the PulseAudio server whether the source a stream records from is the monitor of a given
 * sink, and compares a stream's current device by name. start() drops any query still open and
 * sends a new one. The reply comes later through onSourceInfo, which keeps the verdict and passes
 * it to done_ at the end of the list.
 */
#include "audio/StreamAttachment.h"

#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/stream.h>

namespace tidewarden::audio {

bool streamSitsOn(pa_stream* stream, const std::string& device) {
    const char* const now = pa_stream_get_device_name(stream);
    return now != nullptr && device == now;
}

bool MonitorCheck::start(pa_context* context, pa_stream* stream, std::uint32_t sinkIndex) {
    cancel();
    sink_ = sinkIndex;
    isMonitor_ = false;
    const std::uint32_t source = pa_stream_get_device_index(stream);
    query_ = source == PA_INVALID_INDEX
                 ? pa_context_get_source_info_by_name(context, pa_stream_get_device_name(stream),
                                                      &MonitorCheck::onSourceInfo, this)
                 : pa_context_get_source_info_by_index(context, source, &MonitorCheck::onSourceInfo, this);
    return query_ != nullptr;
}

void MonitorCheck::cancel() {
    if (query_ == nullptr) return;
    pa_operation_cancel(query_);
    pa_operation_unref(query_);
    query_ = nullptr;
}

void MonitorCheck::onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto& check = *static_cast<MonitorCheck*>(self);
    if (eol == 0 && info != nullptr) {
        check.isMonitor_ = info->monitor_of_sink != PA_INVALID_INDEX && info->monitor_of_sink == check.sink_;
        return;
    }
    // Reached at the end of the list or on an error. query_ is cleared before done_ runs, so the
    // callback may call start() again.
    pa_operation_unref(check.query_);
    check.query_ = nullptr;
    check.done_(check.user_, check.isMonitor_);
}

}  // namespace tidewarden::audio
