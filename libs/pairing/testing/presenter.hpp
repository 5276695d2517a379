#pragma once
// The presenter's side of the code proof, for tests of the room's side that
// need a pairing to succeed (or to fail for the right reason).
#include <span>
#include <string_view>
#include <vector>

#include "pairing/pake.hpp"

namespace pairing::testing {

struct Answer {
  pake::Reply reply;
  Key session_key{};
};

// The presenter's answer to one 48-byte candidate with `code` over `binding`.
Answer answer(std::span<const std::uint8_t> candidate, std::string_view code, Bytes binding);

}  // namespace pairing::testing
