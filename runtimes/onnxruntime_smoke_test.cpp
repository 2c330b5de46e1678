// Runs ONNX Runtime, as installed by scripts/install-runtimes, on a tiny
// model whose bytes the test encodes itself: Y = Relu(X * W + B).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "onnxruntime_cxx_api.h"

namespace {

namespace fs = std::filesystem;

// Minimal protocol-buffer writer: just the wire types the model needs.
class Proto {
 public:
  Proto& varint(int field, uint64_t value) {
    key(field, 0);
    raw_varint(value);
    return *this;
  }
  Proto& bytes(int field, const std::string& value) {
    key(field, 2);
    raw_varint(value.size());
    out_ += value;
    return *this;
  }
  Proto& message(int field, const Proto& value) { return bytes(field, value.out_); }
  const std::string& str() const { return out_; }

 private:
  void key(int field, int wire_type) { raw_varint((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire_type)); }
  void raw_varint(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  std::string out_;
};

constexpr int kFloat = 1;  // TensorProto.DataType.FLOAT

Proto float_tensor_type(const std::vector<int64_t>& dims) {
  Proto shape;
  for (int64_t d : dims) shape.message(1, Proto().varint(1, static_cast<uint64_t>(d)));
  Proto tensor;
  tensor.varint(1, kFloat).message(2, shape);
  return Proto().message(1, tensor);
}

Proto value_info(const std::string& name, const std::vector<int64_t>& dims) {
  return Proto().bytes(1, name).message(2, float_tensor_type(dims));
}

Proto initializer(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& values) {
  Proto t;
  for (int64_t d : dims) t.varint(1, static_cast<uint64_t>(d));
  t.varint(2, kFloat).bytes(8, name);
  t.bytes(9, std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
  return t;
}

Proto node(const std::vector<std::string>& inputs, const std::string& output, const std::string& op) {
  Proto n;
  for (const std::string& in : inputs) n.bytes(1, in);
  n.bytes(2, output).bytes(4, op);
  return n;
}

// W is 3x2, B has 2 values; X is 1x3, Y is 1x2.
std::string tiny_model() {
  Proto graph;
  graph.message(1, node({"X", "W"}, "XW", "MatMul"))
      .message(1, node({"XW", "B"}, "Z", "Add"))
      .message(1, node({"Z"}, "Y", "Relu"))
      .bytes(2, "tiny")
      .message(5, initializer("W", {3, 2}, {1.0f, -1.0f, 2.0f, 0.5f, -3.0f, 1.0f}))
      .message(5, initializer("B", {2}, {0.5f, -10.0f}))
      .message(11, value_info("X", {1, 3}))
      .message(12, value_info("Y", {1, 2}));
  Proto model;
  model.varint(1, 8)  // ir_version
      .bytes(2, "zelvan-test")
      .message(7, graph)
      .message(8, Proto().bytes(1, "").varint(2, 13));  // opset ai.onnx 13
  return model.str();
}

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
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    return path;
  }

  static Ort::Env& env() {
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "zelvan-smoke");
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

  x = {4.0f, 1.0f, -1.0f};  // X*W = [4 + 2 + 3, -4 + 0.5 - 1] = [9, -4.5]; +B = [9.5, -14.5]
  outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
  y = outputs[0].GetTensorData<float>();
  EXPECT_FLOAT_EQ(y[0], 9.5f);
  EXPECT_FLOAT_EQ(y[1], 0.0f);
}

TEST_F(OnnxRuntimeSmoke, ReportsBadModelsAndBadInputsAsErrors) {
  for (const std::string& bytes : {std::string(), std::string("not a model"), tiny_model().substr(0, 40)}) {
    EXPECT_THROW(Ort::Session(env(), write("bad.onnx", bytes).c_str(), options_), Ort::Exception);
  }
  EXPECT_THROW(Ort::Session(env(), (dir_ / "missing.onnx").c_str(), options_), Ort::Exception);

  Ort::Session session(env(), write("tiny.onnx", tiny_model()).c_str(), options_);
  std::array<float, 4> x{1.0f, 2.0f, 3.0f, 4.0f};
  std::array<int64_t, 2> shape{1, 4};
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
  const char* input_names[] = {"X"};
  const char* output_names[] = {"Y"};
  EXPECT_THROW(session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1), Ort::Exception);
}

}  // namespace
