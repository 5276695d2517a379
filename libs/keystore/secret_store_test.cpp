/*
 * Exercises the file store on real temporary folders, and the default folder under changed
 * environment variables. The store's cases check both what add and read return and what is then on
 * disk: file names, modes and the number of entries. Environment changes go through a guard that
 * puts the old values back, so one case doesn't affect the next.
 */
#include "keystore/secret_store.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "keystore/testing/support.hpp"

namespace {
using namespace keystore;
using keystore::testing::bytes_of;
using keystore::testing::mode_of;
using keystore::testing::TempDir;
namespace fs = std::filesystem;

// Names with a leading dot are listed too, so a temporary file left behind would be counted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// A missing item and an empty one both come out as empty bytes, so the expected data must not be
// empty for a comparison to prove that the item exists.
Bytes data_of(const std::optional<Secret>& s) { return s ? Bytes(s->begin(), s->end()) : Bytes{}; }

TEST(FileSecretStore, ReadsNothingAndMakesNothingBeforeTheFirstAdd) {
  TempDir dir;
  FileSecretStore store(dir / "chain");
  auto got = store.read("Mirravane", "TLS key wrapping key");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(*got);
  EXPECT_FALSE(fs::exists(dir / "chain"));
}

TEST(FileSecretStore, AddsOwnerOnlyItemsNamedByAHash) {
  TempDir dir;
  // Two levels are missing here: "share" is made as a parent, "chain" by the mkdir that sets the
  // owner-only mode.
  FileSecretStore store(dir / "share" / "chain");
  auto added = store.add("Mirravane", "TLS key wrapping key", bytes_of("0123456789"));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_TRUE(*added);
  EXPECT_EQ(mode_of(dir / "share" / "chain"), 0700);
  const auto names = names_in(dir / "share" / "chain");
  ASSERT_EQ(names.size(), 1u) << "no temporary file is left";
  // SHA-256 has 32 bytes, at two hex digits each.
  EXPECT_EQ(names[0].size(), 64u);
  EXPECT_EQ(names[0].find_first_not_of("0123456789abcdef"), std::string::npos) << names[0];
  EXPECT_EQ(mode_of(dir / "share" / "chain" / names[0]), 0600);
  EXPECT_EQ(data_of(*store.read("Mirravane", "TLS key wrapping key")), bytes_of("0123456789"));
}

TEST(FileSecretStore, NeverReplacesAnItemAnotherWriterStoredFirst) {
  TempDir dir;
  // The two stores share nothing but the folder, as two processes would.
  FileSecretStore first(dir / "chain"), second(dir / "chain");
  ASSERT_TRUE(*first.add("s", "a", bytes_of("first")));
  auto again = second.add("s", "a", bytes_of("second"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(data_of(*first.read("s", "a")), bytes_of("first"));
  EXPECT_EQ(names_in(dir / "chain").size(), 1u);
}

TEST(FileSecretStore, KeepsEveryPairApartAndInsideItsFolder) {
  TempDir dir;
  FileSecretStore store(dir / "chain");
  // The first two pairs both join to "abc" and the last two to the same three bytes with a zero in
  // the middle, so only the lengths in the hash keep them apart. The strings with a zero byte need
  // their size given, or they would end at it.
  const std::pair<std::string, std::string> pairs[] = {{"ab", "c"},
                                                       {"a", "bc"},
                                                       {"../../x", "/etc/passwd"},
                                                       {std::string("a\0", 2), "b"},
                                                       {"a", std::string("\0b", 2)}};
  for (const auto& [s, a] : pairs) {
    ASSERT_TRUE(*store.add(s, a, bytes_of(s + "|" + a)));
  }
  for (const auto& [s, a] : pairs) {
    EXPECT_EQ(data_of(*store.read(s, a)), bytes_of(s + "|" + a));
    EXPECT_EQ(store.item_path(s, a).parent_path(), dir / "chain");
  }
  EXPECT_EQ(names_in(dir / "chain").size(), std::size(pairs));
}

TEST(FileSecretStore, TightensAnOpenFolderAndRefusesOversizedItems) {
  TempDir dir;
  // The folder exists before the store does, so add has to correct its mode instead of creating
  // it.
  fs::create_directory(dir / "chain");
  fs::permissions(dir / "chain", fs::perms(0755));
  FileSecretStore store(dir / "chain");
  ASSERT_TRUE(*store.add("s", "a", bytes_of("x")));
  EXPECT_EQ(mode_of(dir / "chain"), 0700);

  // Planted directly at the item's path, with 65537 bytes, one more than the limit.
  keystore::testing::write_bytes(store.item_path("s", "big"),
                                 Bytes(FileSecretStore::kMaxItem + 1, 'x'));
  auto big = store.read("s", "big");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().detail.find("too large"), std::string::npos) << big.error().text();

  // mkdir reports EEXIST for this plain file, so the refusal comes from the folder check after it.
  keystore::testing::write_bytes(dir / "file", bytes_of("x"));
  FileSecretStore on_a_file(dir / "file");
  auto bad = on_a_file.add("s", "a", bytes_of("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail, (dir / "file").string() + ": isn't a folder");
}

// Sets a variable, or unsets it for nullopt, until the end of the scope. The old value is copied
// before the change because the pointer from getenv may not survive it. Only the pointer to the
// name is kept, so the name must outlive the object, as a literal does.
class Env {
 public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~Env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultKeychainFolder, FollowsXdgDataHomeWhenItIsAbsolute) {
  // Fixes the fallback, so the expected paths don't depend on who runs the test. The folder
  // needn't exist, since only a path is computed.
  Env home("HOME", "/home/room");
  struct Case {
    std::optional<std::string> xdg;
    std::string folder;
  } cases[] = {
      {"/data/share", "/data/share/mirravane-keychain"},
      {std::nullopt, "/home/room/.local/share/mirravane-keychain"},
      {"", "/home/room/.local/share/mirravane-keychain"},
      {"relative/share", "/home/room/.local/share/mirravane-keychain"},
  };
  for (const auto& c : cases) {
    Env xdg("XDG_DATA_HOME", c.xdg);
    auto folder = default_keychain_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, c.folder);
  }
}

}  // namespace
