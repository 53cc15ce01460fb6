/*
 * Holds one stream's mark under a lock: offer() yields to another owner's mark until that is 60 ms
 * old, the same age at which current() hides it.
 */
#include "net/server/PacketPhase.h"

namespace tidewarden::server {

void PacketPhase::offer(const void* owner, const PhaseMark& mark, TimePoint now) {
    std::lock_guard lock(mutex_);
    if (owner_ != owner && owner_ != nullptr && now - renewed_ < kFresh) return;
    owner_ = owner;
    mark_ = mark;
    renewed_ = now;
}

std::optional<PhaseMark> PacketPhase::current(TimePoint now) const {
    std::lock_guard lock(mutex_);
    if (owner_ == nullptr || now - renewed_ >= kFresh) return std::nullopt;
    return mark_;
}

}  // namespace tidewarden::server
