#include "net/server/ServerLog.h"

#include "base/PrintableText.h"

namespace tidewarden::server {

// Log lines carry what phones sent (their names, their texts): escaped here, in one place, so no
// line can hold a terminal escape or a line break of a phone's making.
void ServerLog::write(const std::string& line) const {
    if (handler_) handler_(base::printableText(line));
}

}  // namespace tidewarden::server
