#pragma once
// The addresses the idle screen and the health report show for this computer.
#include <string>
#include <vector>

namespace server::host {

// This computer's LAN IPv4 addresses in dotted decimal, sorted.
std::vector<std::string> addresses();

}  // namespace server::host
