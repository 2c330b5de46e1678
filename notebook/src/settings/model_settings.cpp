#include "settings/model_settings.h"

#include <algorithm>

#include "json/parse.h"
#include "json/write.h"
#include "settings/model_constants.h"
#include "text/digest.h"

namespace zelvan::settings {

using core::json::decode_failure;
using core::json::Decoded;
using core::json::Fields;
using core::json::Member;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;

namespace {

// ---------------------------------------------------------------- reading

// Sorts the members of every object by name; repeated names keep the last value.
void sort_members(Value& value) {
  if (value.is_array()) {
    for (Value& element : value.as_array()) sort_members(element);
  } else if (value.is_object()) {
    auto& members = value.as_object();
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
    for (Member& member : members) sort_members(member.value);
  }
}

// A free value in the form it is held and written in: the members of every
// object sorted by name, one per name. The writer applies it too, so a record
// built in memory is written the same way as one that was read.
Value free_value(const Value& value) {
  Value kept = core::json::last_member_wins(value);
  sort_members(kept);
  return kept;
}

// Absent keeps the default; null is "no value"; otherwise a string.
Decoded<void> read_optional_text(const Value* value, std::optional<std::string>& out) {
  if (value == nullptr) return {};
  if (value->is_null()) {
    out.reset();
    return {};
  }
  if (!value->is_string()) return decode_failure("expected a string or null");
  out = value->as_string();
  return {};
}

// Absent keeps the default; null fails.
Decoded<void> read_flag(const Value* value, bool& out) {
  if (value == nullptr) return {};
  ZV_TRY_ASSIGN(out, core::json::read_bool(*value));
  return {};
}

Decoded<void> read_free(const Value* value, std::optional<Value>& out) {
  if (value == nullptr) return {};
  if (value->is_null()) {
    out.reset();
    return {};
  }
  out = free_value(*value);
  return {};
}

template <class Record, class Reader>
Decoded<std::map<std::string, Record>> read_collection(const Value& value, Reader&& read_record) {
  if (!value.is_object()) return decode_failure("expected an object of records by id");
  std::map<std::string, Record> out;
  for (const Member& member : value.as_object()) {
    ZV_TRY_ASSIGN(Record record, read_record(member.value));
    out.insert_or_assign(member.name, std::move(record));  // a repeated id: the later one
  }
  return out;
}

constexpr std::string_view kProviderKeys[] = {"base_url",       "model",  "context_tokens",
                                              "token_parameter", "authentication", "stream",
                                              "vision",          "options"};
constexpr std::string_view kDesktopFilesKeys[] = {"path",           "sha256", "bytes", "projector_path",
                                                  "projector_sha256", "projector_bytes", "label"};
constexpr std::string_view kCustomModelKeys[] = {"label",        "repository", "revision",
                                                 "quantization", "files",      "estimated_bytes"};
constexpr std::string_view kCustomFileKeys[] = {"role", "file", "bytes", "sha256", "url"};

// ---------------------------------------------------------------- checking

bool is_one_of(std::string_view text, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

bool is_path(std::string_view text) {
  return !text.empty() && text.size() <= 4096 && text.find('\0') == std::string_view::npos;
}

// Exactly `length` hexadecimal digits, either case.
bool is_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_custom_model_id(std::string_view id) {
  if (id.size() < 4 || id.size() > 83 || !id.starts_with("hf-") || id.back() == '-') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_model_file_name(std::string_view name) {
  if (name.size() < 5 || name.size() > 255 || name.front() == '.' || !name.ends_with(".gguf")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool custom_file_is_valid(const CustomDesktopModel& model, const CustomDesktopModelFile& file) {
  return (file.role == "model" || file.role == "projector") && is_model_file_name(file.file) &&
         file.bytes >= 1 && file.bytes <= kMaxModelBytes && core::text::is_lower_hex_digest(file.sha256) &&
         file.url == download_address(model.repository, model.revision, file.file);
}

bool custom_model_is_valid(const std::string& id, const CustomDesktopModel& model) {
  if (!is_custom_model_id(id)) return false;
  if (model.label.empty() || model.label.size() > 128) return false;
  if (model.repository.empty() || model.repository.size() > 200) return false;
  if (!is_hex(model.revision, 40) || model.quantization.size() > 32) return false;
  if (model.files.empty() || model.files.size() > 2) return false;
  const auto weights = std::count_if(model.files.begin(), model.files.end(),
                                     [](const CustomDesktopModelFile& f) { return f.role == "model"; });
  if (weights != 1) return false;
  return std::all_of(model.files.begin(), model.files.end(),
                     [&](const CustomDesktopModelFile& file) { return custom_file_is_valid(model, file); });
}

bool desktop_files_are_valid(const DesktopModelFiles& files) {
  if (!is_path(files.path) || !core::text::is_lower_hex_digest(files.sha256)) return false;
  const bool no_projector = !files.projector_path && !files.projector_sha256 && files.projector_bytes == 0;
  const bool whole_projector = files.projector_path && is_path(*files.projector_path) &&
                               files.projector_sha256 && core::text::is_lower_hex_digest(*files.projector_sha256) &&
                               files.projector_bytes >= 1;
  if (!no_projector && !whole_projector) return false;
  if (files.bytes == 0) return false;
  if (files.projector_bytes > kMaxModelBytes || files.bytes > kMaxModelBytes - files.projector_bytes) return false;
  return !files.label.empty() && files.label.size() <= 128;
}

bool is_known_desktop_model(std::string_view id, const CustomModelCollection& custom) {
  return is_one_of(id, kBuiltInDesktopModels) || custom.find(std::string(id)) != custom.end();
}

core::Unexpected<EngineError> invalid_config(std::string detail) {
  return engine_failure(EngineError::InvalidConfig, std::move(detail));
}

void push(Value& object, std::string_view name, Value value) {
  object.as_object().push_back(Member{std::string(name), std::move(value)});
}

Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

Value map_to_value(const JsonMap& map) {
  Value out = Value::object();
  for (const auto& [name, value] : map) push(out, name, free_value(value));
  return out;
}

}  // namespace

// ------------------------------------------------------------------ records

Decoded<ProviderSettings> read_provider_settings(const Value& value) {
  if (!value.is_object()) return decode_failure("provider: expected an object");
  std::vector<const Member*> known;
  ProviderSettings provider;
  for (const Member& member : value.as_object()) {
    if (is_one_of(member.name, kProviderKeys)) {
      known.push_back(&member);
    } else {
      provider.additional.insert_or_assign(member.name, free_value(member.value));
    }
  }
  ZV_TRY_ASSIGN(const Fields f, Fields::from_members(known, kProviderKeys));
  ZV_TRY_ASSIGN(provider.base_url, read_required(f, 0, core::json::read_text));
  ZV_TRY_ASSIGN(provider.model, read_required(f, 1, core::json::read_text));
  ZV_TRY_ASSIGN(provider.context_tokens, read_required(f, 2, core::json::read_u32));
  ZV_TRY_ASSIGN(provider.token_parameter, read_required(f, 3, core::json::read_text));
  ZV_TRY_ASSIGN(provider.authentication, read_required(f, 4, core::json::read_text));
  ZV_TRY_ASSIGN(provider.stream, read_required(f, 5, core::json::read_bool));
  ZV_TRY(read_flag(f.at(6), provider.vision));
  ZV_TRY_ASSIGN(const Value* options, f.required(7));
  if (!options->is_object()) return decode_failure("provider options: expected an object");
  for (const Member& member : options->as_object()) {
    provider.options.insert_or_assign(member.name, free_value(member.value));
  }
  return provider;
}

Decoded<DesktopModelFiles> read_desktop_model_files(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kDesktopFilesKeys, Shapes::ObjectOrArray));
  DesktopModelFiles files;
  ZV_TRY_ASSIGN(files.path, read_required(f, 0, core::json::read_text));
  ZV_TRY_ASSIGN(files.sha256, read_required(f, 1, core::json::read_text));
  ZV_TRY_ASSIGN(files.bytes, read_required(f, 2, core::json::read_u64));
  ZV_TRY(read_optional_text(f.at(3), files.projector_path));
  ZV_TRY(read_optional_text(f.at(4), files.projector_sha256));
  if (f.at(5) != nullptr) {
    ZV_TRY_ASSIGN(files.projector_bytes, core::json::read_u64(*f.at(5)));
  }
  ZV_TRY_ASSIGN(files.label, read_required(f, 6, core::json::read_text));
  return files;
}

Decoded<CustomDesktopModelFile> read_custom_desktop_model_file(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kCustomFileKeys, Shapes::ObjectOrArray));
  CustomDesktopModelFile file;
  ZV_TRY_ASSIGN(file.role, read_required(f, 0, core::json::read_text));
  ZV_TRY_ASSIGN(file.file, read_required(f, 1, core::json::read_text));
  ZV_TRY_ASSIGN(file.bytes, read_required(f, 2, core::json::read_u64));
  ZV_TRY_ASSIGN(file.sha256, read_required(f, 3, core::json::read_text));
  ZV_TRY_ASSIGN(file.url, read_required(f, 4, core::json::read_text));
  return file;
}

Decoded<CustomDesktopModel> read_custom_desktop_model(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kCustomModelKeys, Shapes::ObjectOrArray));
  CustomDesktopModel model;
  ZV_TRY_ASSIGN(model.label, read_required(f, 0, core::json::read_text));
  ZV_TRY_ASSIGN(model.repository, read_required(f, 1, core::json::read_text));
  ZV_TRY_ASSIGN(model.revision, read_required(f, 2, core::json::read_text));
  if (f.at(3) != nullptr) {
    ZV_TRY_ASSIGN(model.quantization, core::json::read_text(*f.at(3)));
  }
  ZV_TRY_ASSIGN(model.files, read_required(f, 4, [](const Value& files) {
                  return core::json::read_list<CustomDesktopModelFile>(files, read_custom_desktop_model_file);
                }));
  if (f.at(5) != nullptr) {
    ZV_TRY_ASSIGN(model.estimated_bytes, core::json::read_u64(*f.at(5)));
  }
  return model;
}

