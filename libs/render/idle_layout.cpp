/*
 * Turns idle content into strings, sizes and baselines without drawing anything. Nearly all sizes
 * are multiples of the window unit, many with a pixel floor that keeps small windows readable.
 * idle_layout() first fixes the text and its size, since the height of the centre block depends on
 * them, then places the block from the top down and the address and hints from the bottom up.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "render/idle.hpp"

namespace render {
namespace {

constexpr std::string_view kPrompt = "Enter this code to share your screen";
constexpr std::string_view kEnter = "Enter this address in the app to connect";

bool has_colon(std::string_view s) { return s.find(':') != std::string_view::npos; }

// A colon marks an IPv6 literal; without brackets its last group would run into the port.
std::string with_port(std::string_view host, std::uint16_t port) {
  return has_colon(host) ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// With extra hosts present, the first one without a colon wins, else the first of them; the main
// host is used only when there are no others.
std::string_view link_host(const IdleContent& c) {
  if (c.more_hosts.empty()) {
    return c.host;
  }
  for (const auto& h : c.more_hosts) {
    if (!has_colon(h)) {
      return h;
    }
  }
  return c.more_hosts.front();
}

}  // namespace

// Length is counted in Unicode scalars while slicing goes by bytes, so a multi-byte character is
// never split. Twelve characters divide by both 3 and 4 and form four groups of 3. The loop ends
// only because next_scalar() moves pos forward.
std::string group_code(std::string_view code) {
  const std::size_t n = base::scalar_count(code);
  const std::size_t group = (n % 4 == 0 && n % 3 != 0) ? 4 : 3;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < code.size(); ++i) {
    if (i > 0 && i % group == 0) {
      out += ' ';
    }
    const std::size_t start = pos;
    base::next_scalar(code, pos);
    out += code.substr(start, pos - start);
  }
  return out;
}

// Minutes are not folded into hours: 3600 seconds reads "60:00".
std::string countdown_text(std::uint64_t secs_left) {
  return fmt::format("{}:{:02}", secs_left / 60, secs_left % 60);
}

std::string address_line(const IdleContent& c) {
  std::vector<std::string> all;
  all.emplace_back(c.host);
  all.insert(all.end(), c.more_hosts.begin(), c.more_hosts.end());
  if (c.show_port) {
    for (auto& h : all) {
      h = with_port(h, c.control_port);
    }
  }
  return fmt::format("{}", fmt::join(all, "   \u00b7   "));
}

std::vector<std::string> hint_lines(const IdleContent& c) {
  if (c.hint != 1 && c.hint != 2) {
    return {};
  }
  if (!c.download_port) {
    return {std::string(kEnter)};
  }
  const std::string_view title = c.hint == 1 ? "To get the app" : "To share or get the app";
  const std::string_view link = link_host(c);
  const std::uint16_t port = *c.download_port;
  // On port 80 with no port shown, the address on screen works in a browser as it stands, so one
  // line covers both uses.
  if (port == 80 && !c.show_port) {
    return {c.hint == 1 ? "Open this address in a browser to get the app, or enter it in the app "
                          "to connect"
                        : "Open this address in a browser to share or get the app, or enter it in "
                          "the app to connect"};
  }
  // Port 80 is the HTTP default and is left out of the link, but an IPv6 host needs its brackets
  // even then.
  const std::string url = port == 80 ? (has_colon(link) ? fmt::format("http://[{}]", link)
                                                        : fmt::format("http://{}", link))
                                     : fmt::format("http://{}", with_port(link, port));
  return {std::string(kEnter), fmt::format("{}, open {} in a browser", title, url)};
}

IdleLayout idle_layout(const text::Fonts& fonts, float W, float H, const IdleContent& c) {
  IdleLayout l{};
  const text::Face& regular = fonts.regular;
  const text::Face& bold = fonts.bold;
  const float u = draw::unit(W, H);
  l.unit = u;
  l.margin = 3.5f * u;
  l.shadow = std::max(0.12f * u, 1.0f);
  const float room_width = W - 2 * l.margin;
  l.room_size = 5 * u;
  l.room_baseline = l.margin + bold.ascent(l.room_size);
  l.notice_size = std::max(2.2f * u, 11.0f);

  l.grouped_code = group_code(c.code);
  const float code_width = bold.width(l.grouped_code, 17 * u);
  // Shrinks the code in proportion to its overflow: 1000 pixels wide in a room of 800 gives 0.8 x
  // 17 units.
  l.code_size = code_width <= room_width ? 17 * u : 17 * u * (room_width / code_width);
  l.countdown = countdown_text(c.secs_left);
  l.countdown_size = std::max(1.9f * u, 11.0f);
  l.ring_thickness = std::max(0.6f * u, 2.0f);
  // Measured on a fixed sample, so the ring does not change size as the countdown runs.
  l.ring_radius =
      std::max(regular.width("0:00", l.countdown_size) / 2 + l.ring_thickness + 3, 3.4f * u);
  l.prompt_size = std::max(2.8f * u, 13.0f);
  l.prompt = regular.fit(kPrompt, l.prompt_size, room_width);

  // These terms mirror the steps from top to ring_y below, making the ring's lower edge equal top
  // + block_height. A gap changed in one place must change in the other, or the block and its
  // panel no longer match.
  l.block_height = 3 * u + regular.ascent(l.prompt_size) + bold.digit_height(l.code_size) + 4 * u +
                   2 * l.ring_radius;
  // Sits 1.5 units above centre, but never so high that it enters the strip kept for the room
  // name.
  l.top = std::max((H - l.block_height) / 2 - 1.5f * u, 7 * u + l.margin);
  l.prompt_baseline = l.top + regular.ascent(l.prompt_size);
  l.code_baseline = l.prompt_baseline + 3 * u + bold.digit_height(l.code_size);
  l.ring_y = l.code_baseline + 4 * u + l.ring_radius;

  l.address_line = address_line(c);
  l.address_size = std::max(2.8f * u, 12.0f);
  const float address_width = regular.width(l.address_line, l.address_size);
  if (address_width > room_width) {
    l.address_size *= room_width / address_width;
  }
  l.address_baseline = H - l.margin;

  l.hint_size = std::max(2.0f * u, 11.0f);
  for (const auto& line : hint_lines(c)) {
    l.hints.push_back(regular.fit(line, l.hint_size, room_width));
  }
  // The last hint sits just above the address line and earlier ones stack upward: of two hints,
  // the first is 1.4 hint sizes higher.
  const float last = (H - l.margin) - regular.ascent(l.address_size) - 1.2f * u;
  for (std::size_t i = 0; i < l.hints.size(); ++i) {
    l.hint_baselines.push_back(last -
                               1.4f * l.hint_size * static_cast<float>(l.hints.size() - 1 - i));
  }
  return l;
}

}  // namespace render
