#include "base/system.hpp"

#include <sys/random.h>
#include <sys/utsname.h>

#include <cerrno>

#include "base/text.hpp"

namespace base {

bool os_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Past 256 bytes a signal can cut a draw short: the loop asks for the rest.
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

std::string host_name() {
  utsname name{};
  if (::uname(&name) != 0) {
    return {};
  }
  return lossy_utf8(name.nodename);
}

}  // namespace base
