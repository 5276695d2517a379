/*
 * Turns the LAN addresses found into text, keeping the order they come in.
 */
#include "server/host/host.hpp"

#include "admin/host.hpp"

namespace server::host {

std::vector<std::string> addresses() {
  std::vector<std::string> out;
  for (const auto& a : admin::lan_addresses()) {
    out.push_back(admin::to_string(a));
  }
  return out;
}

}  // namespace server::host
