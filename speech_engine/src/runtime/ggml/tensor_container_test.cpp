/*
 * Tests how tensors are declared in a container, given memory, looked up by name and reported.
 * Declaring a tensor fixes its shape, name and buffer type, and its data is checked after
 * allocate(), which is the order the allocation tests follow. Error cases compare the full
 * exception text, so rewording a message breaks them. The last tests cover the small tensor bag
 * and the assertions that abort the process.
 */
#include "runtime/ggml/tensor_container.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ggml_runtime {
namespace {

class ContainerTest : public ::testing::Test {
 protected:
  ggml_backend_buffer_type_t cpu_type() const {
    return ggml_backend_dev_buffer_type(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));
  }
  // GoogleTest builds a new fixture for each test, so no backend state carries over from one to
  // the next.
  BackendSet set_{BackendOptions{}};
};

TEST_F(ContainerTest, TensorsLandOnTheFirstDefaultBufferType) {
  TensorContainer c(set_.buffer_types());
  const ggml_bf_tensor t = c.create_tensor_2d("w", GGML_TYPE_F32, 4, 3);
  EXPECT_EQ(t.buft, cpu_type());
  EXPECT_EQ(t.tensor->ne[0], 4);
  EXPECT_EQ(t.tensor->ne[1], 3);
  EXPECT_STREQ(t.tensor->name, "w");

  // Without a default buffer type in the list, the last pair's type is taken.
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  TensorContainer other(BufferTypeList{{nullptr, cpu_type()}, {cpu, cpu_type()}});
  EXPECT_EQ(other.create_tensor_1d("x", GGML_TYPE_F32, 2).buft, cpu_type());
}

TEST_F(ContainerTest, NamesAreUnique) {
  TensorContainer c(set_.buffer_types());
  const ggml_bf_tensor t = c.create_tensor_1d("a", GGML_TYPE_F32, 8);
  struct Case {
    std::function<void()> call;
    const char* text;
  };
  // The duplicate "a" differs in type and length from the first one, so the name alone must cause
  // the rejection. Q4_0 packs 32 values per block, which is why a row of 30 is refused.
  const Case cases[] = {
      {[&] { c.create_tensor_1d("a", GGML_TYPE_F16, 2); }, "duplicate tensor name declared: a"},
      {[&] { c.cache("a", t); }, "duplicate tensor name cached: a"},
      {[&] { c.get("b"); }, "tensor b not found"},
      // A row that does not fill whole blocks of its type.
      {[&] { c.create_tensor_2d("q", GGML_TYPE_Q4_0, 30, 2); }, "tensor q: type 2 cannot hold rows of 30 values"},
  };
  for (const Case& k : cases) {
    try {
      k.call();
      ADD_FAILURE() << "no error for " << k.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), k.text);
    }
  }
  // A second name for an already declared tensor is accepted; the lookup yields the same pointer,
  // not a copy.
  c.cache("alias", t);
  EXPECT_EQ(c.get("alias").tensor, t.tensor);
  EXPECT_TRUE(c.has("alias"));
  EXPECT_FALSE(c.has("b"));
}

TEST_F(ContainerTest, NamedAllocationSkipsBoundTensorsAndViews) {
  TensorContainer::Options options;
  options.alloc_named = true;
  TensorContainer c(set_.buffer_types(), options);
  const ggml_bf_tensor a = c.create_tensor_1d("a", GGML_TYPE_F32, 1000);
  const ggml_bf_tensor b = c.create_tensor_1d("b", GGML_TYPE_F32, 10);
  ggml_context* ctx = c.context_for(a.buft).first;
  // The view points into the storage of "a", so it must add nothing to the byte count checked
  // below.
  c.cache("view", {ggml_view_1d(ctx, a.tensor, 10, 0), a.buft});

  TensorContainer owner(set_.buffer_types());
  const ggml_bf_tensor source = owner.create_tensor_1d("source", GGML_TYPE_F32, 64);
  owner.allocate();
  const ggml_bf_tensor bound = c.create_tensor_1d("bound", GGML_TYPE_F32, 64);
  // Binding has to come before c.allocate(), so that the container meets a tensor that already has
  // memory and must leave its data pointer alone.
  ASSERT_EQ(ggml_backend_tensor_alloc(source.tensor->buffer, bound.tensor, source.tensor->data), GGML_STATUS_SUCCESS);

  c.allocate();
  const std::size_t align = ggml_backend_buft_get_alignment(a.buft);
  // Each tensor is padded on its own: 1000 floats take 4000 bytes and 10 take 40. With an
  // alignment of 32 that gives 4000 + 64 = 4064; the 256 bytes of "bound" and the view are left
  // out.
  EXPECT_EQ(c.device_bytes(), GGML_PAD(4000, align) + GGML_PAD(40, align));
  EXPECT_NE(a.tensor->data, nullptr);
  EXPECT_NE(b.tensor->data, nullptr);
  EXPECT_EQ(bound.tensor->data, source.tensor->data);
}

