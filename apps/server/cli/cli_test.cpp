/*
 * Runs the parser on argument lists as a shell would pass them and checks which side of the
 * variant comes back: the options, or a status to exit with. Output and log are captured, so the
 * texts can be checked too.
 */
#include "server/cli/cli.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/testing/log_capture.hpp"
#include "config/data_dir.hpp"

namespace server {
namespace {

// Puts a program path in front, as the parser skips the first argument. Its file name differs from
// the name the help must show.
std::variant<Cli, CliExit> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "/opt/room/bin/display");
  return parse_cli(static_cast<int>(args.size()), args.data());
}

TEST(Cli, OptionsAreReadAsWritten) {
  auto none = parse({});
  ASSERT_TRUE(std::holds_alternative<Cli>(none));
  EXPECT_FALSE(std::get<Cli>(none).data_dir);
  EXPECT_FALSE(std::get<Cli>(none).stats);

  // The path must come through untouched: neither the tilde nor the ".." is resolved.
  auto both = parse({"--data-dir", "~/x/../y", "--stats"});
  ASSERT_TRUE(std::holds_alternative<Cli>(both));
  EXPECT_EQ(std::get<Cli>(both).data_dir, std::filesystem::path("~/x/../y"));
  EXPECT_TRUE(std::get<Cli>(both).stats);
}

TEST(Cli, UsageErrorsAndHelpLeaveThroughTheParser) {
  struct Case {
    std::vector<const char*> args;
    bool success;
  };
  // "--data-dir" fails here for want of a value, and "-h" because only the long form is defined.
  const Case cases[] = {
      {{"--bogus"}, false},    {{"--data-dir"}, false}, {{"-h"}, false},
      {{"positional"}, false}, {{"--help"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = parse(c.args);
    const std::string out = testing::internal::GetCapturedStdout();
    // Ends the capture and drops the text; only the help's standard output is checked.
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<CliExit>(r));
    EXPECT_EQ(std::get<CliExit>(r).status == 0, c.success);
    if (c.success) {
      // The command's own name, whatever the file is called.
      EXPECT_NE(out.find("Usage: mirravane-server [OPTIONS]"), std::string::npos) << out;
      EXPECT_NE(out.find("Mirravane server (room display)"), std::string::npos) << out;
      EXPECT_NE(out.find("--data-dir DATA_DIR"), std::string::npos) << out;
      EXPECT_NE(out.find(config::default_data_dir().string()), std::string::npos) << out;
    }
  }
}

TEST(Cli, AnEmptyDataDirectoryIsRefused) {
  // Must exist before the parse, which writes the line checked below.
  base::testing::LogCapture log;
  auto r = parse({"--data-dir", ""});
  ASSERT_TRUE(std::holds_alternative<CliExit>(r));
  EXPECT_EQ(std::get<CliExit>(r).status, 1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "server: --data-dir needs a directory; an empty path names none"});
}

}  // namespace
}  // namespace server
