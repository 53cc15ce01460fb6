#pragma once

#include <string>

namespace tidewarden::base {

// The folder that holds this user's Tidewarden files (the pairing store, the receiver's store, the
// update check's cache): $XDG_CONFIG_HOME/Tidewarden, else $HOME/.config/Tidewarden. An empty
// variable counts as unset; with neither, the path is relative to the working folder. The folder
// is not created here: each store makes it when it first writes.
std::string configFolder();

}  // namespace tidewarden::base
