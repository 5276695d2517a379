#pragma once
// The display program's command line.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace server {

struct Cli {
  std::optional<std::filesystem::path> data_dir;
  bool stats = false;
};

// The parser's own way out (help, usage errors): what it printed and the
// status to exit with.
struct CliExit {
  int status = 0;
};

// Parses the arguments; on help or a usage error the parser has printed its
// text and the caller exits with the status given.
std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

}  // namespace server
