#pragma once
// The program's version: the "server_started" audit line and the gateway's
// enrolment and status messages carry it.
#include <string_view>

namespace base {

inline constexpr std::string_view kVersion = "0.3.0";

}  // namespace base
