/*
 * Turns the arguments into either options to run with or an exit status, so the caller never sees
 * the parser's exceptions.
 */
#include "server/cli/cli.hpp"

#include <CLI/CLI.hpp>

#include "base/log.hpp"
#include "config/data_dir.hpp"

namespace server {

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
  Cli cli;
  CLI::App app{"Mirravane server (room display)", "mirravane-server"};
  // Replaces the parser's default, which also takes -h; here -h is a usage error.
  app.set_help_flag("--help", "Print this help message and exit");
  const std::string data_help = "Data directory (settings, background, window state). Default: " +
                                config::default_data_dir().string() +
                                ", or MIRRAVANE_DATA_DIR if set";
  app.add_option("--data-dir", cli.data_dir, data_help)->type_name("DATA_DIR");
  app.add_flag("--stats", cli.stats,
               "Print this process's CPU (% of one core) and memory every 10 s");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Prints the help or the error and gives the status: 0 for help, nonzero for a usage error.
    return CliExit{app.exit(e)};
  }
  // An empty path would quietly make the working directory the data directory.
  if (cli.data_dir && cli.data_dir->empty()) {
    base::log("server", "--data-dir needs a directory; an empty path names none");
    return CliExit{1};
  }
  return cli;
}

}  // namespace server
