/*
 * Writes small GGUF files into a temporary directory and checks what the loader makes of them:
 * metadata, the tensor table, tensor bytes, cancelling and the exact error texts. The fixture
 * writes a fresh two-tensor model before each of its tests and keeps the written values for
 * comparison. Damaged files are made by cutting a valid one, either before the loader opens it or
 * while the loader has it open. The last two tests build their own files.
 */
#include "runtime/ggml/loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/gguf_writer.h"
#include "runtime/ggml/testing/module_harness.h"

namespace ggml_runtime {
namespace {

using testing::runtime_error_of;

namespace fs = std::filesystem;
using testing::GgufWriter;
using testing::TempDir;

constexpr std::size_t kMiB = 1048576;

// Provides a model with one key of each kind the getters know, a float array that none of them
// reads, and two tensors. "second" is added last, which the range and truncation tests rely on.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GgufWriter w;
    w.set_bool("b", true)
        .set_f32("f", 1.5f)
        .set_i32("i", -7)
        .set_u32("u", 9)
        .set_string("s", "text")
        .set_i32_array("ia", {1, 2, 3})
        .set_f32_array("fa", {1.0f, 2.0f})
        .set_string_array("sa", {"x", "y"});
    // The counts match the shapes below: 4 x 3 = 12 and 1 x 4 x 5 = 20 floats.
    first_ = testing::random_values(12, 1);
    second_ = testing::random_values(20, 2);
    w.add_tensor("first", GGML_TYPE_F32, {4, 3}, first_);
    w.add_tensor("second", GGML_TYPE_F32, {1, 4, 5}, second_);
    w.write(path_);
  }

  // Copies the floats out, because the next read reuses the loader's buffer.
  std::vector<float> read_floats(GGUFLoader& loader, const std::string& name, std::size_t count) {
    std::vector<float> out(count);
    std::memcpy(out.data(), loader.read_tensor_data(name, count * sizeof(float)), count * sizeof(float));
    return out;
  }

  // Must stay declared before path_, whose initialiser uses it; members are initialised in
  // declaration order.
  TempDir dir_;
  fs::path path_ = dir_ / "model.gguf";
  std::vector<float> first_;
  std::vector<float> second_;
};

TEST_F(LoaderTest, TypedGettersAndTheTensorTable) {
  GGUFLoader loader(path_.string());
  EXPECT_TRUE(loader.get_bool("b", false));
  EXPECT_EQ(loader.get_f32("f", 0), 1.5f);
  EXPECT_EQ(loader.get_i32("i", 0), -7);
  EXPECT_EQ(loader.get_u32("u", 0), 9u);
  EXPECT_EQ(loader.get_string("s", ""), "text");
  EXPECT_EQ(loader.get_u32("absent", 44), 44u);
  EXPECT_EQ(loader.get_string("absent", "d"), "d");
  EXPECT_EQ(loader.get_i32_array("ia"), (std::vector<int32_t>{1, 2, 3}));
  // A float array and a plain integer both give an empty result instead of an error.
  EXPECT_TRUE(loader.get_i32_array("fa").empty());
  EXPECT_TRUE(loader.get_i32_array("i").empty());
  EXPECT_EQ(loader.get_string_array("sa"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(loader.get_string_array("ia").empty());
  EXPECT_TRUE(loader.has_key("sa"));
  EXPECT_FALSE(loader.has_key("absent"));

  EXPECT_TRUE(loader.has_tensor("first"));
  EXPECT_EQ(loader.tensor_type("second"), GGML_TYPE_F32);
  // The leading dimension of 1 counts towards the rank; only trailing ones are left out.
  EXPECT_EQ(loader.n_dims("second"), 3);
  EXPECT_EQ(loader.tensor_shape("second"), (std::vector<int64_t>{1, 4, 5}));
  EXPECT_EQ(loader.n_dims("absent"), 0);
  EXPECT_TRUE(loader.tensor_shape("absent").empty());
  EXPECT_EQ(runtime_error_of([&] { loader.tensor_type("absent"); }), "Tensor not found: absent");
  // Reading the later tensor first shows that each read seeks to its own offset.
  EXPECT_EQ(read_floats(loader, "second", 20), second_);
  EXPECT_EQ(read_floats(loader, "first", 12), first_);
}

// Asks for each key through the getter of another type. Signed and unsigned integers are tried
// both ways, since neither is converted to the other.
TEST_F(LoaderTest, AKeyOfAnotherTypeIsAnErrorNamingIt) {
  GGUFLoader loader(path_.string());
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"u", [&] { loader.get_i32("u", 0); }},
      {"i", [&] { loader.get_u32("i", 0); }},
      {"s", [&] { loader.get_f32("s", 0); }},
      {"f", [&] { loader.get_bool("f", false); }},
      {"sa", [&] { loader.get_string("sa", ""); }},
  };
  for (const auto& [key, call] : cases) {
    const std::string error = runtime_error_of(call);
    EXPECT_NE(error.find(std::string("GGUF key ") + key + " holds "), std::string::npos) << error;
  }
}