// ----------------------------------------------------------------- settings

ModelSettings default_model_settings() { return ModelSettings{}; }

Decoded<ModelSettings> read_settings_value(const Value& value, SettingsSource source) {
  if (!value.is_object() && !value.is_array()) return decode_failure("settings: expected an object or an array");
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kSettingsKeys, Shapes::ObjectOrArray, Unknown::Refuse));
  ModelSettings s = default_model_settings();
  ZV_TRY(read_optional_text(f.at(0), s.desktop_ai_root));
  ZV_TRY(read_optional_text(f.at(1), s.desktop_model));
  if (f.at(2) != nullptr) {
    ZV_TRY_ASSIGN(s.desktop_models, read_collection<DesktopModelFiles>(*f.at(2), read_desktop_model_files));
  }
  if (f.at(3) != nullptr) {
    ZV_TRY_ASSIGN(s.custom_desktop_models,
                  read_collection<CustomDesktopModel>(*f.at(3), read_custom_desktop_model));
  }
  ZV_TRY(read_optional_text(f.at(4), s.separation_path));
  ZV_TRY(read_optional_text(f.at(5), s.separation_sha256));
  ZV_TRY(read_optional_text(f.at(6), s.rudozazirer_path));
  ZV_TRY(read_optional_text(f.at(7), s.rudozazirer_sha256));
  ZV_TRY(read_optional_text(f.at(8), s.segmentation_path));
  ZV_TRY(read_optional_text(f.at(9), s.segmentation_sha256));
  ZV_TRY(read_optional_text(f.at(10), s.speaker_embedding_path));
  ZV_TRY(read_optional_text(f.at(11), s.speaker_embedding_sha256));
  ZV_TRY(read_optional_text(f.at(12), s.search_embedding_path));
  ZV_TRY(read_optional_text(f.at(13), s.search_embedding_sha256));
  ZV_TRY(read_optional_text(f.at(14), s.search_tokenizer_path));
  ZV_TRY(read_optional_text(f.at(15), s.search_tokenizer_sha256));
  ZV_TRY(read_flag(f.at(16), s.search_match_meaning));
  ZV_TRY(read_optional_text(f.at(17), s.whisper_path));
  ZV_TRY(read_optional_text(f.at(18), s.whisper_sha256));
  ZV_TRY(read_optional_text(f.at(19), s.whisper_model));
  ZV_TRY(read_optional_text(f.at(20), s.vad_path));
  ZV_TRY(read_optional_text(f.at(21), s.vad_sha256));
  ZV_TRY(read_flag(f.at(22), s.use_vad));
  ZV_TRY(read_optional_text(f.at(23), s.gemma_path));
  ZV_TRY(read_optional_text(f.at(24), s.gemma_sha256));
  ZV_TRY(read_optional_text(f.at(25), s.qwen_path));
  ZV_TRY(read_optional_text(f.at(26), s.qwen_sha256));
  if (f.at(27) != nullptr) {
    ZV_TRY_ASSIGN(s.notes_model, read_notes_model_for(*f.at(27), source));
  }
  if (f.at(28) != nullptr) {
    ZV_TRY_ASSIGN(s.notes_processing, read_notes_processing(*f.at(28), source));
  }
  if (f.at(29) != nullptr) {
    if (f.at(29)->is_null()) {
      s.provider.reset();
    } else {
      ZV_TRY_ASSIGN(s.provider, read_provider_settings(*f.at(29)));
    }
  }
  ZV_TRY(read_optional_text(f.at(30), s.language));
  ZV_TRY(read_flag(f.at(31), s.use_gpu));
  ZV_TRY(read_free(f.at(32), s.lan));
  ZV_TRY(read_free(f.at(33), s.direct));
  return s;
}

