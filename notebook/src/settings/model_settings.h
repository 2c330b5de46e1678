// The engine's settings record and the records nested in it: their reading
// (object and array forms), writing, defaults and the check that runs before
// a record is stored.
//
// Reading is strict: names match exactly, a name given twice in one object
// fails, and so does a name a record does not define (except inside
// `ProviderSettings`, which keeps such members). Every failure is a
// `core::json::DecodeError` whose detail stays inside the engine; callers of
// the engine see "invalid_request". A record that reads but breaks a rule of
// `check_settings` is refused with "invalid_config".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "json/fields.h"
#include "json/value.h"
#include "settings/notes_model.h"

namespace zelvan::settings {

// Members by name in ascending byte order, one per name.
using JsonMap = std::map<std::string, core::json::Value>;

// The installed files of one desktop model.
struct DesktopModelFiles {
  std::string path;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::optional<std::string> projector_path;
  std::optional<std::string> projector_sha256;
  std::uint64_t projector_bytes = 0;
  std::string label;
  bool operator==(const DesktopModelFiles&) const = default;
};

// One file of a custom desktop model: the weights ("model") or its image
// projector ("projector").
struct CustomDesktopModelFile {
  std::string role;
  std::string file;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string url;
  bool operator==(const CustomDesktopModelFile&) const = default;
};

// A GGUF model the user added from the model repository.
struct CustomDesktopModel {
  std::string label;
  std::string repository;
  std::string revision;
  std::string quantization;
  std::vector<CustomDesktopModelFile> files;
  std::uint64_t estimated_bytes = 0;
  bool operator==(const CustomDesktopModel&) const = default;
};

// Options of the online provider. It never holds the API key: that lives in
// the operating system's secure storage and never passes through the engine.
struct ProviderSettings {
  std::string base_url;
  std::string model;
  std::uint32_t context_tokens = 0;
  std::string token_parameter;
  std::string authentication;
  bool stream = false;
  bool vision = false;
  JsonMap options;
  // Members the engine does not know, kept and written back after `options`.
  JsonMap additional;
  bool operator==(const ProviderSettings&) const = default;
};

using DesktopModelCollection = std::map<std::string, DesktopModelFiles>;
using CustomModelCollection = std::map<std::string, CustomDesktopModel>;

// The settings record: 34 keys in declaration order. Free values (`lan`,
// `direct`) keep the members of each object in ascending byte order, one per name.
struct ModelSettings {
  std::optional<std::string> desktop_ai_root;
  std::optional<std::string> desktop_model;
  DesktopModelCollection desktop_models;
  CustomModelCollection custom_desktop_models;
  std::optional<std::string> separation_path;
  std::optional<std::string> separation_sha256;
  std::optional<std::string> rudozazirer_path;
  std::optional<std::string> rudozazirer_sha256;
  std::optional<std::string> segmentation_path;
  std::optional<std::string> segmentation_sha256;
  std::optional<std::string> speaker_embedding_path;
  std::optional<std::string> speaker_embedding_sha256;
  std::optional<std::string> search_embedding_path;
  std::optional<std::string> search_embedding_sha256;
  std::optional<std::string> search_tokenizer_path;
  std::optional<std::string> search_tokenizer_sha256;
  bool search_match_meaning = true;
  std::optional<std::string> whisper_path;
  std::optional<std::string> whisper_sha256;
  std::optional<std::string> whisper_model;
  std::optional<std::string> vad_path;
  std::optional<std::string> vad_sha256;
  bool use_vad = true;
  std::optional<std::string> gemma_path;
  std::optional<std::string> gemma_sha256;
  std::optional<std::string> qwen_path;
  std::optional<std::string> qwen_sha256;
  NotesModel notes_model = NotesModel::Gemma;
  NotesProcessing notes_processing = NotesProcessing::Local;
  std::optional<ProviderSettings> provider;
  std::optional<std::string> language;
  bool use_gpu = true;
  std::optional<core::json::Value> lan;
  std::optional<core::json::Value> direct;
  bool operator==(const ModelSettings&) const = default;
};

inline constexpr std::string_view kBuiltInDesktopModels[] = {"qwen3.5-4b", "qwen3.5-9b", "gemma4-12b"};
// Ids of desktop models no longer offered; dropped from every record that is stored.
inline constexpr std::string_view kRetiredDesktopModels[] = {"gemma4-e2b", "gemma4-e4b"};
inline constexpr std::string_view kWhisperModels[] = {"tiny", "base", "small", "medium", "largeV3Turbo"};
inline constexpr std::size_t kMaxCustomModels = 32;
inline constexpr std::uint64_t kMaxModelBytes = std::uint64_t{1} << 36;  // 64 GiB

ModelSettings default_model_settings();

// Reading. A settings record is an object or an array of its values in
// declaration order (shorter arrays take the defaults for the rest).
core::json::Decoded<ModelSettings> read_settings_value(const core::json::Value& value,
                                                       SettingsSource source);
// One JSON value with optional white space around it, nested at most 128 levels.
core::json::Decoded<ModelSettings> read_settings_text(std::string_view text);
// The "settings" member of a "set_settings" command.
core::json::Decoded<ModelSettings> read_model_settings(const core::json::Value& value);

core::json::Decoded<ProviderSettings> read_provider_settings(const core::json::Value& value);
core::json::Decoded<DesktopModelFiles> read_desktop_model_files(const core::json::Value& value);
core::json::Decoded<CustomDesktopModel> read_custom_desktop_model(const core::json::Value& value);
core::json::Decoded<CustomDesktopModelFile> read_custom_desktop_model_file(const core::json::Value& value);

// Writing. The value holds every key in declaration order; the stored text
// is its compact form. Responses sort the members on their own.
core::json::Value settings_to_value(const ModelSettings& settings);
std::string write_settings_text(const ModelSettings& settings);
core::json::Value provider_to_value(const ProviderSettings& provider);
core::json::Value desktop_model_files_to_value(const DesktopModelFiles& files);
core::json::Value custom_desktop_model_to_value(const CustomDesktopModel& model);
core::json::Value custom_desktop_model_file_to_value(const CustomDesktopModelFile& file);

// The address a custom model's file is downloaded from.
std::string download_address(std::string_view repository, std::string_view revision,
                             std::string_view file);

// The check before storing: drops the retired desktop model ids, then tests
// every rule; the first broken one fails with invalid_config.
EngineResult<ModelSettings> check_settings(ModelSettings settings);

}  // namespace zelvan::settings
