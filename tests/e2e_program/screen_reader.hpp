#pragma once
// Reads the pairing code off a grabbed idle screen by drawing candidate
// digits with the display's own renderer and matching them cell by cell.
#include <optional>
#include <string>

#include "display_fixture.hpp"
#include "render/idle.hpp"

namespace e2e {

// The idle screen of `content` (its code ignored) at the grab's size, with
// the code `digits` long; the code shown, or none when nothing matches well.
std::optional<std::string> read_code(const Pixels& screen, render::IdleContent content,
                                     std::size_t digits);

// The same frame drawn in-process.
Pixels draw_idle(const render::IdleContent& content, std::uint32_t width, std::uint32_t height);

}  // namespace e2e