Decoded<ModelSettings> read_settings_text(std::string_view text) {
  auto parsed = core::json::parse(text, core::json::kRecordDepth);
  if (!parsed) return decode_failure("settings text: " + parsed.error().detail);
  auto settings = read_settings_value(*parsed, SettingsSource::Stored);
  core::json::wipe_strings(*parsed);
  return settings;
}

Decoded<ModelSettings> read_model_settings(const Value& value) {
  return read_settings_value(value, SettingsSource::Command);
}

// ------------------------------------------------------------------ writing

Value provider_to_value(const ProviderSettings& provider) {
  Value out = Value::object();
  push(out, "base_url", provider.base_url);
  push(out, "model", provider.model);
  push(out, "context_tokens", provider.context_tokens);
  push(out, "token_parameter", provider.token_parameter);
  push(out, "authentication", provider.authentication);
  push(out, "stream", provider.stream);
  push(out, "vision", provider.vision);
  push(out, "options", map_to_value(provider.options));
  for (const auto& [name, value] : provider.additional) push(out, name, free_value(value));
  return out;
}

Value desktop_model_files_to_value(const DesktopModelFiles& files) {
  Value out = Value::object();
  push(out, "path", files.path);
  push(out, "sha256", files.sha256);
  push(out, "bytes", files.bytes);
  if (files.projector_path) push(out, "projector_path", *files.projector_path);
  if (files.projector_sha256) push(out, "projector_sha256", *files.projector_sha256);
  push(out, "projector_bytes", files.projector_bytes);
  push(out, "label", files.label);
  return out;
}

