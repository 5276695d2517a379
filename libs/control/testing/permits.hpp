#pragma once
// What a test reads of a room's pairing permits, through the room's own
// operations.
#include <cstddef>
#include <vector>

#include "control/room.hpp"

namespace control::server::testing {

// How many pairing permits are free: as many as can be taken now. Every one
// taken here goes back before it returns.
inline std::size_t free_permits(Room& room) {
  std::vector<Room::Permit> taken;
  while (auto permit = room.take_permit()) {
    taken.push_back(std::move(*permit));
  }
  return taken.size();
}

}  // namespace control::server::testing
