// docs/peers.md against the code: every row of its constants table holds the
// bytes of the constant it names, and every constant a peer shares has a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "pairing/constants.hpp"
#include "relay/session_core.hpp"

namespace {

struct Shared {
  std::string_view name;
  std::string_view bytes;
};

// The name is the expression itself, so a renamed constant can't keep its row.
#define SHARED(constant) \
  Shared { #constant, constant }

// Every constant that a presenter app, a browser page or a gateway carries.
const std::vector<Shared> kShared{
    SHARED(pairing::kTlsExporterLabel),  SHARED(pairing::kCpaceGeneratorDsi),
    SHARED(pairing::kCpaceKeyDsi),       SHARED(pairing::kRoomIdentity),
    SHARED(pairing::kPresenterIdentity), SHARED(pairing::kPresenterConfirmLabel),
    SHARED(pairing::kRoomConfirmLabel),  SHARED(pairing::kPresenterResumeLabel),
    SHARED(pairing::kRoomResumeLabel),   SHARED(pairing::kNextKeyLabel),
    SHARED(pairing::kBrowserBindingKey), SHARED(pairing::kSdpBindingLabel),
    SHARED(pairing::kRoomRole),          SHARED(pairing::kBrowserRole),
    SHARED(relay::core::kEnrollLabel),   SHARED(relay::core::kAuthLabel),
};

#undef SHARED

std::string read_source(std::string_view path) {
  std::ifstream in(std::string(MV_SOURCE_DIR) + "/" + std::string(path), std::ios::binary);
  EXPECT_TRUE(in) << "can't read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One row of the constants table, its cells as written.
struct Row {
  int line = 0;
  std::string name;
  std::string text;
  std::string length;
  std::string hex;
};

std::vector<std::string> cells_of(std::string_view line) {
  std::vector<std::string> cells;
  line = base::trim(line);
  if (line.size() < 2 || line.front() != '|' || line.back() != '|') {
    return cells;
  }
  line = line.substr(1, line.size() - 2);
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = line.find('|', begin);
    cells.emplace_back(base::trim(line.substr(begin, end - begin)));
    if (end == std::string_view::npos) {
      return cells;
    }
    begin = end + 1;
  }
}

// The text between the cell's first two backticks; none when it has none.
std::optional<std::string> code_span(std::string_view cell) {
  const std::size_t open = cell.find('`');
  const std::size_t close = open == std::string_view::npos ? open : cell.find('`', open + 1);
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(cell.substr(open + 1, close - open - 1));
}

// The table whose header has a "Code name" column, read by its column names.
std::vector<Row> constant_rows(std::string_view doc) {
  std::vector<std::string_view> lines;
  for (std::size_t begin = 0; begin < doc.size();) {
    const std::size_t end = std::min(doc.find('\n', begin), doc.size());
    lines.push_back(doc.substr(begin, end - begin));
    begin = end + 1;
  }
  std::vector<Row> rows;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto header = cells_of(lines[i]);
    const auto column = [&](std::string_view title) {
      return static_cast<std::size_t>(std::find(header.begin(), header.end(), title) -
                                      header.begin());
    };
    const std::size_t name = column("Code name");
    if (name == header.size()) {
      continue;
    }
    const std::size_t text = column("Text");
    const std::size_t length = column("Length");
    const std::size_t hex = column("Hex");
    EXPECT_LT(std::max({text, length, hex}), header.size())
        << "the table needs the columns Text, Length and Hex";
    // The header, its separator line, then rows up to the first other line.
    for (std::size_t j = i + 2; j < lines.size(); ++j) {
      const auto cells = cells_of(lines[j]);
      if (cells.empty()) {
        break;
      }
      const auto cell = [&](std::size_t k) { return k < cells.size() ? cells[k] : std::string(); };
      rows.push_back(Row{static_cast<int>(j + 1), code_span(cell(name)).value_or(cell(name)),
                         cell(text), cell(length), cell(hex)});
    }
    return rows;
  }
  ADD_FAILURE() << "docs/peers.md has no table with a \"Code name\" column";
  return rows;
}

const Shared* shared_named(std::string_view name) {
  const auto it =
      std::find_if(kShared.begin(), kShared.end(), [&](const Shared& s) { return s.name == name; });
  return it == kShared.end() ? nullptr : &*it;
}

bool printable(char c) { return c >= 0x20 && c <= 0x7e; }

// A printable constant is its text in backticks, its hex optional. One with
// another byte shows its printable start as text and all of it in hex.
void expect_row_holds(const Row& row, std::string_view bytes) {
  const auto first_other = std::find_if_not(bytes.begin(), bytes.end(), printable);
  const std::string_view start(bytes.begin(), first_other);
  const bool all_printable = first_other == bytes.end();

  EXPECT_EQ(code_span(row.text).value_or("(no text in backticks)"), start);
  if (all_printable) {
    EXPECT_EQ(row.text, "`" + std::string(bytes) + "`") << "nothing may follow the text";
  }
  EXPECT_EQ(row.length, std::to_string(bytes.size()));

  const auto hex = code_span(row.hex);
  if (!hex) {
    EXPECT_TRUE(all_printable) << "a constant with a byte that isn't printable needs its hex";
    EXPECT_EQ(row.hex, "—");
    return;
  }
  const auto decoded = base::from_hex(*hex);
  ASSERT_TRUE(decoded) << "not hex: " << *hex;
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
}

TEST(PeersDoc, EveryRowHoldsTheBytesOfTheConstantItNames) {
  const auto rows = constant_rows(read_source("docs/peers.md"));
  for (const Row& row : rows) {
    SCOPED_TRACE("docs/peers.md:" + std::to_string(row.line) + ": " + row.name);
    const Shared* shared = shared_named(row.name);
    if (shared == nullptr) {
      ADD_FAILURE() << "no such shared constant";
      continue;
    }
    expect_row_holds(row, shared->bytes);
  }
}

TEST(PeersDoc, EverySharedConstantHasOneRow) {
  const auto rows = constant_rows(read_source("docs/peers.md"));
  for (const Shared& shared : kShared) {
    SCOPED_TRACE(std::string(shared.name));
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [&](const Row& row) { return row.name == shared.name; }),
              1);
  }
}

// The pairing header holds only values its peers share: a constant added
// there belongs in the table too.
TEST(PeersDoc, EveryConstantOfThePairingHeaderIsShared) {
  const std::string header = read_source("libs/pairing/constants.hpp");
  constexpr std::string_view kDeclaration = "constexpr std::string_view ";
  std::set<std::string> names;
  for (std::size_t at = header.find(kDeclaration); at != std::string::npos;
       at = header.find(kDeclaration, at + 1)) {
    const std::size_t begin = at + kDeclaration.size();
    const std::size_t end = header.find_first_of(" ={", begin);
    names.insert("pairing::" + header.substr(begin, end - begin));
  }
  EXPECT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(shared_named(name), nullptr) << "not in the test's list, so not checked in the doc";
  }
}

}  // namespace
