#pragma once
// Golden HTML files of the console's pages, compared as text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace admin::testing {

// Compares with libs/admin/pages/testdata/<name>.html, beside the code that
// makes the pages; MV_UPDATE_GOLDEN=1 rewrites it.
inline void expect_golden(const std::string& name, const std::string& html) {
  const auto path =
      std::filesystem::path(MV_SOURCE_DIR) / "libs/admin/pages/testdata" / (name + ".html");
  if (std::getenv("MV_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << html << '\n';
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), html + '\n') << "golden " << path;
}

}  // namespace admin::testing