TEST_F(LoaderTest, CancelStopsBeforeParsingAndBetweenPieces) {
  auto always = [](void*) { return true; };
  // The file does not exist, so "cancelled" instead of a load failure shows that the check comes
  // before the file is opened.
  EXPECT_EQ(runtime_error_of([&] { GGUFLoader((dir_ / "missing.gguf").string(), always, nullptr); }), "cancelled");

  int calls = 0;
  // The constructor asks twice, before parsing and before opening the data file. The third call is
  // the one on entry to read_tensor_data, so the read ends before it takes any bytes.
  auto third = [](void* data) { return ++*static_cast<int*>(data) >= 3; };
  GGUFLoader loader(path_.string(), third, &calls);
  EXPECT_EQ(runtime_error_of([&] { loader.read_tensor_data("first", 48); }), "cancelled");
}

TEST_F(LoaderTest, ReadsPastTheFileAndTruncationsAreErrors) {
  GGUFLoader loader(path_.string());
  EXPECT_EQ(runtime_error_of([&] { loader.read_tensor_data("absent", 4); }), "Tensor not found: absent");
  // "second" is the last tensor: its 80 bytes (and the padding) end the file.
  const std::size_t size = fs::file_size(path_);
  // Starts from the tensor's 80 bytes (20 floats of 4) and asks for one more each time until the
  // loader refuses, which leaves n as the largest request accepted.
  std::size_t n = 80;
  while (true) {
    try {
      loader.read_tensor_data("second", n + 1);
      ++n;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Tensor data out of range: second");
      break;
    }
  }
  // n is now exactly what remains of the file from the tensor's offset.
  EXPECT_NO_THROW(loader.read_tensor_data("second", n));

  // Cut inside the tensor's data after the loader measured the file.
  fs::resize_file(path_, size - n + 40);
  // size - n is the tensor's offset, so 40 of its 80 bytes are left. The loader still holds the
  // old size: the range check passes, and the read meets the end of the file after those 40 bytes.
  EXPECT_EQ(runtime_error_of([&] { loader.read_tensor_data("second", 80); }), "unexpectedly reached end of file");
}

TEST_F(LoaderTest, ReadAfterCloseReopensTheFile) {
  GGUFLoader loader(path_.string());
  // Closing right after construction drops the descriptor and the buffer, so the read below has to
  // restore both.
  loader.close();
  EXPECT_EQ(loader.read_buffer_size(), 0u);
  EXPECT_EQ(read_floats(loader, "first", 12), first_);
}

// Cuts the model at every fifth length. Either the header no longer parses, or the loader opens
// and each tensor reads back exactly or is reported out of range. Another error text or wrong
// values fail the test.
TEST_F(LoaderTest, EveryTruncationEndsInAnErrorOrInBytesFromTheFile) {
  const std::string whole = [&] {
    std::ifstream f(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  const fs::path cut = dir_ / "cut.gguf";
  for (std::size_t length = 0; length < whole.size(); length += 5) {
    {
      std::ofstream f(cut, std::ios::binary | std::ios::trunc);
      f.write(whole.data(), static_cast<std::streamsize>(length));
    }
    try {
      GGUFLoader loader(cut.string());
      for (const auto& [name, count] : {std::pair<const char*, std::size_t>{"first", 12}, {"second", 20}}) {
        try {
          std::vector<float> got(count);
          std::memcpy(got.data(), loader.read_tensor_data(name, count * 4), count * 4);
          // A read that succeeds must return the written values, so a partly filled buffer cannot
          // pass.
          EXPECT_EQ(got, std::string(name) == "first" ? first_ : second_) << length;
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), std::string("Tensor data out of range: ") + name) << length;
        }
      }
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to load GGML file: " + cut.string()) << length;
    }
  }
}

TEST(Loader, FilesThatAreNotModels) {
  TempDir dir;
  const fs::path text = dir / "text.gguf";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // loader opens it.
  std::ofstream(text) << "not a model\n";
  for (const fs::path& p : {text, dir / "missing.gguf"}) {
    EXPECT_EQ(runtime_error_of([&] { GGUFLoader loader(p.string()); }), "Failed to load GGML file: " + p.string());
  }
}

TEST(Loader, ReadBufferIsSizedFromTheTableButNeverBeyondTheFile) {
  TempDir dir;
  {
    GgufWriter w;
    w.set_u32("only", 1);
    w.write(dir / "empty.gguf");
  }
  // Without tensors the size comes from the file itself, which is far below 1 MiB and so rounds to
  // one.
  EXPECT_EQ(GGUFLoader((dir / "empty.gguf").string()).read_buffer_size(), kMiB);

  // A 3 MiB tensor whose data the file does not hold.
  const fs::path damaged = dir / "damaged.gguf";
  {
    GgufWriter w;
    // 3 x 262144 floats of 4 bytes make 3 MiB. The small tensor after it gives the table a gap of
    // that length.
    w.add_tensor("big", GGML_TYPE_F32, {3 * 262144}, std::vector<float>(3 * 262144, 1.0f));
    w.add_tensor("small", GGML_TYPE_F32, {4}, std::vector<float>(4, 2.0f));
    w.write(damaged);
  }
  // Leaves the header readable but almost none of the data. The gap alone would ask for a 4 MiB
  // buffer; limited to the file's 4096 bytes it becomes 1 MiB.
  fs::resize_file(damaged, 4096);
  GGUFLoader loader(damaged.string());
  EXPECT_EQ(loader.read_buffer_size(), kMiB);
  EXPECT_EQ(runtime_error_of([&] { loader.read_tensor_data("big", 3 * kMiB); }), "Tensor data out of range: big");
}

}  // namespace
}  // namespace ggml_runtime
