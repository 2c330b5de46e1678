// Runs ONNX Runtime, as installed by scripts/install-runtimes, on a tiny
// model whose bytes the test encodes itself: Y = Relu(X * W + B).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "onnxruntime_cxx_api.h"
#include "testing/onnx_writer.h"

namespace {

namespace fs = std::filesystem;
namespace onnx_testing = zelvan::onnx_testing;

using onnx_testing::ElementType;

// W is 3x2, B has 2 values; X is 1x3, Y is 1x2.
std::string tiny_model() {
  // Shapes run [1, 3] x [3, 2] = [1, 2], and B is broadcast over the single row. W is given row by
  // row, so its first column is 1, 2, -3.
  return onnx_testing::Graph()
      .node("MatMul", {"X", "W"}, {"XW"})
      .node("Add", {"XW", "B"}, {"Z"})
      .node("Relu", {"Z"}, {"Y"})
      .initializer("W", {3, 2}, std::vector<float>{1.0f, -1.0f, 2.0f, 0.5f, -3.0f, 1.0f})
      .initializer("B", {2}, std::vector<float>{0.5f, -10.0f})
      .input("X", ElementType::Float, {1, 3})
      .output("Y", ElementType::Float, {1, 2})
      .model({}, 13);
}

// Each test gets its own fixture object, with the folder made before it and removed after it,
// while the runtime environment is shared by the whole process.
class OnnxRuntimeSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zelvan-onnx-smoke-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    options_.SetIntraOpNumThreads(1);
    options_.SetInterOpNumThreads(1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Replaces a file of the same name and returns its path, so one name can serve several cases in
  // turn.
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    return path;
  }

  static Ort::Env& env() {
    // Telemetry off, as the speaker library has it: the runtime's uploader
    // would try to reach its collector, and its thread outlives the
    // environment into the process's exit.
    static Ort::Env env = [] {
      // Must run before the environment is constructed on the next line, since the setting is
      // meant to be in place when the runtime starts up.
      setenv("ORT_DISABLE_TELEMETRY", "1", 1);
      return Ort::Env(ORT_LOGGING_LEVEL_ERROR, "zelvan-smoke");
    }();
    return env;
  }

  fs::path dir_;
  Ort::SessionOptions options_;
};

TEST_F(OnnxRuntimeSmoke, RunsATinyModelBuiltByTheTest) {
  Ort::Session session(env(), write("tiny.onnx", tiny_model()).c_str(), options_);
  ASSERT_EQ(session.GetInputCount(), 1u);
  ASSERT_EQ(session.GetOutputCount(), 1u);

  std::array<float, 3> x{1.0f, 2.0f, 3.0f};
  std::array<int64_t, 2> shape{1, 3};
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor wraps x without copying it, so x must outlive the tensor, and later writes to x
  // change what the next run reads.
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
  const char* input_names[] = {"X"};
  const char* output_names[] = {"Y"};
  std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);

  ASSERT_EQ(outputs.size(), 1u);
  const auto info = outputs[0].GetTensorTypeAndShapeInfo();
  EXPECT_EQ(info.GetShape(), (std::vector<int64_t>{1, 2}));
  const float* y = outputs[0].GetTensorData<float>();
  // X*W = [1*1 + 2*2 + 3*-3, 1*-1 + 2*0.5 + 3*1] = [-4, 3]; +B = [-3.5, -7]; Relu = [0, 0].
  EXPECT_FLOAT_EQ(y[0], 0.0f);
  EXPECT_FLOAT_EQ(y[1], 0.0f);

  // Assigning to x is enough to change the input, as the tensor still points at the same array.
  // Here one value stays above zero, so the test also sees a result that Relu passes through,
  // which the all-zero first case cannot show.
  x = {4.0f, 1.0f, -1.0f};  // X*W = [4 + 2 + 3, -4 + 0.5 - 1] = [9, -4.5]; +B = [9.5, -14.5]
  outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
  // Assigning to outputs released the earlier result, so the old pointer is no longer valid and is
  // fetched again.
  y = outputs[0].GetTensorData<float>();
  EXPECT_FLOAT_EQ(y[0], 9.5f);
  EXPECT_FLOAT_EQ(y[1], 0.0f);
}

TEST_F(OnnxRuntimeSmoke, ReportsBadModelsAndBadInputsAsErrors) {
  // An empty file, plain text, and the first 40 bytes of a working model: a real beginning that
  // breaks off.
  for (const std::string& bytes : {std::string(), std::string("not a model"), tiny_model().substr(0, 40)}) {
    EXPECT_THROW(Ort::Session(env(), write("bad.onnx", bytes).c_str(), options_), Ort::Exception);
  }
  EXPECT_THROW(Ort::Session(env(), (dir_ / "missing.onnx").c_str(), options_), Ort::Exception);

  // This model loads, so the exception expected at the end can only come from the input.
  Ort::Session session(env(), write("tiny.onnx", tiny_model()).c_str(), options_);
  std::array<float, 4> x{1.0f, 2.0f, 3.0f, 4.0f};
  // The tensor itself is consistent, with four values for shape [1, 4], but the model declares [1,
  // 3] for X. The mismatch therefore surfaces in Run and not in CreateTensor.
  std::array<int64_t, 2> shape{1, 4};
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
  const char* input_names[] = {"X"};
  const char* output_names[] = {"Y"};
  EXPECT_THROW(session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1), Ort::Exception);
}

}  // namespace
