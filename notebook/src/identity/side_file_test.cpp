#include "identity/side_file.h"

#include <gtest/gtest.h>

#include <vector>

#include "store/testing/notebook_fixture.h"

namespace zelvan::pairing {
namespace {

// A side file is written only as large as its reader reads it: one byte
// more is refused and the file keeps what it held.
TEST(SideFile, IsNeverWrittenLargerThanItsReaderReads) {
  test_support::TempFolder folder{"side-file"};
  const auto target = folder.path() / "state.enc";
  const auto pending = folder.path() / "state.enc.pending";
  constexpr std::size_t kLimit = 64;
  const std::vector<std::uint8_t> first(kLimit - 1, 1);
  ASSERT_TRUE(replace_side_file(target, pending, first, kLimit));
  struct Case {
    std::size_t size;
    bool written;
  };
  for (const Case c : {Case{kLimit, true}, Case{kLimit + 1, false}, Case{kLimit - 1, true}}) {
    const auto before = read_side_file(target, kLimit + 1);
    ASSERT_TRUE(before && *before) << c.size;
    const std::vector<std::uint8_t> bytes(c.size, static_cast<std::uint8_t>(c.size));
    const auto replaced = replace_side_file(target, pending, bytes, kLimit);
    EXPECT_EQ(replaced.has_value(), c.written) << c.size;
    if (!replaced) EXPECT_EQ(replaced.error().variant, EngineError::ObjectTooLarge) << c.size;
    const auto after = read_side_file(target, kLimit + 1);
    ASSERT_TRUE(after && *after) << c.size;
    EXPECT_EQ(**after, c.written ? bytes : **before) << c.size;
    EXPECT_FALSE(std::filesystem::exists(pending)) << c.size;
  }
}

}  // namespace
}  // namespace zelvan::pairing
