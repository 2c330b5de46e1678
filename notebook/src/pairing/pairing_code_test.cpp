/*
 * Checks that strip_code_separators drops just its listed separators, keeping a vertical tab and
 * the two bytes of a no-break space.
 */
#include "pairing/pairing_code.h"

#include <gtest/gtest.h>

namespace zelvan::pairing {
namespace {

TEST(PairingCode, RunsTheGroupsTogetherAndKeepsOtherPunctuation) {
  EXPECT_EQ(strip_code_separators("ABCD-EFGH IJKL\r\nMNOP\t\fQ"), "ABCDEFGHIJKLMNOPQ");
  EXPECT_EQ(strip_code_separators("a_b.c\vd\xC2\xA0" "e"), "a_b.c\vd\xC2\xA0" "e");
  EXPECT_EQ(strip_code_separators(" - "), "");
}

}  // namespace
}  // namespace zelvan::pairing
