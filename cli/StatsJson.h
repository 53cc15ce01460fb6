#pragma once

#include "net/server/ServerStats.h"

#include <string>

namespace tidewarden::cli {

// One line of JSON with every field of the statistics snapshot.
std::string statsToJson(const server::ServerStats& stats);

// s as a JSON string literal (quotes included).
std::string jsonString(const std::string& s);

}  // namespace tidewarden::cli