Value custom_desktop_model_file_to_value(const CustomDesktopModelFile& file) {
  Value out = Value::object();
  push(out, "role", file.role);
  push(out, "file", file.file);
  push(out, "bytes", file.bytes);
  push(out, "sha256", file.sha256);
  push(out, "url", file.url);
  return out;
}

Value custom_desktop_model_to_value(const CustomDesktopModel& model) {
  Value out = Value::object();
  push(out, "label", model.label);
  push(out, "repository", model.repository);
  push(out, "revision", model.revision);
  push(out, "quantization", model.quantization);
  Value files = Value::array();
  for (const CustomDesktopModelFile& file : model.files) files.push(custom_desktop_model_file_to_value(file));
  push(out, "files", std::move(files));
  push(out, "estimated_bytes", model.estimated_bytes);
  return out;
}

Value settings_to_value(const ModelSettings& s) {
  Value desktop_models = Value::object();
  for (const auto& [id, files] : s.desktop_models) push(desktop_models, id, desktop_model_files_to_value(files));
  Value custom_models = Value::object();
  for (const auto& [id, model] : s.custom_desktop_models) push(custom_models, id, custom_desktop_model_to_value(model));

  Value out = Value::object();
  push(out, "desktop_ai_root", text_or_null(s.desktop_ai_root));
  push(out, "desktop_model", text_or_null(s.desktop_model));
  push(out, "desktop_models", std::move(desktop_models));
  push(out, "custom_desktop_models", std::move(custom_models));
  push(out, "separation_path", text_or_null(s.separation_path));
  push(out, "separation_sha256", text_or_null(s.separation_sha256));
  push(out, "rudozazirer_path", text_or_null(s.rudozazirer_path));
  push(out, "rudozazirer_sha256", text_or_null(s.rudozazirer_sha256));
  push(out, "segmentation_path", text_or_null(s.segmentation_path));
  push(out, "segmentation_sha256", text_or_null(s.segmentation_sha256));
  push(out, "speaker_embedding_path", text_or_null(s.speaker_embedding_path));
  push(out, "speaker_embedding_sha256", text_or_null(s.speaker_embedding_sha256));
  push(out, "search_embedding_path", text_or_null(s.search_embedding_path));
  push(out, "search_embedding_sha256", text_or_null(s.search_embedding_sha256));
  push(out, "search_tokenizer_path", text_or_null(s.search_tokenizer_path));
  push(out, "search_tokenizer_sha256", text_or_null(s.search_tokenizer_sha256));
  push(out, "search_match_meaning", s.search_match_meaning);
  push(out, "whisper_path", text_or_null(s.whisper_path));
  push(out, "whisper_sha256", text_or_null(s.whisper_sha256));
  push(out, "whisper_model", text_or_null(s.whisper_model));
  push(out, "vad_path", text_or_null(s.vad_path));
  push(out, "vad_sha256", text_or_null(s.vad_sha256));
  push(out, "use_vad", s.use_vad);
  push(out, "gemma_path", text_or_null(s.gemma_path));
  push(out, "gemma_sha256", text_or_null(s.gemma_sha256));
  push(out, "qwen_path", text_or_null(s.qwen_path));
  push(out, "qwen_sha256", text_or_null(s.qwen_sha256));
  push(out, "notes_model", notes_model_name(s.notes_model));
  push(out, "notes_processing", notes_processing_name(s.notes_processing));
  push(out, "provider", s.provider ? provider_to_value(*s.provider) : Value(nullptr));
  push(out, "language", text_or_null(s.language));
  push(out, "use_gpu", s.use_gpu);
  push(out, "lan", s.lan ? free_value(*s.lan) : Value(nullptr));
  push(out, "direct", s.direct ? free_value(*s.direct) : Value(nullptr));
  return out;
}

