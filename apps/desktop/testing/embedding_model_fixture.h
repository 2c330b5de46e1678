// A model file of the embedding model's inputs and output (token ids,
// attention mask and token types in; one hidden vector of 384 values per
// token out) whose values are a fixed linear function of the token ids,
// padded in its description to the size the speaker library accepts; and
// the digest of a file as the program pins model files by.
#pragma once

#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/onnx_writer.h"

namespace zelvan::testing {

inline constexpr std::size_t kEmbeddingModelFileBytes = 23026053;

inline std::string embeddingModel() {
  using zelvan::onnx_testing::Attribute;
  using zelvan::onnx_testing::ElementType;
  using zelvan::onnx_testing::Graph;
  using zelvan::onnx_testing::Proto;
  const std::int64_t width = 384;
  Graph g;
  g.input("input_ids", ElementType::Int64, {1, "n"})
      .input("attention_mask", ElementType::Int64, {1, "n"})
      .input("token_type_ids", ElementType::Int64, {1, "n"});
  g.initializer("axis2", {1}, std::vector<std::int64_t>{2});
  std::vector<float> weights(width), bias(width);
  for (std::int64_t k = 0; k < width; ++k) {
    weights[k] = static_cast<float>(k % 7) - 3.0f;
    bias[k] = static_cast<float>(k % 5) + 1.0f;
  }
  g.initializer("W", {1, width}, weights).initializer("M", {1, width}, bias);
  g.node("Cast", {"input_ids"}, {"ids_f"}, {Attribute::integer("to", 1)})
      .node("Unsqueeze", {"ids_f", "axis2"}, {"ids_3"})
      .node("MatMul", {"ids_3", "W"}, {"ids_h"})
      .node("Cast", {"attention_mask"}, {"mask_f"}, {Attribute::integer("to", 1)})
      .node("Unsqueeze", {"mask_f", "axis2"}, {"mask_3"})
      .node("MatMul", {"mask_3", "M"}, {"mask_h"})
      .node("Add", {"ids_h", "mask_h"}, {"hidden"});
  g.output("hidden", ElementType::Float, {1, "n", width});
  const std::string base = g.model();
  const auto target = kEmbeddingModelFileBytes;
  for (std::size_t pad = target - base.size() - 6; pad < target; ++pad) {
    const std::string doc = Proto().bytes(6, std::string(pad, ' ')).str();
    if (base.size() + doc.size() == target) return base + doc;
  }
  return {};
}

// The SHA-256 of the file at `path` in lower-case hexadecimal.
inline QString fileDigest(const QString& path) {
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&file);
  return QString::fromLatin1(hash.result().toHex());
}

}  // namespace zelvan::testing
