/*
 * Serializes ONNX models by appending protocol-buffer records to strings. Proto writes the keys,
 * varints, fixed32 values and length-prefixed bytes; Attribute and Graph are built on it, and
 * Graph::model wraps the gathered graph in a model message. A nested message is copied in with its
 * length in front, so it must be complete before it is added to its parent.
 */
#include "testing/onnx_writer.h"

#include <cstring>

namespace zelvan::onnx_testing {

namespace {

// Field numbers of the ONNX messages written here.
namespace field {
// These numbers form the upper bits of each record's key and must match the ONNX schema, or a
// reader will take the record for another field or skip it.
constexpr int kModelIrVersion = 1, kModelProducer = 2, kModelGraph = 7, kModelOpset = 8, kModelMetadata = 14;
constexpr int kOpsetDomain = 1, kOpsetVersion = 2;
constexpr int kGraphNode = 1, kGraphName = 2, kGraphInitializer = 5, kGraphInput = 11, kGraphOutput = 12;
constexpr int kNodeInput = 1, kNodeOutput = 2, kNodeName = 3, kNodeOp = 4, kNodeAttribute = 5;
constexpr int kAttrName = 1, kAttrFloat = 2, kAttrInt = 3, kAttrString = 4, kAttrInts = 8, kAttrType = 20;
constexpr int kValueName = 1, kValueType = 2, kTypeTensor = 1, kTensorTypeElem = 1, kTensorTypeShape = 2;
constexpr int kShapeDim = 1, kDimValue = 1, kDimParam = 2;
constexpr int kTensorDims = 1, kTensorType = 2, kTensorName = 8, kTensorRaw = 9;
constexpr int kEntryKey = 1, kEntryValue = 2;
}  // namespace field

// AttributeProto.AttributeType values.
constexpr int kAttrTypeFloat = 1, kAttrTypeInt = 2, kAttrTypeString = 3, kAttrTypeInts = 7;

// Builds the name and tensor type of a graph input or output from the inside out: dimensions,
// shape, tensor type, then value. Empty dims still write a shape record of length zero, which
// declares a scalar rather than an unknown rank.
Proto value_info(const std::string& name, ElementType type, const std::vector<Dim>& dims) {
  Proto shape;
  for (const Dim& d : dims) {
    Proto dim;
    if (d.param.empty()) {
      dim.varint(field::kDimValue, static_cast<std::uint64_t>(d.value));
    } else {
      dim.bytes(field::kDimParam, d.param);
    }
    shape.message(field::kShapeDim, dim);
  }
  Proto tensor;
  tensor.varint(field::kTensorTypeElem, static_cast<std::uint64_t>(type)).message(field::kTensorTypeShape, shape);
  return Proto().bytes(field::kValueName, name).message(field::kValueType, Proto().message(field::kTypeTensor, tensor));
}

// T must be the C++ type that matches type, and values must hold as many elements as the product
// of dims, in row-major order. For dims {2, 3} of floats, raw is 24 bytes.
template <typename T>
Proto tensor(const std::string& name, const std::vector<std::int64_t>& dims, ElementType type,
             const std::vector<T>& values) {
  Proto t;
  // One record per dimension, in order; no dims means a scalar.
  for (std::int64_t d : dims) t.varint(field::kTensorDims, static_cast<std::uint64_t>(d));
  std::string raw(values.size() * sizeof(T), '\0');
  // An empty vector's data() may be null, which memcpy must not be given.
  if (!values.empty()) std::memcpy(raw.data(), values.data(), raw.size());
  t.varint(field::kTensorType, static_cast<std::uint64_t>(type)).bytes(field::kTensorName, name);
  t.bytes(field::kTensorRaw, raw);
  return t;
}

}  // namespace

Proto& Proto::varint(int field, std::uint64_t value) {
  key(field, 0);
  raw_varint(value);
  return *this;
}

// Copies the float's bytes in host order, which matches the wire format on little-endian machines.
Proto& Proto::fixed32(int field, float value) {
  key(field, 5);
  char raw[4];
  std::memcpy(raw, &value, 4);
  out_.append(raw, 4);
  return *this;
}

Proto& Proto::bytes(int field, const std::string& value) {
  key(field, 2);
  raw_varint(value.size());
  out_ += value;
  return *this;
}

// Packs the field number above the three wire-type bits. Field 20 as a varint gives 160, written
// as A0 01; field numbers from 16 up need more than one byte.
void Proto::key(int field, int wire_type) {
  raw_varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wire_type));
}