std::string write_settings_text(const ModelSettings& settings) {
  // Only a non-finite float cannot be written, and the reader never makes one.
  return core::json::write(settings_to_value(settings), core::json::MemberOrder::Declared).value_or("");
}

// ----------------------------------------------------------------- checking

std::string download_address(std::string_view repository, std::string_view revision, std::string_view file) {
  std::string address(kModelRepositoryBase);
  address.append(repository).append("/resolve/").append(revision).append("/").append(file);
  return address;
}

EngineResult<ModelSettings> check_settings(ModelSettings s) {
  for (std::string_view retired : kRetiredDesktopModels) s.desktop_models.erase(std::string(retired));
  if (s.desktop_model && is_one_of(*s.desktop_model, kRetiredDesktopModels)) s.desktop_model.reset();

  if (s.custom_desktop_models.size() > kMaxCustomModels) return invalid_config("too many custom models");
  for (const auto& [id, model] : s.custom_desktop_models) {
    if (!custom_model_is_valid(id, model)) return invalid_config("custom model " + id);
  }
  if (s.desktop_model && !is_known_desktop_model(*s.desktop_model, s.custom_desktop_models)) {
    return invalid_config("desktop_model");
  }
  if (s.desktop_ai_root && !is_path(*s.desktop_ai_root)) return invalid_config("desktop_ai_root");
  if (s.desktop_models.size() > s.custom_desktop_models.size() + 3) return invalid_config("too many desktop models");
  for (const auto& [id, files] : s.desktop_models) {
    if (!is_known_desktop_model(id, s.custom_desktop_models) || !desktop_files_are_valid(files)) {
      return invalid_config("desktop model " + id);
    }
  }
  const std::pair<std::string_view, const std::optional<std::string>*> digests[] = {
      {"whisper_sha256", &s.whisper_sha256},
      {"vad_sha256", &s.vad_sha256},
      {"segmentation_sha256", &s.segmentation_sha256},
      {"speaker_embedding_sha256", &s.speaker_embedding_sha256},
      {"separation_sha256", &s.separation_sha256},
      {"gemma_sha256", &s.gemma_sha256},
      {"qwen_sha256", &s.qwen_sha256},
  };
  for (const auto& [name, digest] : digests) {
    if (*digest && !is_hex(**digest, 64)) return invalid_config(std::string(name));
  }
  if (s.qwen_sha256 && *s.qwen_sha256 != qwen_model_sha256()) return invalid_config("qwen_sha256 is not the pinned digest");
  if (s.whisper_model && !is_one_of(*s.whisper_model, kWhisperModels)) return invalid_config("whisper_model");
  return s;
}

}  // namespace zelvan::settings