TEST_F(ContainerTest, WholeContextAllocationAndMemoryReport) {
  TensorContainer c(set_.buffer_types());
  c.create_tensor_1d("small", GGML_TYPE_F32, 4);
  c.create_tensor_2d("large", GGML_TYPE_F32, 512, 1024);
  c.create_tensor_1d("middle", GGML_TYPE_F16, 1024);
  // Measured before allocate(), so the usage per buffer type must already be above zero at this
  // point.
  const auto [staging, used] = c.measure();
  EXPECT_GT(staging, 0u);
  EXPECT_GT(used.at(cpu_type()), 0u);
  c.free_staging();
  EXPECT_EQ(c.measure().first, 0u);
  c.allocate();
  EXPECT_NE(c.get("large").tensor->data, nullptr);
  // "large" alone needs 512 * 1024 * 4 = 2097152 bytes, exactly the bound; the other two and any
  // padding can only add to it.
  EXPECT_GE(c.device_bytes(), 2u * 1048576u);

  ::testing::internal::CaptureStderr();
  c.report_memory(12);
  const std::string report = ::testing::internal::GetCapturedStderr();
  std::istringstream lines(report);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) {
    all.push_back(line);
  }
  // One header and one line per tensor, in falling size: "large", then "middle" with 2048 bytes,
  // then "small" with 16, although "small" was declared first.
  ASSERT_EQ(all.size(), 4u) << report;
  EXPECT_EQ(all[0], "[memstats]   3 tensors, 2.00 MB total; largest:");
  EXPECT_NE(all[1].find("large"), std::string::npos);
  EXPECT_NE(all[1].find("[512,1024,1,1]"), std::string::npos);
  EXPECT_NE(all[3].find("small"), std::string::npos);
}

TEST(TensorBag, SetFirstReplacesOrAppends) {
  TensorBag bag;
  ggml_tensor a{};
  ggml_tensor b{};
  bag.set_first({&a, nullptr});
  ASSERT_EQ(bag.size(), 1u);
  bag.set_first({&b, nullptr});
  EXPECT_EQ(bag.size(), 1u);
  EXPECT_EQ(bag.at(0).tensor, &b);
}

// Programming errors stop the program with the assertion's own text.
TEST(TensorContainerDeathTest, PlacementWithoutBufferTypesAndABagIndexPastTheEndAbort) {
  // The threadsafe style runs the test binary again for the child process instead of continuing
  // from a bare fork, which matters if threads already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Called inside the death statements, so the variable is set only in the child that aborts.
  const auto without_backtrace = [] { setenv("GGML_NO_BACKTRACE", "1", 1); };
  // The expected text is a regular expression, hence the escaped parentheses and dots.
  EXPECT_DEATH(
      {
        without_backtrace();
        TensorContainer c(BufferTypeList{});
        c.create_tensor_1d("w", GGML_TYPE_F32, 4);
      },
      "GGML_ASSERT\\(!buft_list\\.empty\\(\\)\\) failed");
  EXPECT_DEATH(
      {
        without_backtrace();
        TensorBag bag;
        bag.at(0);
      },
      "GGML_ASSERT\\(index < tensors\\.size\\(\\)\\) failed");
}

}  // namespace
}  // namespace ggml_runtime
