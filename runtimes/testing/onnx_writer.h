// Writes small ONNX models byte by byte, for tests and benchmarks that need
// a model without shipping one: the protocol-buffer wire format of the few
// messages a graph of standard operators needs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zelvan::onnx_testing {

// Protocol-buffer writer: just the wire types the model messages use.
class Proto {
 public:
  Proto& varint(int field, std::uint64_t value);
  Proto& fixed32(int field, float value);
  Proto& bytes(int field, const std::string& value);
  Proto& message(int field, const Proto& value) { return bytes(field, value.out_); }
  const std::string& str() const { return out_; }

 private:
  void key(int field, int wire_type);
  void raw_varint(std::uint64_t v);
  std::string out_;
};

enum class ElementType : int { Float = 1, Int64 = 7, Double = 11 };

// One dimension of a graph input or output: a fixed size, or a named
// symbolic one ("T") that the model accepts at any size.
struct Dim {
  Dim(int size) : value(size) {}           // NOLINT: sizes read naturally in lists
  Dim(std::int64_t size) : value(size) {}  // NOLINT
  Dim(const char* name) : param(name) {}   // NOLINT
  std::int64_t value = 0;
  std::string param;
};

// One node attribute (int, ints, float or string).
class Attribute {
 public:
  static Attribute integer(const std::string& name, std::int64_t value);
  static Attribute integers(const std::string& name, const std::vector<std::int64_t>& values);
  static Attribute real(const std::string& name, float value);
  static Attribute text(const std::string& name, const std::string& value);
  const Proto& proto() const { return proto_; }

 private:
  Proto proto_;
};

class Graph {
 public:
  Graph& input(const std::string& name, ElementType type, const std::vector<Dim>& dims);
  Graph& output(const std::string& name, ElementType type, const std::vector<Dim>& dims);
  Graph& initializer(const std::string& name, const std::vector<std::int64_t>& dims, const std::vector<float>& values);
  Graph& initializer(const std::string& name, const std::vector<std::int64_t>& dims,
                     const std::vector<std::int64_t>& values);
  Graph& node(const std::string& op, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
              const std::vector<Attribute>& attributes = {});

  // The whole model file: this graph under the standard operator set of the
  // given version, with the given metadata entries (key, value).
  std::string model(const std::vector<std::pair<std::string, std::string>>& metadata = {}, int opset = 17) const;

 private:
  Proto graph_;
  int nodes_ = 0;
};

}  // namespace zelvan::onnx_testing
