#pragma once
// Reads the pairing code off a grabbed idle screen by drawing candidate
// digits with the display's own renderer and matching them cell by cell.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "display_fixture.hpp"
#include "render/idle.hpp"

namespace e2e {

// The idle screen of a program started on a new data directory (no admin
// password yet) whose config.json names the room, the host "display.test" and
// these ports. The content borrows from this object.
class NewRoomScreen {
 public:
  NewRoomScreen(std::string room, std::uint16_t control, std::uint16_t http, std::uint16_t admin);
  render::IdleContent content() const;

 private:
  std::string room_;
  std::uint16_t control_;
  std::uint16_t http_;
  std::vector<std::string> notices_;
};

// The idle screen of `content` (its code ignored) at the grab's size, with
// the code `digits` long; the code shown, or none when nothing matches well.
std::optional<std::string> read_code(const Pixels& screen, render::IdleContent content,
                                     std::size_t digits);

// The same frame drawn in-process.
Pixels draw_idle(const render::IdleContent& content, std::uint32_t width, std::uint32_t height);

}  // namespace e2e
