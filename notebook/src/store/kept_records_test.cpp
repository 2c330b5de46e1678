#include "store/kept_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvan {
namespace {

// What the wipe saw, in order: the texts it was handed.
std::vector<std::string> wiped;

void wipe_text(std::string& text) {
  wiped.push_back(text);
  text.assign(text.size(), '\0');
}

const std::vector<std::uint8_t> kFirst{1, 2, 3};
const std::vector<std::uint8_t> kSecond{4, 5, 6};

auto decoding(std::string text, int& decodes) {
  return [text = std::move(text), &decodes]() -> EngineResult<std::string> {
    ++decodes;
    return text;
  };
}

// A record handed out is the reader's until it lets it go, whatever the
// kept ones do meanwhile; its texts are wiped then, and not before.
TEST(KeptRecords, ASharedRecordIsWipedOnceItsLastReaderLetsItGo) {
  struct Case {
    const char* name;
    std::size_t budget;
    // What happens to the kept records while the first reader holds on.
    void (*meanwhile)(std::unique_ptr<store::KeptRecords<std::string>>&);
  };
  const Case cases[] = {
      {"its row changed", 64,
       [](auto& kept) {
         int decodes = 0;
         ASSERT_EQ(**kept->share("a", kSecond, decoding("second", decodes)), "second");
       }},
      {"a listing no longer saw it", 64,
       [](auto& kept) {
         kept->drop_unread();
         kept->drop_unread();
         EXPECT_FALSE(kept->holds("a"));
       }},
      {"the notebook closed", 64, [](auto& kept) { kept.reset(); }},
      {"never kept, over the budget", 2, [](auto& kept) { EXPECT_FALSE(kept->holds("a")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wiped.clear();
    auto kept = std::make_unique<store::KeptRecords<std::string>>(wipe_text, c.budget);
    int decodes = 0;
    auto held = kept->share("a", kFirst, decoding("first", decodes));
    ASSERT_TRUE(held);
    c.meanwhile(kept);
    EXPECT_EQ(**held, "first");
    const std::vector<std::string> before = wiped;
    EXPECT_EQ(std::count(before.begin(), before.end(), "first"), 0);
    held->reset();
    EXPECT_EQ(std::count(wiped.begin(), wiped.end(), "first"), 1);
    kept.reset();
    EXPECT_EQ(std::count(wiped.begin(), wiped.end(), "first"), 1);
  }
}

TEST(KeptRecords, TheSameBytesAreDecodedOnceAndCopiesAreTheirOwn) {
  store::KeptRecords<std::string> kept(wipe_text);
  int decodes = 0;
  auto copy = kept.get("a", kFirst, decoding("first", decodes));
  ASSERT_TRUE(copy);
  copy->assign("changed");
  auto again = kept.share("a", kFirst, decoding("first", decodes));
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, "first");
  EXPECT_EQ(decodes, 1);
  // Other bytes of the row are decoded again.
  EXPECT_EQ(**kept.share("a", kSecond, decoding("second", decodes)), "second");
  EXPECT_EQ(decodes, 2);
}

// A record decoded ahead of its row's read is kept as the read would have
// kept it, and wiped when it is not.
TEST(KeptRecords, ARecordDecodedAheadIsKeptAsAReadWouldKeepIt) {
  struct Case {
    const char* name;
    std::size_t budget;
    bool kept_before;
    bool kept;
  };
  const Case cases[] = {
      {"kept", 64, false, true},
      {"over the budget", 2, false, false},
      {"the row already has one", 64, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wiped.clear();
    store::KeptRecords<std::string> kept(wipe_text, c.budget);
    int decodes = 0;
    if (c.kept_before) ASSERT_TRUE(kept.share("a", kFirst, decoding("first", decodes)));
    kept.keep("a", kFirst, "ahead");
    EXPECT_EQ(wiped, c.kept ? std::vector<std::string>{} : std::vector<std::string>{"ahead"});
    EXPECT_EQ(kept.holds("a", kFirst), c.kept || c.kept_before);
    EXPECT_FALSE(kept.holds("a", kSecond));
    const auto read = kept.share("a", kFirst, decoding("first", decodes));
    ASSERT_TRUE(read);
    EXPECT_EQ(**read, c.kept ? "ahead" : "first");
    EXPECT_EQ(decodes, c.kept ? 0 : 1);
  }
  // Never read, it goes with the next full listing.
  store::KeptRecords<std::string> kept(wipe_text, 64);
  kept.keep("a", kFirst, "ahead");
  EXPECT_EQ(kept.room(), 64 - kFirst.size());
  kept.drop_unread();
  EXPECT_FALSE(kept.holds("a"));
  EXPECT_EQ(kept.size(), 0U);
  EXPECT_EQ(kept.room(), 64U);
}

}  // namespace
}  // namespace zelvan
