#include "audio/DeviceTimeline.h"

#include <algorithm>
#include <cmath>

namespace tidewarden {

DeviceTimeline::Heard DeviceTimeline::write(std::size_t frames, double deviceSeconds, double nowSeconds) noexcept {
    if (!started_) {
        started_ = true;
        base_ = nowSeconds;
        written_ = 0;
    }
    const double t = nowSeconds - base_;
    const double writtenSeconds = static_cast<double>(written_) / rate_;
    // When the first frame written would be heard, were the device's clock ours and had it never
    // run dry: the line, in this reading.
    const double line = t + deviceSeconds - writtenSeconds;
    written_ += frames;

    Heard heard;
    if (count_ > 0) {
        const double predicted = fitted(t);
        const double off = line - predicted;
        if (std::abs(off) > kStepSeconds) {
            // Off the line: a step once kStepReadings in a row agree on it, else a stray reading.
            const bool agrees = offCount_ > 0 && std::abs(off - offBy_) < kStepSeconds;
            offCount_ = agrees ? offCount_ + 1 : 1;
            offBy_ = off;
            if (offCount_ < kStepReadings) {
                heard.at = base_ + predicted + writtenSeconds;
                return heard;
            }
            heard.step = off > 0 ? Step::later : Step::earlier;
            count_ = 0;  // the line starts again from this reading
        }
        offCount_ = 0;
    }
    // The readings of the window, and this one.
    while (count_ > 0 && t - readings_[first_].t > kWindowSeconds) {
        first_ = (first_ + 1) % kReadings;
        --count_;
    }
    if (count_ == kReadings) {
        first_ = (first_ + 1) % kReadings;
        --count_;
    }
    readings_[(first_ + count_) % kReadings] = {t, line};
    ++count_;
    heard.at = base_ + fitted(t) + writtenSeconds;
    return heard;
}

double DeviceTimeline::fitted(double t) const noexcept {
    const Reading& newest = readings_[(first_ + count_ - 1) % kReadings];
    if (newest.t - readings_[first_].t < kFitAfterSeconds) return newest.line;
    // Least squares through the window's readings, about their means.
    double meanT = 0, meanLine = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const Reading& r = readings_[(first_ + i) % kReadings];
        meanT += r.t;
        meanLine += r.line;
    }
    meanT /= static_cast<double>(count_);
    meanLine /= static_cast<double>(count_);
    double tt = 0, tl = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const Reading& r = readings_[(first_ + i) % kReadings];
        tt += (r.t - meanT) * (r.t - meanT);
        tl += (r.t - meanT) * (r.line - meanLine);
    }
    const double slope = tt > 0 ? std::clamp(tl / tt, -kMaxSlope, kMaxSlope) : 0.0;
    return meanLine + slope * (t - meanT);
}

void DeviceTimeline::reset() noexcept {
    started_ = false;
    offCount_ = 0;
    count_ = 0;
    first_ = 0;
}

}  // namespace tidewarden
