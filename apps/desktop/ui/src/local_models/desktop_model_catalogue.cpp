/*
 * Joins three fixed model specs with the usable custom entries of a settings value. Each call
 * builds a fresh list from its argument; only the compiled id pattern is kept between calls.
 * Malformed input raises no error: a wrong container leaves the built-in models alone, a bad entry
 * is skipped and a missing field gets a default.
 */
#include "local_models/desktop_model_catalogue.h"

namespace zelvan::ui {

namespace {

// The first file of that role whose size reads as an integer decides; a matching file with an
// unreadable size is passed over and the search goes on. The result is 0 when none is found, so a
// 0 does not tell whether the file exists.
std::int64_t catalogueFileBytes(const core::json::Value& entry, std::string_view role) {
  const core::json::Value* files = entry.find("files");
  if (files == nullptr || !files->is_array()) return 0;
  for (const core::json::Value& file : files->as_array()) {
    if (!file.is_object()) continue;
    const core::json::Value* fileRole = file.find("role");
    const core::json::Value* bytes = file.find("bytes");
    if (fileRole == nullptr || !fileRole->is_string() || fileRole->as_string() != role) continue;
    if (bytes == nullptr) continue;
    if (const auto size = bytes->to_i64()) return *size;
  }
  return 0;
}

QString catalogueText(const core::json::Value& entry, std::string_view key, const QString& otherwise) {
  const core::json::Value* value = entry.find(key);
  if (value == nullptr || !value->is_string()) return otherwise;
  return QString::fromStdString(value->as_string());
}

}  // namespace

const QRegularExpression& customDesktopModelId() {
  // The end is "\z" and not "$", because "$" also matches before a final line feed and would
  // accept "hf-ab\n".
  static const QRegularExpression pattern(QStringLiteral("^hf-[a-z0-9][a-z0-9-]{0,78}[a-z0-9]\\z"));
  return pattern;
}

bool isCustomDesktopModelId(const QString& id) { return customDesktopModelId().match(id).hasMatch(); }

std::vector<DesktopModelSpec> desktopModelSpecs(const core::json::Value& settings) {
  // The order matters beyond display: desktopModelSpec falls back to the first element.
  std::vector<DesktopModelSpec> specs{
      {"qwen3.5-4b", "Qwen3.5 4B", "Q4", 2740937888, 672423616, false},
      {"qwen3.5-9b", "Qwen3.5 9B", "Q4", 5680522464, 918166080, false},
      {"gemma4-12b", "Gemma 4 12B", "Q4", 6975879296, 175115616, false},
  };
  const core::json::Value* custom = settings.is_object() ? settings.find("custom_desktop_models") : nullptr;
  if (custom == nullptr || !custom->is_object()) return specs;
  for (const core::json::Member& member : custom->as_object()) {
    const QString id = QString::fromStdString(member.name);
    // Built-in ids lack the "hf-" prefix, so a custom entry cannot take the place of a built-in
    // one.
    if (!member.value.is_object() || !isCustomDesktopModelId(id)) continue;
    specs.push_back({id, catalogueText(member.value, "label", id), catalogueText(member.value, "quantization", "GGUF"),
                     catalogueFileBytes(member.value, "model"), catalogueFileBytes(member.value, "projector"), true});
  }
  return specs;
}

DesktopModelSpec desktopModelSpec(const QString& id) {
  const std::vector<DesktopModelSpec> builtIn = desktopModelSpecs(core::json::Value::object());
  for (const DesktopModelSpec& spec : builtIn) {
    if (spec.id == id) return spec;
  }
  // The list is never empty, so front() is valid; the spec is returned as a copy because the list
  // ends with this call.
  return builtIn.front();
}

}  // namespace zelvan::ui
