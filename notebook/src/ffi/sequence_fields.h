// What the template files of sequence_fuzz share: the fields a step's bytes
// fill, what the answers so far returned, the builders several families'
// commands use, and the span of templates each file gives. The runner
// (sequence_fuzz.cpp) assembles the spans into the one table the template
// byte indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace zelvan::sequence_fuzz {

using core::json::Value;

std::string json_text(std::string_view text);
// Texts as JSON literals: odd Unicode, escapes, lengths at limits.
const std::vector<std::string>& odd_texts();

struct Sequence;
struct Template;

// One step's fields, read byte by byte; a missing byte reads as 0.
class Fields {
 public:
  Fields(Sequence& seq, std::span<const std::uint8_t> bytes) : seq_(seq), bytes_(bytes) {}
  std::uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }

  // An id that answers returned under `member` (else under `fallback`, else any).
  std::string id(std::string_view member, std::string_view fallback = {});
  std::string number(std::uint64_t sensible);
  std::string signed_number(std::int64_t sensible);
  std::string text(std::string_view sensible);
  std::string boolean(bool sensible = false) {
    const std::uint8_t b = byte();
    if (b == 0) return sensible ? "true" : "false";
    if (b < 0xF0) return b & 1 ? "true" : "false";
    return b & 1 ? "null" : "0";
  }
  // Base64 PCM: 160 samples by default; sizes and encodings vary with the bytes.
  std::string pcm(std::uint64_t* samples, std::size_t sensible_samples = 160);
  std::string choice(std::span<const std::string_view> names) {
    const std::uint8_t b = byte();
    if (b < 0xF0) return json_text(names[b % names.size()]);
    return odd_texts()[b % odd_texts().size()];
  }
  Sequence& seq() { return seq_; }

 private:
  Sequence& seq_;
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// What the answers so far returned: ids by the member that named them,
// numbers by member, and where each recording's capture stands.
struct Sequence {
  std::map<std::string, std::vector<std::string>> ids;
  std::vector<std::string> all_ids;
  std::map<std::string, std::uint64_t> numbers;
  std::map<std::string, std::vector<std::string>> texts;
  struct Capture {
    std::uint64_t next_sequence = 0;
    std::uint64_t end_ns = 0;
  };
  std::map<std::string, Capture> captures;
  std::uint64_t counter = 0;

  // What the step being built chose, for the bookkeeping after its answer.
  struct Chosen {
    std::string note;
    std::uint64_t sequence = 0, start = 0, length = 0;
  } chosen;

  void harvest(const Value& value, const std::string& member);
  // The bookkeeping after the answer of a step that `t` built: the ids and
  // numbers it returned, and where a recording's capture now stands.
  void took(const Template& t, const Value& answer);
  static void remember(std::vector<std::string>& pool, const std::string& text);
  std::uint64_t number_of(const std::string& member, std::uint64_t otherwise = 0) const {
    auto found = numbers.find(member);
    return found == numbers.end() ? otherwise : found->second;
  }
  // Keyed by the id as the command spelled it.
  Capture& capture_of(const std::string& id_literal) { return captures[id_literal]; }
};

enum class Kind { Call, PriorityOn, PriorityOff, LowSpace, Reopen };
enum class Track { None, Append, Gap, Pause };

struct Template {
  std::string_view name;
  Kind kind;
  std::string (*build)(Fields&);
  Track track = Track::None;
};

// The paired desktop device the peer commands name, approved in the roster
// as pairing leaves it (approve_peer writes it into the open notebook, so that
// every input starts with a paired device whatever its pairing steps do).
inline constexpr std::string_view kPeerAccount = "5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
inline constexpr std::string_view kPeerDevice = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string& peer_endpoint();
extern std::string g_own_endpoint;  // this device's, once the notebook is open
// Approves the peer device in the open notebook's roster and notes this
// device's endpoint; what failed, if it did.
std::optional<std::string> approve_peer();

// The process's private folder, which holds the notebook.
const std::filesystem::path& private_folder();

// {"op": op, "command": {body}}.
std::string family(std::string_view op, const std::string& body);
std::string action(std::string_view name);
// The documents family is tagged "op".
std::string doc(const std::string& body);
std::string resources_json(Fields& f);
// A note's head named by the latest hashes served, live or deleted, at a
// version that is usually one above the last seen.
std::string sync_head_json(Fields& f, const std::string& id);

// The templates of the families, span by span in the order of the table.
// notes, settings and budgets, documents, capture, audio, speakers,
// transcription and desktop jobs, the account session:
std::span<const Template> capture_templates();
// tasks, mind maps, task columns, note operations, document outputs,
// notebook folders:
std::span<const Template> content_templates();
// pairing, peers, direct records:
std::span<const Template> peer_templates();
// generation jobs, the assistant:
std::span<const Template> generation_templates();
// attachments, notebook overview, search, exports, automations:
std::span<const Template> library_templates();
// cloud commands, translations, cloud integrations, legacy recovery, review
// of forked records, sharing:
std::span<const Template> sync_templates();

}  // namespace zelvan::sequence_fuzz
