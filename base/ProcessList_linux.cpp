/*
 * Looks for a process by walking the numbered folders of /proc and comparing each one's comm line
 * with the name.
 */
#include "base/ProcessList.h"

#include <dirent.h>

#include <fstream>

namespace tidewarden::base {

bool processRuns(const std::string& name) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
        std::string line;
        // A process that ended after readdir() listed it yields no line and is passed over.
        if (std::getline(comm, line) && line == name) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace tidewarden::base
