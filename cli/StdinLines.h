#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tidewarden::cli {

// Reads standard input line by line on a thread of its own; the main loop takes the lines that
// have arrived. End of input simply stops the reading.
class StdinLines {
public:
    StdinLines();
    ~StdinLines();
    std::vector<std::string> take();

private:
    // Shared with the reading thread, which may outlive this object while blocked in a read.
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tidewarden::cli