// Writes seven bits per byte, lowest group first, with the high bit set while more follow: 300
// becomes AC 02. Zero still takes one byte. A negative integer cast to unsigned takes ten.
void Proto::raw_varint(std::uint64_t v) {
  while (v >= 0x80) {
    out_ += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out_ += static_cast<char>(v);
}

Attribute Attribute::integer(const std::string& name, std::int64_t value) {
  Attribute a;
  a.proto_.bytes(field::kAttrName, name)
      .varint(field::kAttrInt, static_cast<std::uint64_t>(value))
      .varint(field::kAttrType, kAttrTypeInt);
  return a;
}

// Each value gets its own record, in order. With an empty list only the name and type remain, and
// the type still tells a reader that this is a list of integers.
Attribute Attribute::integers(const std::string& name, const std::vector<std::int64_t>& values) {
  Attribute a;
  a.proto_.bytes(field::kAttrName, name);
  for (std::int64_t v : values) a.proto_.varint(field::kAttrInts, static_cast<std::uint64_t>(v));
  a.proto_.varint(field::kAttrType, kAttrTypeInts);
  return a;
}

Attribute Attribute::real(const std::string& name, float value) {
  Attribute a;
  a.proto_.bytes(field::kAttrName, name).fixed32(field::kAttrFloat, value).varint(field::kAttrType, kAttrTypeFloat);
  return a;
}

Attribute Attribute::text(const std::string& name, const std::string& value) {
  Attribute a;
  a.proto_.bytes(field::kAttrName, name).bytes(field::kAttrString, value).varint(field::kAttrType, kAttrTypeString);
  return a;
}

Graph& Graph::input(const std::string& name, ElementType type, const std::vector<Dim>& dims) {
  graph_.message(field::kGraphInput, value_info(name, type, dims));
  return *this;
}

Graph& Graph::output(const std::string& name, ElementType type, const std::vector<Dim>& dims) {
  graph_.message(field::kGraphOutput, value_info(name, type, dims));
  return *this;
}

Graph& Graph::initializer(const std::string& name, const std::vector<std::int64_t>& dims,
                          const std::vector<float>& values) {
  graph_.message(field::kGraphInitializer, tensor(name, dims, ElementType::Float, values));
  return *this;
}

Graph& Graph::initializer(const std::string& name, const std::vector<std::int64_t>& dims,
                          const std::vector<std::int64_t>& values) {
  graph_.message(field::kGraphInitializer, tensor(name, dims, ElementType::Int64, values));
  return *this;
}

// Inputs and outputs are matched to the operator by position, so their order matters. ONNX expects
// nodes in topological order: add a node after those that produce its inputs.
Graph& Graph::node(const std::string& op, const std::vector<std::string>& inputs,
                   const std::vector<std::string>& outputs, const std::vector<Attribute>& attributes) {
  Proto n;
  for (const std::string& in : inputs) n.bytes(field::kNodeInput, in);
  for (const std::string& out : outputs) n.bytes(field::kNodeOutput, out);
  // The running count gives each node a distinct name within the graph: n0, n1 and so on.
  std::string name = std::to_string(nodes_++);
  name.insert(name.begin(), 'n');
  n.bytes(field::kNodeName, name).bytes(field::kNodeOp, op);
  for (const Attribute& a : attributes) n.message(field::kNodeAttribute, a.proto());
  graph_.message(field::kGraphNode, n);
  return *this;
}

std::string Graph::model(const std::vector<std::pair<std::string, std::string>>& metadata, int opset) const {
  // Works on a copy, so the graph name is not appended to graph_ and model can be called again,
  // even after more nodes are added.
  Proto graph = graph_;
  graph.bytes(field::kGraphName, "test");
  Proto model;
  model.varint(field::kModelIrVersion, 8)
      .bytes(field::kModelProducer, "zelvan-test")
      .message(field::kModelGraph, graph)
      .message(field::kModelOpset,
               Proto().bytes(field::kOpsetDomain, "").varint(field::kOpsetVersion, static_cast<std::uint64_t>(opset)));
  // Entries are written in the given order, and repeated keys are not merged.
  for (const auto& [key, value] : metadata) {
    model.message(field::kModelMetadata, Proto().bytes(field::kEntryKey, key).bytes(field::kEntryValue, value));
  }
  return model.str();
}

}  // namespace zelvan::onnx_testing
