/*
 * Reads, writes and checks the model settings through one table per record, so that a member's
 * name, type and place are stated once for both directions. Reading parses text or takes a JSON
 * value, picks the settings table for its source and calls the nested readers; writing runs the
 * same tables backwards. Reading settles only form and types. The rules on ranges, digests and
 * known ids are in `check_settings`, which works on a record already read and returns the cleaned
 * copy to store. The tables are constants, so no state is shared between calls.
 */
#include "settings/model_settings.h"

#include <algorithm>

#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "settings/model_constants.h"
#include "text/digest.h"

namespace zelvan::settings {

using core::json::decode_failure;
using core::json::Decoded;
using core::json::Member;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;

namespace {

// ---------------------------------------------------------------- reading

// A free value in the form it is held and written in: the members of every
// object sorted by name, one per name. The writer applies it too, so a record
// built in memory is written the same way as one that was read.
Value free_value(const Value& value) {
  // Both steps work on a copy, so the caller's value keeps its own order and duplicates. One fixed
  // form also lets two free values that differ only in member order compare equal.
  Value kept = core::json::last_member_wins(value);
  core::json::sort_members(kept);
  return kept;
}

// Gives `free_value` the return type a custom kind's reader needs; this reader itself never
// reports a failure.
Decoded<Value> read_free_value(const Value& value) { return free_value(value); }

// ---------------------------------------------------------------- checking

bool is_one_of(std::string_view text, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

// The limit of 4096 counts bytes, not characters. A NUL is refused because a C file interface
// would end the path there. Whether the path exists is not looked at.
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

// The lower limit of 4 means "hf-" and at least one more character: "hf-a" passes, while "hf-" is
// too short and "hf-a-" ends in a dash. The prefix also keeps these ids apart from the built-in
// and retired ones, none of which starts with it.
bool is_custom_model_id(std::string_view id) {
  if (id.size() < 4 || id.size() > 83 || !id.starts_with("hf-") || id.back() == '-') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The name goes into a download address as it stands, so slashes, spaces and percent signs are all
// refused. ".gguf" alone has the 5 characters asked for but starts with a dot, so the shortest
// name that passes has 6, such as "a.gguf".
bool is_model_file_name(std::string_view name) {
  if (name.size() < 5 || name.size() > 255 || name.front() == '.' || !name.ends_with(".gguf")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// The address is not free text: it must equal, byte for byte, the one built from the model's
// repository, revision and file name. Changing any of those three means writing `url` anew.
bool custom_file_is_valid(const CustomDesktopModel& model, const CustomDesktopModelFile& file) {
  return (file.role == "model" || file.role == "projector") && is_model_file_name(file.file) &&
         file.bytes >= 1 && file.bytes <= kMaxModelBytes && core::text::is_lower_hex_digest(file.sha256) &&
         file.url == download_address(model.repository, model.revision, file.file);
}

bool custom_model_is_valid(const std::string& id, const CustomDesktopModel& model) {
  if (!is_custom_model_id(id)) return false;
  if (model.label.empty() || model.label.size() > 128) return false;
  if (model.repository.empty() || model.repository.size() > 200) return false;
  // The revision must be 40 hexadecimal digits, so a branch name such as "main" is refused. The
  // quantization has only an upper limit and may be empty.
  if (!is_hex(model.revision, 40) || model.quantization.size() > 32) return false;
  if (model.files.empty() || model.files.size() > 2) return false;
  const auto weights = std::count_if(model.files.begin(), model.files.end(),
                                     [](const CustomDesktopModelFile& f) { return f.role == "model"; });
  // Exactly one file holds the weights. With at most two files, and the role check below, a second
  // one can only be the projector: two "model" files count 2 and fail, a lone projector counts 0
  // and fails.
  if (weights != 1) return false;
  return std::all_of(model.files.begin(), model.files.end(),
                     [&](const CustomDesktopModelFile& file) { return custom_file_is_valid(model, file); });
}

bool desktop_files_are_valid(const DesktopModelFiles& files) {
  if (!is_path(files.path) || !core::text::is_lower_hex_digest(files.sha256)) return false;
  // The projector is all or nothing. A path without its digest, or a size without a path, matches
  // neither this form nor the whole one below and is refused.
  const bool no_projector = !files.projector_path && !files.projector_sha256 && files.projector_bytes == 0;
  const bool whole_projector = files.projector_path && is_path(*files.projector_path) &&
                               files.projector_sha256 && core::text::is_lower_hex_digest(*files.projector_sha256) &&
                               files.projector_bytes >= 1;
  if (!no_projector && !whole_projector) return false;
  if (files.bytes == 0) return false;
  // The two sizes together may reach `kMaxModelBytes`. The projector is tested first so that the
  // subtraction cannot wrap, and nothing is added, since a sum of two huge sizes could overflow
  // and look small. With a 1 GiB projector, the weights may take up to 63 GiB.
  if (files.projector_bytes > kMaxModelBytes || files.bytes > kMaxModelBytes - files.projector_bytes) return false;
  return !files.label.empty() && files.label.size() <= 128;
}

// Custom ids are looked up in the same record, so removing a custom model also makes every
// reference to its id unknown.
bool is_known_desktop_model(std::string_view id, const CustomModelCollection& custom) {
  return is_one_of(id, kBuiltInDesktopModels) || custom.find(std::string(id)) != custom.end();
}

// Every broken rule gives the same error kind; only the detail tells which member or id failed.
core::Unexpected<EngineError> invalid_config(std::string detail) {
  return engine_failure(EngineError::InvalidConfig, std::move(detail));
}

}  // namespace

// ------------------------------------------------------------------ records

namespace {

namespace field = core::json::field;
namespace kind = core::json::kind;
using core::json::Write;

// A free value: held and written with the members of every object sorted by
// name, one per name.
constexpr auto kFreeKind = kind::custom(read_free_value, free_value);

// The provider keeps the members it does not know, as free values.
struct KeptFree {
  // Collects what the provider's table does not name. Should a name occur twice among these, the
  // later value replaces the earlier one.
  JsonMap read(const Value& value, std::span<const std::string_view> names) const {
    JsonMap kept;
    for (const Member& member : value.as_object()) {
      if (!is_one_of(member.name, names)) kept.insert_or_assign(member.name, free_value(member.value));
    }
    return kept;
  }
  // Names the table defines are skipped here, so an `additional` filled in memory with, say,
  // "model" cannot write that member a second time.
  void write(core::json::Object& out, const JsonMap& kept, std::span<const std::string_view> names) const {
    for (const auto& [name, value] : kept) {
      if (!is_one_of(name, names)) out.push_back(Member{name, free_value(value)});
    }
  }
};

// Unknown names must be ignored here rather than refused, or the kept field at the end would have
// nothing to collect. It stands last so that the kept members are written after `options`.
constexpr auto kProviderRecord = core::json::record<ProviderSettings>(
    {.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore},
    field::required("base_url", &ProviderSettings::base_url, kind::text),
    field::required("model", &ProviderSettings::model, kind::text),
    field::required("context_tokens", &ProviderSettings::context_tokens, kind::u32),
    field::required("token_parameter", &ProviderSettings::token_parameter, kind::text),
    field::required("authentication", &ProviderSettings::authentication, kind::text),
    field::required("stream", &ProviderSettings::stream, kind::boolean),
    field::defaulted("vision", &ProviderSettings::vision, kind::boolean),
    field::required("options", &ProviderSettings::options, kind::map_of(kFreeKind)),
    field::kept(&ProviderSettings::additional, KeptFree{}));

// A model without a projector is written without its path and digest. An absent `projector_bytes`
// reads as 0, which is the value `desktop_files_are_valid` expects in that case.
constexpr auto kDesktopFilesRecord = core::json::record<DesktopModelFiles>(
    {}, field::required("path", &DesktopModelFiles::path, kind::text),
    field::required("sha256", &DesktopModelFiles::sha256, kind::text),
    field::required("bytes", &DesktopModelFiles::bytes, kind::u64),
    field::optional("projector_path", &DesktopModelFiles::projector_path, kind::text, Write::OmitWhenNone),
    field::optional("projector_sha256", &DesktopModelFiles::projector_sha256, kind::text, Write::OmitWhenNone),
    field::defaulted("projector_bytes", &DesktopModelFiles::projector_bytes, kind::u64),
    field::required("label", &DesktopModelFiles::label, kind::text));

constexpr auto kCustomFileRecord = core::json::record<CustomDesktopModelFile>(
    {}, field::required("role", &CustomDesktopModelFile::role, kind::text),
    field::required("file", &CustomDesktopModelFile::file, kind::text),
    field::required("bytes", &CustomDesktopModelFile::bytes, kind::u64),
    field::required("sha256", &CustomDesktopModelFile::sha256, kind::text),
    field::required("url", &CustomDesktopModelFile::url, kind::text));

// The file list goes through the public reader and writer, which are defined further down. Only
// their addresses are needed here, so that order does no harm.
constexpr auto kCustomModelRecord = core::json::record<CustomDesktopModel>(
    {}, field::required("label", &CustomDesktopModel::label, kind::text),
    field::required("repository", &CustomDesktopModel::repository, kind::text),
    field::required("revision", &CustomDesktopModel::revision, kind::text),
    field::defaulted("quantization", &CustomDesktopModel::quantization, kind::text),
    field::required("files", &CustomDesktopModel::files,
                    kind::list(kind::custom(read_custom_desktop_model_file, custom_desktop_model_file_to_value))),
    field::defaulted("estimated_bytes", &CustomDesktopModel::estimated_bytes, kind::u64));

// The two notes choices take the one-member object with an empty object
// inside from a command only.
template <SettingsSource source>
Decoded<NotesModel> read_notes_model_from(const Value& value) {
  // A custom kind takes a reader with the value as its one argument, so the source is fixed as a
  // template argument instead of being passed at run time.
  return read_notes_model_for(value, source);
}
template <SettingsSource source>
Decoded<NotesProcessing> read_notes_processing_from(const Value& value) {
  return read_notes_processing(value, source);
}
// Whatever form a choice was read from, it is written back as its plain name.
Value notes_model_value(const NotesModel& model) { return Value(notes_model_name(model)); }
Value notes_processing_value(const NotesProcessing& processing) {
  return Value(notes_processing_name(processing));
}

// The settings record: an absent member keeps its default; an optional text
// or free value given as null is none.
template <SettingsSource source>
constexpr auto settings_record() {
  using S = ModelSettings;
  // The order of this list is part of the format: it is the order of the written keys and of the
  // values in the array form. For example, [null,"gemma4-12b"] sets no root, chooses that desktop
  // model and leaves the rest at their defaults. A field put in the middle would shift every later
  // value of such an array.
  return core::json::record<S>(
      {}, field::optional("desktop_ai_root", &S::desktop_ai_root, kind::text),
      field::optional("desktop_model", &S::desktop_model, kind::text),
      field::defaulted("desktop_models", &S::desktop_models,
                       kind::map_of(kind::custom(read_desktop_model_files, desktop_model_files_to_value))),
      field::defaulted("custom_desktop_models", &S::custom_desktop_models,
                       kind::map_of(kind::custom(read_custom_desktop_model, custom_desktop_model_to_value))),
      field::optional("separation_path", &S::separation_path, kind::text),
      field::optional("separation_sha256", &S::separation_sha256, kind::text),
      field::optional("rudozazirer_path", &S::rudozazirer_path, kind::text),
      field::optional("rudozazirer_sha256", &S::rudozazirer_sha256, kind::text),
      field::optional("segmentation_path", &S::segmentation_path, kind::text),
      field::optional("segmentation_sha256", &S::segmentation_sha256, kind::text),
      field::optional("speaker_embedding_path", &S::speaker_embedding_path, kind::text),
      field::optional("speaker_embedding_sha256", &S::speaker_embedding_sha256, kind::text),
      field::optional("search_embedding_path", &S::search_embedding_path, kind::text),
      field::optional("search_embedding_sha256", &S::search_embedding_sha256, kind::text),
      field::optional("search_tokenizer_path", &S::search_tokenizer_path, kind::text),
      field::optional("search_tokenizer_sha256", &S::search_tokenizer_sha256, kind::text),
      field::defaulted("search_match_meaning", &S::search_match_meaning, kind::boolean),
      field::optional("whisper_path", &S::whisper_path, kind::text),
      field::optional("whisper_sha256", &S::whisper_sha256, kind::text),
      field::optional("whisper_model", &S::whisper_model, kind::text),
      field::optional("vad_path", &S::vad_path, kind::text),
      field::optional("vad_sha256", &S::vad_sha256, kind::text),
      field::defaulted("use_vad", &S::use_vad, kind::boolean),
      field::optional("gemma_path", &S::gemma_path, kind::text),
      field::optional("gemma_sha256", &S::gemma_sha256, kind::text),
      field::optional("qwen_path", &S::qwen_path, kind::text),
      field::optional("qwen_sha256", &S::qwen_sha256, kind::text),
      field::defaulted("notes_model", &S::notes_model, kind::custom(read_notes_model_from<source>, notes_model_value)),
      field::defaulted("notes_processing", &S::notes_processing,
                       kind::custom(read_notes_processing_from<source>, notes_processing_value)),
      field::optional("provider", &S::provider, kind::custom(read_provider_settings, provider_to_value)),
      field::optional("language", &S::language, kind::text),
      field::defaulted("use_gpu", &S::use_gpu, kind::boolean),
      field::optional("lan", &S::lan, kFreeKind),
      field::optional("direct", &S::direct, kFreeKind));
}

// The three tables have the same fields and differ only in the source handed to the two notes
// readers.
constexpr auto kCommandSettingsRecord = settings_record<SettingsSource::Command>();
constexpr auto kStoredSettingsRecord = settings_record<SettingsSource::Stored>();
constexpr auto kPatchedSettingsRecord = settings_record<SettingsSource::Patched>();

}  // namespace

Decoded<ProviderSettings> read_provider_settings(const Value& value) { return kProviderRecord.read(value); }
Decoded<DesktopModelFiles> read_desktop_model_files(const Value& value) { return kDesktopFilesRecord.read(value); }
Decoded<CustomDesktopModelFile> read_custom_desktop_model_file(const Value& value) {
  return kCustomFileRecord.read(value);
}
Decoded<CustomDesktopModel> read_custom_desktop_model(const Value& value) { return kCustomModelRecord.read(value); }

// ----------------------------------------------------------------- settings

ModelSettings default_model_settings() { return ModelSettings{}; }

Decoded<ModelSettings> read_settings_value(const Value& value, SettingsSource source) {
  switch (source) {
    case SettingsSource::Command:
      return kCommandSettingsRecord.read(value);
    case SettingsSource::Stored:
      return kStoredSettingsRecord.read(value);
    case SettingsSource::Patched:
      // Leaving the switch instead of returning here gives the function a return on every path.
      break;
  }
  return kPatchedSettingsRecord.read(value);
}

Decoded<ModelSettings> read_settings_text(std::string_view text) {
  // The record counts as level 1; a 128th level is refused, as in a command,
  // where the record itself stands at level 2.
  constexpr unsigned kSettingsDepth = 127;
  auto parsed = core::json::parse(text, kSettingsDepth);
  if (!parsed) return decode_failure("settings text: " + parsed.error().detail);
  auto settings = read_settings_value(*parsed, SettingsSource::Stored);
  // Runs whether or not the record was accepted, and only after reading, because the reader still
  // needs these strings. The settings returned hold their own copies.
  core::json::wipe_strings(*parsed);
  return settings;
}

Decoded<ModelSettings> read_model_settings(const Value& value) {
  return read_settings_value(value, SettingsSource::Command);
}

// ------------------------------------------------------------------ writing

Value provider_to_value(const ProviderSettings& provider) { return kProviderRecord.write(provider); }
Value desktop_model_files_to_value(const DesktopModelFiles& files) { return kDesktopFilesRecord.write(files); }
Value custom_desktop_model_file_to_value(const CustomDesktopModelFile& file) {
  return kCustomFileRecord.write(file);
}
Value custom_desktop_model_to_value(const CustomDesktopModel& model) { return kCustomModelRecord.write(model); }
// Every source shares one writer.
Value settings_to_value(const ModelSettings& settings) { return kStoredSettingsRecord.write(settings); }

std::string write_settings_text(const ModelSettings& settings) {
  // Only a non-finite float cannot be written, and the reader never makes one.
  return core::json::write(settings_to_value(settings), core::json::MemberOrder::Declared).value_or("");
}

// ----------------------------------------------------------------- checking

std::string download_address(std::string_view repository, std::string_view revision, std::string_view file) {
  // The parts are joined as they are, without escaping: "org/m", "r1" and "a.gguf" add
  // "org/m/resolve/r1/a.gguf" to the base. `custom_file_is_valid` compares stored addresses with
  // this text, so any change to its form makes custom models already stored fail the check.
  std::string address(kModelRepositoryBase);
  address.append(repository).append("/resolve/").append(revision).append("/").append(file);
  return address;
}

// Works on its own copy, so the caller must store the returned record, not the one passed in. The
// order of the steps matters: later tests rely on what earlier ones removed or accepted.
EngineResult<ModelSettings> check_settings(ModelSettings s) {
  // Retired ids go first, since `is_known_desktop_model` would refuse them below. A record that
  // chose "gemma4-e2b" therefore passes with no desktop model chosen instead of failing.
  for (std::string_view retired : kRetiredDesktopModels) s.desktop_models.erase(std::string(retired));
  if (s.desktop_model && is_one_of(*s.desktop_model, kRetiredDesktopModels)) s.desktop_model.reset();

  // Exactly 32 custom models pass. They are checked before anything that refers to them, so an id
  // found in this collection later is known to be well formed.
  if (s.custom_desktop_models.size() > kMaxCustomModels) return invalid_config("too many custom models");
  for (const auto& [id, model] : s.custom_desktop_models) {
    if (!custom_model_is_valid(id, model)) return invalid_config("custom model " + id);
  }
  if (s.desktop_model && !is_known_desktop_model(*s.desktop_model, s.custom_desktop_models)) {
    return invalid_config("desktop_model");
  }
  if (s.desktop_ai_root && !is_path(*s.desktop_ai_root)) return invalid_config("desktop_ai_root");
  // The 3 is the number of ids in `kBuiltInDesktopModels` and must change with that list. With 2
  // custom models, at most 5 entries can have a known id, so a sixth is refused before the entries
  // are looked at one by one.
  if (s.desktop_models.size() > s.custom_desktop_models.size() + 3) return invalid_config("too many desktop models");
  for (const auto& [id, files] : s.desktop_models) {
    if (!is_known_desktop_model(id, s.custom_desktop_models) || !desktop_files_are_valid(files)) {
      return invalid_config("desktop model " + id);
    }
  }
  // The pairs point into `s`, so nothing is copied. Their order decides which name is reported
  // when several digests are malformed.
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
    // An absent digest passes, but one that is present and empty fails on its length. Either case
    // is accepted here, unlike the digests of desktop model files, which must be lower case.
    if (*digest && !is_hex(**digest, 64)) return invalid_config(std::string(name));
  }
  // This compares exact text, so the right digest in upper-case letters passes the loop above and
  // is still refused here.
  if (s.qwen_sha256 && *s.qwen_sha256 != qwen_model_sha256()) return invalid_config("qwen_sha256 is not the pinned digest");
  // Whisper names are matched with their case: "largeV3Turbo" passes and "largev3turbo" does not.
  if (s.whisper_model && !is_one_of(*s.whisper_model, kWhisperModels)) return invalid_config("whisper_model");
  return s;
}

}  // namespace zelvan::settings
