/*
 * Builds the default store path by appending a fixed file name.
 */
#include "security/PairingStore.h"

#include "base/ConfigFolder.h"

namespace tidewarden::security {

std::string PairingStore::defaultPath() { return base::configFolder() + "/pairing"; }

}  // namespace tidewarden::security
