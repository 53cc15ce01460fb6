#pragma once

// Where the server's log lines go: the handler the host installed (called on the server's queue).

#include <functional>
#include <string>

namespace tidewarden::server {

class ServerLog {
public:
    using Handler = std::function<void(const std::string&)>;

    // Queue only: the installed handler and `handler` change places.
    void swapHandler(Handler& handler) { handler_.swap(handler); }
    // Queue only. Escapes the line before the handler sees it (see ServerLog.cpp).
    void write(const std::string& line) const;

private:
    Handler handler_;
};

}  // namespace tidewarden::server
