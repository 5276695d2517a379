/*
 * Checks that os_random fills empty, small and large spans, and that host_name agrees with
 * gethostname.
 */
#include "base/system.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

#include "base/text.hpp"

namespace {

TEST(OsRandom, FillsEveryByteOfSmallAndLargeSpans) {
  EXPECT_TRUE(base::os_random({}));
  for (std::size_t size : {std::size_t{1}, std::size_t{32}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> a(size, 0), b(size, 0);
    ASSERT_TRUE(base::os_random(a));
    ASSERT_TRUE(base::os_random(b));
    // Two single random bytes match once in 256 runs, so only the larger sizes are compared.
    if (size >= 32) {
      EXPECT_NE(a, b);
      // A span left partly unfilled would keep its zeros at the end.
      EXPECT_LT(std::count(a.end() - 32, a.end(), std::uint8_t{0}), 8);
    }
  }
}

TEST(HostName, IsTheSystemsNameAsUtf8) {
  // gethostname gets one byte less than the array holds, so the last zero stays and ends even the
  // longest name.
  std::array<char, HOST_NAME_MAX + 1> raw{};
  ASSERT_EQ(::gethostname(raw.data(), raw.size() - 1), 0);
  const std::string name = base::host_name();
  EXPECT_EQ(name, base::lossy_utf8(raw.data()));
  EXPECT_TRUE(base::valid_utf8(name));
}

}  // namespace
