// Language prompts of a transducer file: the dictionary entries and the
// fallback of a name that is not in it.
#include "asr/model/prompts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "asr/encoder/testing/reference.h"

namespace vocet_speech::asr {
namespace {

using testing::GgufWriter;

class PromptTableTest : public testing::ModelFileTest {
 protected:
  PromptTable read(uint32_t num_prompts, const std::vector<std::string>& dictionary, bool kernel) {
    GgufWriter file;
    file.set_u32("asr.rnnt.num_prompts", num_prompts);
    file.set_string_array("asr.rnnt.prompt_dictionary", dictionary);
    // read_prompt_table asks only whether this tensor exists, so two zeros are enough.
    if (kernel) file.add_tensor("prompt_kernel.0.weight", GGML_TYPE_F32, {2}, std::vector<float>{0.0f, 0.0f});
    const ggml_runtime::GGUFLoader loader(write(file).string());
    // The table owns its strings and ids, so it may outlive the loader and the file.
    return read_prompt_table(loader);
  }
};

TEST_F(PromptTableTest, EntriesSplitAtTheLastColonAndLaterDuplicatesWin) {
  // "en-US" ends as 1, "fr:" has no digits and becomes 0, and "de:2x" stops at the x. The id 7 of
  // "a:b" is kept although there are only 3 prompts: the table does not check ids against the
  // count.
  const PromptTable t = read(3, {"en-US:3", "a:b:7", "xyz", "fr:", "", "de:2x", "en-US:1"}, true);
  EXPECT_EQ(t.num_prompts, 3);
  const std::unordered_map<std::string, int32_t> want = {{"en-US", 1}, {"a:b", 7}, {"fr", 0}, {"de", 2}};
  EXPECT_EQ(t.ids, want);
  auto names = t.names();
  // An unordered_map has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a:b", "de", "en-US", "fr"}));
  EXPECT_EQ(t.id("a:b"), 7);
  EXPECT_EQ(t.id("xyz"), -1);  // no "auto" entry
}

TEST_F(PromptTableTest, AnUnknownNameTakesTheAutoPromptAndFusionNeedsItsKernel) {
  // The first row sends "tlh" to the "auto" entry, id 0. In the third the kernel exists but the
  // count is 0, which turns fusion off just as a missing kernel does.
  const struct {
    uint32_t num_prompts;
    bool kernel;
    int32_t unknown, english;
  } cases[] = {
      {2, true, 0, 1},
      {3, false, -1, -1},  // without the fusion kernel every name gives -1
      {0, true, -1, -1},
  };
  for (const auto& c : cases) {
    const PromptTable t = read(c.num_prompts, {"auto:0", "en:1"}, c.kernel);
    EXPECT_EQ(t.id("tlh"), c.unknown) << c.num_prompts << c.kernel;
    EXPECT_EQ(t.id("en"), c.english) << c.num_prompts << c.kernel;
  }
}

}  // namespace
}  // namespace vocet_speech::asr
