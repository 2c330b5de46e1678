// Fuzzes the engine with sequences of commands against an open notebook.
//
// Each input opens a fresh notebook in a private folder (on tmpfs where
// there is one), runs its steps through the exports the desktop program
// uses (zelvan_open, zelvan_call, zelvan_capture_priority, zelvan_close),
// then closes the notebook and opens it once more.
//
// An input is a list of steps, each [template][length][length field bytes].
// The template byte picks one entry of kTemplates; the field bytes fill its
// fields in order, and a field whose byte is missing or 0 takes its sensible
// value: the id the latest answer returned for that member, the next audio
// sequence and timeline end of the recording, a plain text, a valid chunk of
// PCM. Other bytes pick ids returned earlier, boundary numbers, odd Unicode,
// bad encodings. So most inputs reach the handlers rather than stopping in
// the command reader (fuzzed on its own by command_fuzz).
//
// A failure, besides a crash or a sanitizer report: an answer that is not
// one JSON object of the envelope, the engine lock poisoned, an answer
// slower than kSlowAnswer, a close or a reopen that fails, or a note that
// "list" names and "get" cannot read.
//
// Every module that lands adds its family's templates to kTemplates (and a
// seed to kSeeds when it brings a new flow), so that this target keeps
// reaching every handler the engine has. An input that failed once is kept
// in sequence_regressions/ beside this file, which scripts/fuzz replays.
//
// ZELVAN_SEQUENCE_SEEDS=DIR writes the seed inputs into DIR and exits;
// ZELVAN_SEQUENCE_TRACE=1 prints every command and answer; and
// ZELVAN_SEQUENCE_STATS=1 prints, at exit, the answers of each operation
// (family commands by action) that succeeded and failed.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_processing/wav_header.h"
#include "domain/ids.h"
#include "ffi/engine.h"
#include "json/parse.h"
#include "json/write.h"
#include "pairing/device_identity.h"
#include "platform/clock.h"
#include "platform/free_space.h"
#include "platform/random.h"
#include "search/index_status.h"
#include "sql/run.h"
#include "text/base64.h"
#include "text/digest.h"
#include "vault/vault.h"
#include "zelvan_notebook.h"

namespace fs = std::filesystem;
using core::json::Value;

namespace {

constexpr auto kSlowAnswer = std::chrono::seconds(5);
constexpr std::size_t kMaxSteps = 48;

[[noreturn]] void fail(const std::string& what, const std::string& detail = {}) {
  std::fprintf(stderr, "sequence_fuzz: %s\n%s\n", what.c_str(), detail.c_str());
  std::fflush(stderr);
  std::abort();
}

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// ---- the process's fixed surroundings ----

// Repeatable random draws and a clock that moves a millisecond per reading:
// an input runs the same way every time.
std::uint64_t g_random_state = 0;
std::int64_t g_clock_ms = 0;
bool g_low_space = false;
// Whether the sequence holds capture priority.
bool g_priority_held = false;

void reset_surroundings() {
  g_random_state = 0x9e3779b97f4a7c15ull;
  g_clock_ms = 1'700'000'000'000;
  g_low_space = false;
}

bool draw_random(std::span<std::uint8_t> out) {
  for (std::uint8_t& byte : out) {
    g_random_state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = g_random_state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    byte = static_cast<std::uint8_t>(z ^ (z >> 31));
  }
  return true;
}

struct Surroundings {
  core::platform::testing::ScopedRandomSource random{draw_random};
  core::platform::testing::ScopedClock clock{[] { return g_clock_ms++; }};
  core::platform::testing::ScopedFreeSpace space{[](const fs::path&) -> std::optional<std::uint64_t> {
    return g_low_space ? std::uint64_t{4096} : std::uint64_t{1} << 40;
  }};
  fs::path folder;  // private to this process
};

Surroundings& surroundings() {
  static Surroundings* s = [] {
    auto* made = new Surroundings;
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "zelvan-sequence-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a private folder under " + base.string());
    made->folder = pattern;
    std::atexit([] { std::error_code ignored; fs::remove_all(surroundings().folder, ignored); });
    return made;
  }();
  return *s;
}

// ---- answers ----

struct Stats {
  std::map<std::string, std::array<std::uint64_t, 2>> by_command;  // [ok, refused]
  ~Stats() {
    if (!env_set("ZELVAN_SEQUENCE_STATS")) return;
    for (const auto& [name, counts] : by_command) {
      std::fprintf(stderr, "%-40s ok %10llu  refused %10llu\n", name.c_str(),
                   static_cast<unsigned long long>(counts[0]), static_cast<unsigned long long>(counts[1]));
    }
  }
};
Stats g_stats;
const bool g_trace = env_set("ZELVAN_SEQUENCE_TRACE");
const bool g_count = env_set("ZELVAN_SEQUENCE_STATS");

// The answer checked against the envelope: {"data":any,"ok":true} or
// {"error":{"code":text,"message":text},"ok":false}, nothing else.
Value checked_answer(char* text, std::string_view what) {
  if (text == nullptr) fail("no answer", std::string(what));
  const std::string answer(text);
  zelvan_free(text);
  if (g_trace) std::fprintf(stderr, "  -> %s\n", answer.c_str());
  auto parsed = core::json::parse(answer);
  if (!parsed || !parsed->is_object()) fail("answer is not one JSON object", std::string(what) + "\n" + answer);
  const Value* ok = parsed->find("ok");
  bool shaped = ok != nullptr && ok->is_bool() && parsed->as_object().size() == 2;
  if (shaped && ok->as_bool()) {
    shaped = parsed->find("data") != nullptr;
  } else if (shaped) {
    const Value* error = parsed->find("error");
    shaped = error != nullptr && error->is_object() && error->as_object().size() == 2 && error->find("code") &&
             error->find("code")->is_string() && !error->find("code")->as_string().empty() &&
             error->find("message") && error->find("message")->is_string();
  }
  if (!shaped) fail("answer is not of the envelope", std::string(what) + "\n" + answer);
  if (zelvan::ffi::Engine::instance().poisoned()) fail("engine lock poisoned", std::string(what) + "\n" + answer);
  return std::move(*parsed);
}

bool answer_ok(const Value& answer) { return answer.find("ok")->as_bool(); }

template <class Call>
Value timed(Call&& call, std::string_view what) {
  const auto start = std::chrono::steady_clock::now();
  char* text = call();
  if (std::chrono::steady_clock::now() - start > kSlowAnswer) fail("answer slower than the limit", std::string(what));
  return checked_answer(text, what);
}

// The counting name of a command: its op, and a family's action.
std::string command_name(const std::string& command) {
  auto parsed = core::json::parse(command);
  if (!parsed || !parsed->is_object()) return "?";
  const Value* op = parsed->find("op");
  std::string name = op != nullptr && op->is_string() ? op->as_string() : "?";
  if (const Value* inner = parsed->find("command"); inner != nullptr && inner->is_object()) {
    const Value* action = inner->find("action");
    if (action == nullptr) action = inner->find("op");
    if (action != nullptr) name += "." + (action->is_string() ? action->as_string() : *core::json::write(*action));
  }
  return name;
}

// ---- the notebook ----

constexpr std::string_view kKey = "ZmV6ZmV6ZmV6ZmV6ZmV6ZmV6ZmV6ZmV6ZmV6ZmV6ZmU=";  // 32 bytes

std::string open_request(const fs::path& root) {
  // A small configuration: parts of at most 64 KiB, a low free-space floor.
  Value request = Value::object();
  request.set("root", root.string());
  request.set("key_base64", std::string(kKey));
  Value config = Value::object();
  config.set("max_chunk_bytes", std::uint64_t{65536});
  config.set("max_object_bytes", std::uint64_t{1} << 20);
  config.set("minimum_free_storage_bytes", std::uint64_t{65536});
  config.set("compression_level", std::int64_t{1});
  config.set("note_chunk_bytes", std::uint64_t{2000});
  request.set("config", std::move(config));
  return *core::json::write(request);
}

// The paired desktop device the peer commands name, approved in the roster
// as pairing leaves it (the pairing commands are not part of this build).
constexpr std::string_view kPeerAccount = "5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
constexpr std::string_view kPeerDevice = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

const std::string& peer_endpoint() {
  static const std::string endpoint = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    return zelvan::pairing::DeviceIdentity::from_secret(seed).endpoint_id();
  }();
  return endpoint;
}

std::string g_own_endpoint;  // this device's, once the notebook is open

// Another device of the session's account, decided about in the roster.
constexpr std::string_view kRosterDevice = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";

void approve_peer() {
  using namespace zelvan;
  auto done = ffi::Engine::instance().with_slot([](std::unique_ptr<NotebookStore>& slot) -> JsonResult {
    ZV_TRY_ASSIGN(const pairing::DeviceIdentity own, pairing::load_device_identity(*slot));
    g_own_endpoint = own.endpoint_id();
    const std::string record = R"({"account_id":")" + std::string(kPeerAccount) + R"(","device_id":")" +
                               std::string(kPeerDevice) + R"(","endpoint_id":")" + peer_endpoint() +
                               R"(","name":"Desk","approved":true,"owner_endpoint_id":")" + own.endpoint_id() +
                               R"("})";
    ZV_TRY_ASSIGN(const auto sealed,
                  vault::seal_payload(*slot->vault, "device-peer:" + peer_endpoint(),
                                      {reinterpret_cast<const std::uint8_t*>(record.data()), record.size()}));
    ZV_TRY(sql::execute(slot->db, sql::Sql("INSERT INTO device_peers VALUES(?1,?2)"), {peer_endpoint(), sealed}));
    return Value();
  });
  if (!done) fail("cannot approve the peer", done.error().detail);
}

// ---- building commands ----

std::string json_text(std::string_view text) { return *core::json::write(Value(std::string(text))); }

// Texts as JSON literals: odd Unicode, escapes, lengths at limits.
const std::vector<std::string>& odd_texts() {
  static const std::vector<std::string> texts = {
      R"("")",
      R"(" ")",
      R"("é")",
      R"("e\u0301")",                    // combining accent
      R"("\u0000")",                     // NUL inside a text
      R"("a\u0000b")",
      R"("\ud83d\ude00")",               // a pair of surrogates
      R"("\ud800")",                     // a lone surrogate
      R"("\u202etxt.exe")",              // right-to-left override
      R"("\ufeff")",                     // byte order mark
      "\"\xf0\x9f\x8e\x99\xef\xb8\x8f\"",  // emoji with a variation selector
      "\"\xe2\x80\x8b\"",                  // zero-width space
      R"("../../x")",
      R"("/")",
      R"("%s%n")",
      R"("null")",
      R"("\n\t\r")",
      R"("00000000-0000-0000-0000-000000000000")",
      R"("ffffffff-ffff-ffff-ffff-ffffffffffff")",
      json_text(std::string(1024, 'a')),
      json_text(std::string(1025, 'a')),
      json_text(std::string(4000, 'x')),
      R"(null)",
      R"(1)",
      R"([])",
      R"({})",
  };
  return texts;
}

// Unsigned integers at their boundaries, then texts that are not one.
const std::vector<std::string>& odd_numbers() {
  static const std::vector<std::string> numbers = {
      "0", "1", "2", "3", "7", "255", "256", "1000", "15999", "16000", "16001", "32767", "32768", "65535",
      "65536", "2147483647", "2147483648", "4294967295", "4294967296", "9007199254740992", "9007199254740993",
      "9223372036854775807", "9223372036854775808", "18446744073709551615", "18446744073709551616", "-1",
      "-9223372036854775808", "1.5", "1e3", "-0", "0.0", "null", "\"1\"",
  };
  return numbers;
}

struct Sequence;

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

  void harvest(const Value& value, const std::string& member) {
    if (value.is_object()) {
      for (const auto& m : value.as_object()) {
        // Ids may be names too, as of the speakers of a revision.
        if (core::domain::parse_uuid(m.name)) remember(ids[member], m.name);
        harvest(m.value, m.name);
      }
    } else if (value.is_array()) {
      for (const Value& item : value.as_array()) harvest(item, member);
    } else if (value.is_string()) {
      const std::string& text = value.as_string();
      if (core::domain::parse_uuid(text)) {
        remember(ids[member], text);
        remember(all_ids, text);
      } else if (core::text::is_lower_hex_digest(text)) {  // revision ids of the direct log
        remember(ids[member], text);
      } else if (member == "path" || member == "probe" || member == "data" || member == "hash" ||
                 member == "note_hash" || member == "token") {
        remember(texts[member], text);
      }
    } else if (value.is_number()) {
      if (auto n = value.to_u64()) numbers[member] = *n;
    }
    // A task query's cursor, passed back as it came.
    if (member == "next" && value.is_object()) {
      if (auto text = core::json::write(value)) remember(texts[member], *text);
    }
  }
  static void remember(std::vector<std::string>& pool, const std::string& text) {
    for (const std::string& known : pool) {
      if (known == text) return;
    }
    if (pool.size() == 16) pool.erase(pool.begin());
    pool.push_back(text);
  }
  std::uint64_t number_of(const std::string& member, std::uint64_t otherwise = 0) const {
    auto found = numbers.find(member);
    return found == numbers.end() ? otherwise : found->second;
  }
  // Keyed by the id as the command spelled it.
  Capture& capture_of(const std::string& id_literal) { return captures[id_literal]; }
};

std::string Fields::id(std::string_view member, std::string_view fallback) {
  const std::uint8_t b = byte();
  const auto pool_of = [&]() -> const std::vector<std::string>& {
    for (std::string_view name : {member, fallback}) {
      auto found = seq_.ids.find(std::string(name));
      if (found != seq_.ids.end() && !found->second.empty()) return found->second;
    }
    return seq_.all_ids;
  };
  if (b < 0x80) {
    const auto& pool = pool_of();
    if (!pool.empty()) return json_text(pool[pool.size() - 1 - b % pool.size()]);
  } else if (b < 0xC0 && !seq_.all_ids.empty()) {
    return json_text(seq_.all_ids[b % seq_.all_ids.size()]);
  }
  const auto& pool = pool_of();
  const std::string known = pool.empty() ? "7d444840-9dc0-41d1-b245-5ffdce74fad2" : pool.back();
  switch (b % 8) {
    case 0: {  // an id no answer returned
      char text[37];
      std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", b, static_cast<unsigned>(seq_.counter));
      return json_text(text);
    }
    case 1: {  // the known id in capitals
      std::string upper = known;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return json_text(upper);
    }
    case 2:
      return json_text("{" + known + "}");
    case 3:
      return json_text("urn:uuid:" + known);
    case 4: {  // without its dashes
      std::string bare;
      for (char c : known) {
        if (c != '-') bare += c;
      }
      return json_text(bare);
    }
    case 5:
      return json_text(known.substr(0, 35));
    default:
      return odd_texts()[b % odd_texts().size()];
  }
}

std::string Fields::number(std::uint64_t sensible) {
  const std::uint8_t b = byte();
  if (b == 0) return std::to_string(sensible);
  if (b < 0x40) return std::to_string(sensible + b);  // a little ahead
  if (b < 0x50) return std::to_string(sensible > b - 0x40 ? sensible - (b - 0x40) : 0);  // a little behind
  return odd_numbers()[b % odd_numbers().size()];
}

std::string Fields::signed_number(std::int64_t sensible) {
  const std::uint8_t b = byte();
  if (b == 0) return std::to_string(sensible);
  if (b < 0x80) return std::to_string(sensible + (b - 0x40) * 1000);
  static const std::vector<std::string> extra = {"-1", "0", "-9223372036854775808", "9223372036854775807",
                                                 "9223372036854775808", "253402300800000", "-62135596800001"};
  if (b < 0xA0) return extra[b % extra.size()];
  return odd_numbers()[b % odd_numbers().size()];
}

std::string Fields::text(std::string_view sensible) {
  const std::uint8_t b = byte();
  if (b == 0) return json_text(sensible);
  if (b < 0x40) {  // the next few field bytes as the text's characters
    std::string out;
    for (std::uint8_t n = b % 12; n > 0; --n) {
      const std::uint8_t c = byte();
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {  // the code point c, two bytes in UTF-8
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return json_text(out);
  }
  return odd_texts()[b % odd_texts().size()];
}

std::string Fields::pcm(std::uint64_t* samples, std::size_t sensible_samples) {
  const std::uint8_t size = byte();
  const std::uint8_t shape = byte();
  std::size_t count = sensible_samples == 0 ? 1 : sensible_samples;
  if (size != 0) count = size < 0xF0 ? static_cast<std::size_t>(size) * 16 : std::size_t{32768} + (size & 3);
  std::vector<std::uint8_t> bytes(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    const auto sample = static_cast<std::int16_t>(shape & 0x80 ? (i * 7919 * (shape + 1)) : (i % 64) * 512 - 16384);
    bytes[2 * i] = static_cast<std::uint8_t>(sample & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xFF);
  }
  if (samples != nullptr) *samples = count;
  switch (shape & 0x0F) {
    case 0x0F:  // an odd number of bytes
      bytes.pop_back();
      if (samples != nullptr) *samples = 0;
      break;
    case 0x0E:
      if (samples != nullptr) *samples = 0;
      return R"("AAA=A")";
    case 0x0D:
      if (samples != nullptr) *samples = 0;
      return R"("")";
    default:
      break;
  }
  return json_text(core::text::encode_base64(bytes));
}

// ---- the templates ----

std::string peer_json(Fields& f) {
  const std::uint8_t b = f.byte();
  if (b == 0) {
    return R"({"account_id":")" + std::string(kPeerAccount) + R"(","device_id":")" + std::string(kPeerDevice) +
           R"(","endpoint_id":")" + peer_endpoint() + R"("})";
  }
  if (b < 0x80) return R"(["a","d",")" + peer_endpoint() + R"("])";
  return R"({"account_id":)" + f.text("a") + R"(,"device_id":)" + f.id("device_id") + R"(,"endpoint_id":)" +
         f.text(std::string(64, 'a')) + "}";
}

// A note's head named by the latest hashes served, live or deleted, at a
// version that is usually one above the last seen.
std::string sync_head_json(Fields& f, const std::string& id) {
  const std::string version = f.number(f.seq().number_of("version") + 1);
  const auto& hashes = f.seq().texts["note_hash"];
  const std::string note_hash = f.byte() & 1 ? "null" : f.text(hashes.empty() ? std::string(64, 'a') : hashes.back());
  const auto& audio = f.seq().texts["hash"];
  const std::string audio_list = audio.empty() || f.byte() & 1 ? "[]" : "[" + json_text(audio.back()) + "]";
  return R"({"id":)" + id + R"(,"version":)" + version + R"(,"note_hash":)" + note_hash + R"(,"audio":)" +
         audio_list + R"(,"deleted":)" + f.boolean() + "}";
}
// {"op": op, "head": ...}.
std::string sync_head_command(std::string_view op, Fields& f) {
  return R"({"op":")" + std::string(op) + R"(","head":)" + sync_head_json(f, f.id("id")) + "}";
}

// A 1 x 1 PNG: the attachment the import templates send.
constexpr std::string_view kTinyPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
std::string tiny_png_base64() { return std::string(kTinyPng); }
std::string tiny_png_sha256() {
  const auto bytes = core::text::decode_base64(kTinyPng);
  return core::text::sha256_hex(std::span<const std::uint8_t>(*bytes));
}

std::string resources_json(Fields& f) {
  static constexpr std::string_view thermal[] = {"unknown", "nominal", "moderate", "elevated", "critical"};
  return "[" + f.number(8ull << 30) + "," + f.number(4ull << 30) + "," + f.number(1ull << 30) + "," + f.boolean() +
         "," + f.choice(thermal) + "," + f.number(8) + "]";
}

// A search filter with a few of its narrowing keys.
std::string search_filter_json(Fields& f) {
  static constexpr std::string_view scopes[] = {"library", "archived", "trash", "all"};
  static constexpr std::string_view kinds[] = {"title", "text", "transcript", "summary", "personal",
                                               "task",  "file", "mind_map",   "speaker"};
  return R"({"group_documents":)" + f.boolean() + R"(,"scope":)" + f.choice(scopes) + R"(,"kinds":[)" +
         f.choice(kinds) + R"(],"tags":[)" + f.text("plan") + R"(],"created_from_ms":)" + f.signed_number(0) + "}";
}

// The first axis, its first value varied: a unit embedding vector at its
// sensible value.
std::string embedding_json(Fields& f) {
  std::string vector = "[" + f.number(1);
  for (int i = 1; i < 384; ++i) vector += ",0";
  return vector + "]";
}

std::string segments_json(Fields& f, std::uint64_t total_ms) {
  const std::uint8_t count = f.byte() % 5;
  std::string out = "[";
  std::uint64_t at = 0;
  for (std::uint8_t i = 0; i < (count == 0 ? 2 : count); ++i) {
    if (i > 0) out += ",";
    const std::uint64_t length = total_ms / 2 + 1;
    out += "[" + f.number(at) + "," + f.number(at + length) + "," + f.text(i == 0 ? "hello" : "there") + "]";
    at += length / 2;
  }
  return out + "]";
}

// A small WAV file in the engine format, the same for the same seed.
std::vector<std::uint8_t> wav_file(std::uint8_t seed) {
  const std::uint32_t samples = 800 + seed * 8u;
  const auto header = zelvan::wav::wav_header(samples * 2, 16000, 1);
  std::vector<std::uint8_t> file(header.begin(), header.end());
  for (std::uint32_t i = 0; i < samples * 2; ++i) file.push_back(static_cast<std::uint8_t>(i * 31 + seed));
  return file;
}

std::string job_request_json(Fields& f) {
  static constexpr std::string_view kinds[] = {"capabilities", "submit", "submit_audio", "submit_attachment",
                                               "attachment_part", "audio_part", "read", "cancel", "release"};
  // The requesting device names its jobs: a new one by default, submit_audio first.
  const std::uint8_t kind = static_cast<std::uint8_t>((f.byte() + 2) % std::size(kinds));
  const std::uint8_t fresh = f.byte();
  const std::string job = fresh == 0 && (kind == 1 || kind == 2 || kind == 3)
                              ? json_text("5eed0000-0000-4000-8000-" + std::string(12 - std::to_string(f.seq().counter).size(), '0') +
                                          std::to_string(f.seq().counter))
                              : f.id("job_id");
  const std::string index = f.number(0);
  const std::string head = R"({"action":")" + std::string(kinds[kind]) + "\"";
  switch (kind) {
    case 0:
      return head + "}";
    case 1:
      return head + R"(,"input":{"job_id":)" + job + R"(,"index":)" + index + R"(,"model_id":)" + f.text("gemma") +
             R"(,"system_prompt":)" + f.text("Summarise.") + R"(,"segments":[)" + f.text("hello") +
             R"(],"context_tokens":)" + f.number(4096) + R"(,"max_output_tokens":)" + f.number(512) + "}}";
    case 2:
    case 3: {
      const auto file = wav_file(f.byte());
      const std::string sha = f.byte() == 0 ? json_text(core::text::sha256_hex(file)) : f.text("00");
      std::string input = R"({"job_id":)" + job + R"(,"index":)" + index + R"(,"model_id":)" +
                          f.text(kind == 2 ? "whisper" : "vision") + R"(,"bytes":)" + f.number(file.size()) +
                          R"(,"sha256":)" + sha;
      input += kind == 2 ? R"(,"language":"en","use_vad":)" + f.boolean() + "}"
                         : R"(,"pdf":)" + f.boolean() + R"(,"language":"en"})";
      return head + R"(,"input":)" + input + "}";
    }
    case 4:
    case 5: {
      const auto file = wav_file(f.byte());
      const std::uint64_t offset = std::min<std::uint64_t>(f.byte() * 512ull, file.size());
      const std::uint64_t length = std::min<std::uint64_t>(file.size() - offset, 32768);
      const std::string data = core::text::encode_base64(std::span(file).subspan(offset, length));
      return head + R"(,"job_id":)" + job + R"(,"index":)" + index + R"(,"offset":)" + f.number(offset) +
             R"(,"data_base64":)" + (f.byte() == 0 ? json_text(data) : f.text("")) + "}";
    }
    case 6:
      return head + R"(,"job_id":)" + job + R"(,"index":)" + index + R"(,"offset":)" + f.number(f.seq().number_of("next")) +
             R"(,"attempt":)" + (f.byte() < 0x80 ? std::string("null") : f.id("attempt")) + "}";
    default:
      return head + R"(,"job_id":)" + job + R"(,"index":)" + index + "}";
  }
}

enum class Kind { Call, PriorityOn, PriorityOff, LowSpace, Reopen };
enum class Track { None, Append, Gap, Pause };

struct Template {
  std::string_view name;
  Kind kind;
  std::string (*build)(Fields&);
  Track track = Track::None;
};

std::string family(std::string_view op, const std::string& body) {
  return R"({"op":")" + std::string(op) + R"(","command":{)" + body + "}}";
}
std::string action(std::string_view name) { return R"("action":")" + std::string(name) + "\""; }
// A token a grant answered (the latest, or another), or a text that is none.
std::string assistant_token(Fields& f) {
  const auto& tokens = f.seq().texts["token"];
  const std::uint8_t b = f.byte();
  if (tokens.empty() || b >= 0xC0) return f.text("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  return json_text(tokens[tokens.size() - 1 - b % tokens.size()]);
}
// ',"tool":name,"arguments":...' for one of the seven tools.
std::string assistant_tool(Fields& f) {
  static constexpr std::string_view kTools[] = {"search_notes", "read_note",   "read_transcript", "list_tasks",
                                                "create_note",  "create_task", "update_task"};
  const std::uint8_t which = f.byte();
  std::string arguments;
  switch (which % std::size(kTools)) {
    case 0: arguments = R"({"query":)" + f.text("plan") + "}"; break;
    case 1: arguments = R"({"document_id":)" + f.id("document_id", "id") + R"(,"limit":)" + f.number(20) + "}"; break;
    case 2: arguments = R"({"document_id":)" + f.id("document_id", "id") + "}"; break;
    case 3: arguments = R"({"limit":)" + f.number(20) + "}"; break;
    case 4: arguments = R"({"title":)" + f.text("Ideas") + R"(,"text":)" + f.text("First") + "}"; break;
    case 5:
      arguments = R"({"document_id":)" + f.id("document_id", "id") + R"(,"title":)" + f.text("Call Ana") + "}";
      break;
    default:
      arguments = R"({"id":)" + f.id("id") + R"(,"patch":{"owner":{"before":null,"value":)" + f.text("Ana") + "}}}";
  }
  const std::string tool = which >= 0xF0 ? f.text("read_note") : json_text(kTools[which % std::size(kTools)]);
  return R"(,"tool":)" + tool + R"(,"arguments":)" + (f.byte() == 0xFF ? std::string("null") : arguments);
}
// A request of the approved desk device over the peer transport.
std::string direct_command(const std::string& body) {
  return R"({"op":"direct","peer":{"account_id":")" + std::string(kPeerAccount) + R"(","device_id":")" +
         std::string(kPeerDevice) + R"(","endpoint_id":")" + peer_endpoint() + R"("},"command":{)" + body + "}}";
}
// A cloud command of the desk device for the integration its links use.
std::string cloud_object_command(Fields& f, std::string_view action, const std::string& members = "") {
  return direct_command(R"("action":"cloud","command":{"action":")" + std::string(action) +
                        R"(","integration_id":)" + f.id("integration_id") + (members.empty() ? "" : ",") + members +
                        "}");
}
// A cloud_integrations command of this device's signed-in scope.
std::string integrations_command(Fields& f, std::string_view name, const std::string& members = "") {
  return family("cloud_integrations", action(name) + R"(,"scope":{"account_id":)" +
                                          f.text(std::string(kPeerAccount)) + R"(,"device_id":)" +
                                          f.text(std::string(kPeerDevice)) + R"(,"endpoint_id":)" +
                                          f.text(g_own_endpoint) + "}" + members);
}
constexpr std::string_view kCloudKitIntegration = "3c8c7b6a-5f4e-4d3c-8b2a-190817161514";
// An iCloud credential of the CloudKit integration at `version`.
std::string cloudkit_credential(Fields& f, const std::string& version) {
  return R"({"grant_id":"0b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b","provider":"icloud","registration_id":"r",)"
         R"("credential_version":)" + version + R"(,"refresh_token":"","cloudkit":{"container":)" +
         f.text("iCloud.app.quadrel") + R"(,"environment":"production","api_token":"api-token","web_auth_token":)" +
         f.text("web-token") + "}}";
}
// The members naming a reservation: generation, integration, request, grant, version.
std::string reservation_members(Fields& f) {
  return R"(,"generation":)" + f.number(f.seq().number_of("generation", 1)) + R"(,"integration_id":)" +
         f.id("id", "integration_id") + R"(,"request_id":)" + f.id("request_id") +
         R"(,"grant_id":"0b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b","credential_version":)" +
         f.number(f.seq().number_of("credential_version", 1));
}
// A page of a generation listing: the first page, or the one before a row id.
std::string generation_page(Fields& f) {
  const std::uint8_t b = f.byte();
  if (b < 0x80) return "";
  if (b < 0xC0) return R"(,"before":null)";
  return R"(,"before":)" + f.signed_number(21);
}

// A decision about the roster device; `approved` is the already drawn flag.
std::string roster_decision(Fields& f, const std::string& approved) {
  return R"({"account_id":)" + f.text(std::string(kPeerAccount)) + R"(,"device_id":)" +
         f.text(std::string(kRosterDevice)) + R"(,"endpoint_id":)" + f.text(peer_endpoint()) + R"(,"name":)" +
         f.text("Desk") + R"(,"approved":)" + approved + "}";
}
// The documents family is tagged "op".
std::string doc(const std::string& body) { return family("documents", body); }

const Template kTemplates[] = {
    // notes
    {"create", Kind::Call, [](Fields& f) {
       const std::uint8_t with_document = f.byte();
       return R"({"op":"create","title":)" + f.text("Standup") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000) +
              (with_document >= 0x80 ? R"(,"document_id":)" + f.id("document_id") : std::string()) + "}";
     }},
    {"list", Kind::Call, [](Fields& f) { return R"({"op":"list","query":)" + f.text("") + "}"; }},
    {"get", Kind::Call, [](Fields& f) { return R"({"op":"get","id":)" + f.id("recording_id") + "}"; }},
    {"append", Kind::Call, [](Fields& f) {
       const std::string id = f.id("recording_id");
       auto& capture = f.seq().capture_of(id);
       std::uint64_t samples = 0;
       const std::string sequence = f.number(capture.next_sequence);
       const std::string start = f.number(capture.end_ns);
       const std::string pcm = f.pcm(&samples);
       f.seq().chosen = {id, core::json::parse(sequence) ? capture.next_sequence : 0, 0, samples * 62500};
       if (auto s = core::json::parse(sequence); s && s->to_u64()) f.seq().chosen.sequence = *s->to_u64();
       if (auto s = core::json::parse(start); s && s->to_u64()) f.seq().chosen.start = *s->to_u64();
       return R"({"op":"append","id":)" + id + R"(,"sequence":)" + sequence + R"(,"start_ns":)" + start +
              R"(,"pcm_base64":)" + pcm + "}";
     }, Track::Append},
    {"gap", Kind::Call, [](Fields& f) {
       const std::string id = f.id("recording_id");
       auto& capture = f.seq().capture_of(id);
       const std::string start = f.number(capture.end_ns);
       const std::string duration = f.number(20'000'000);
       f.seq().chosen = {id, 0, 0, 0};
       if (auto s = core::json::parse(start); s && s->to_u64()) f.seq().chosen.start = *s->to_u64();
       if (auto s = core::json::parse(duration); s && s->to_u64()) f.seq().chosen.length = *s->to_u64();
       return R"({"op":"gap","id":)" + id + R"(,"start_ns":)" + start + R"(,"duration_ns":)" + duration + "}";
     }, Track::Gap},
    {"finish", Kind::Call, [](Fields& f) { return R"({"op":"finish","id":)" + f.id("recording_id") + "}"; }},
    {"fail", Kind::Call, [](Fields& f) {
       static constexpr std::string_view codes[] = {"capture_interrupted", "storage_failure", "queue_overflow",
                                                    "model_unavailable", "transcription_failed", "generation_failed",
                                                    "cancelled"};
       return R"({"op":"fail","id":)" + f.id("recording_id") + R"(,"code":)" + f.choice(codes) + "}";
     }},
    {"set_processing", Kind::Call, [](Fields& f) {
       static constexpr std::string_view states[] = {"idle", "transcribing", "generating", "failed"};
       return R"({"op":"set_processing","id":)" + f.id("recording_id") + R"(,"state":)" + f.choice(states) + "}";
     }},
    {"delete", Kind::Call, [](Fields& f) { return R"({"op":"delete","id":)" + f.id("recording_id") + "}"; }},
    {"render_wav", Kind::Call, [](Fields& f) { return R"({"op":"render_wav","id":)" + f.id("recording_id") + "}"; }},
    {"import_wav", Kind::Call, [](Fields& f) {
       const std::uint8_t b = f.byte();
       const auto& paths = f.seq().texts["path"];
       std::string path = !paths.empty() && b < 0x80 ? json_text(paths[paths.size() - 1 - b % paths.size()])
                                                      : json_text((surroundings().folder / "notebook" / "none.wav").string());
       if (b >= 0xF0) path = f.text("");
       return R"({"op":"import_wav","path":)" + path + R"(,"title":)" + f.text("Imported") + R"(,"now_ms":)" +
              f.signed_number(1'700'000'000'000) + "}";
     }},
    {"snapshot", Kind::Call, [](Fields&) { return std::string(R"({"op":"snapshot"})"); }},
    {"cleanup_scratch", Kind::Call, [](Fields&) { return std::string(R"({"op":"cleanup_scratch"})"); }},
    // settings and budgets
    {"settings", Kind::Call, [](Fields&) { return std::string(R"({"op":"settings"})"); }},
    {"patch_settings", Kind::Call, [](Fields& f) {
       static constexpr std::string_view names[] = {"use_vad", "notes_model", "search_match_meaning", "whisper_model",
                                                    "notes_processing", "gemma_path", "gemma_sha256", "desktop_model",
                                                    "provider", "vad_path"};
       static const std::string values[] = {"true", "false", R"("gemma")", R"("qwen")", R"("provider")", R"("local")",
                                            "null", R"("/nonexistent/model.gguf")", "1", "{}"};
       const std::uint8_t name = f.byte(), value = f.byte();
       return R"({"op":"patch_settings","patch":{)" + json_text(names[name % std::size(names)]) + ":" +
              (value < 0xC0 ? values[value % std::size(values)] : f.text("")) + "}}";
     }},
    {"set_settings", Kind::Call, [](Fields& f) {
       return R"({"op":"set_settings","settings":{"use_vad":)" + f.boolean(true) + R"(,"notes_model":)" +
              f.text("gemma") + "}}";
     }},
    {"validate_model", Kind::Call, [](Fields& f) {
       static constexpr std::string_view kinds[] = {"gemma", "qwen", "gguf"};
       return R"({"op":"validate_model","kind":)" + f.choice(kinds) + R"(,"sha256":)" + f.text(std::string(64, 'a')) + "}";
     }},
    {"inference_budget", Kind::Call, [](Fields& f) {
       static constexpr std::string_view kinds[] = {"whisper", "gemma", "qwen", "search_embedding", "gguf"};
       return R"({"op":"inference_budget","resources":)" + resources_json(f) + R"(,"model_bytes":)" +
              f.number(1ull << 28) + R"(,"kind":)" + f.choice(kinds) + R"(,"audio_samples":)" + f.number(16000) +
              R"(,"running":)" + f.boolean() + "}";
     }},
    {"separation_budget", Kind::Call, [](Fields& f) {
       return R"({"op":"separation_budget","resources":)" + resources_json(f) + R"(,"model_bytes":)" +
              f.number(1ull << 26) + R"(,"audio_samples":)" + f.number(160000) + "}";
     }},
    {"rudozazirer_budget", Kind::Call, [](Fields& f) {
       return R"({"op":"rudozazirer_budget","streaming":)" + f.boolean() + R"(,"resources":)" + resources_json(f) +
              R"(,"model_bytes":)" + f.number(1ull << 26) + R"(,"audio_samples":)" + f.number(160000) + "}";
     }},
    {"sync_probe", Kind::Call, [](Fields&) { return std::string(R"({"op":"sync_probe"})"); }},
    {"sync_verify", Kind::Call, [](Fields& f) {
       const auto& probes = f.seq().texts["probe"];
       return R"({"op":"sync_verify","probe":)" + f.text(probes.empty() ? "probe" : probes.back()) + "}";
     }},
    // documents
    {"documents.list", Kind::Call, [](Fields& f) {
       static constexpr std::string_view scopes[] = {"library", "archived", "trash", "all"};
       static constexpr std::string_view sorts[] = {"updated", "created", "title"};
       const std::uint8_t shape = f.byte();
       if (shape < 0x80) return doc(R"("op":"list","query":)" + f.text(""));
       return doc(R"("op":"list","query":)" + f.text("") + R"(,"filter":{"scope":)" + f.choice(scopes) +
                  R"(,"unfiled":)" + f.boolean() + R"(,"tags":[)" + f.text("work") + R"(],"sort":)" + f.choice(sorts) +
                  R"(,"created_from_ms":)" + f.signed_number(0) + "}");
     }},
    {"documents.get", Kind::Call, [](Fields& f) { return doc(R"("op":"get","id":)" + f.id("document_id", "id")); }},
    {"documents.for_recording", Kind::Call, [](Fields& f) {
       return doc(R"("op":"for_recording","recording_id":)" + f.id("recording_id"));
     }},
    {"documents.create", Kind::Call, [](Fields& f) {
       return doc(R"("op":"create","title":)" + f.text("Plan") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"documents.rename", Kind::Call, [](Fields& f) {
       return doc(R"("op":"rename","id":)" + f.id("document_id", "id") + R"(,"expected_title":)" + f.text("Plan") +
                  R"(,"title":)" + f.text("Plan B") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"documents.organize", Kind::Call, [](Fields& f) {
       static constexpr std::string_view flags[] = {"pinned", "archived", "trashed"};
       return doc(R"("op":"organize","id":)" + f.id("document_id", "id") + R"(,"patch":{)" + f.choice(flags) +
                  R"(:{"before":)" + f.boolean() + R"(,"value":)" + f.boolean(true) + R"(},"add_tags":[)" +
                  f.text("work") + R"(]},"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"documents.move_block", Kind::Call, [](Fields& f) {
       const std::uint8_t before = f.byte();
       return doc(R"("op":"move_block","block_id":)" + f.id("id") +
                  (before < 0x80 ? R"(,"before_id":)" + f.id("id") : std::string()) + R"(,"now_ms":)" +
                  f.signed_number(1'700'000'000'000));
     }},
    {"documents.remove_block", Kind::Call, [](Fields& f) {
       return doc(R"("op":"remove_block","block_id":)" + f.id("id") + R"(,"expected_version":)" +
                  f.number(f.seq().number_of("version", 1)) + R"(,"removed":)" + f.boolean(true) + R"(,"now_ms":)" +
                  f.signed_number(1'700'000'000'000));
     }},
    {"documents.removed_blocks", Kind::Call, [](Fields& f) {
       return doc(R"("op":"removed_blocks","id":)" + f.id("document_id", "id"));
     }},
    {"documents.add_text", Kind::Call, [](Fields& f) {
       return doc(R"("op":"add_text","id":)" + f.id("document_id", "id") + R"(,"text":)" + f.text("Notes") +
                  R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"documents.update_text", Kind::Call, [](Fields& f) {
       return doc(R"("op":"update_text","block_id":)" + f.id("id") + R"(,"expected_version":)" +
                  f.number(f.seq().number_of("version", 1)) + R"(,"text":)" + f.text("More notes") + R"(,"now_ms":)" +
                  f.signed_number(1'700'000'000'000));
     }},
    {"documents.edit_text", Kind::Call, [](Fields& f) {
       return doc(R"("op":"edit_text","block_id":)" + f.id("id") + R"(,"before":)" + f.text("Notes") +
                  R"(,"value":)" + f.text("Edited") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"documents.get_attachment", Kind::Call, [](Fields& f) {
       return doc(R"("op":"get_attachment","asset_id":)" + f.id("asset_id", "id"));
     }},
    {"documents.read_attachment_chunk", Kind::Call, [](Fields& f) {
       return doc(R"("op":"read_attachment_chunk","asset_id":)" + f.id("asset_id", "id") + R"(,"sequence":)" +
                  f.number(0));
     }},
    {"sync_inventory", Kind::Call, [](Fields&) { return std::string(R"({"op":"sync_inventory"})"); }},
    {"sync_object", Kind::Call, [](Fields& f) {
       const std::string id = f.id("id");
       return R"({"op":"sync_object","id":)" + id + (f.byte() & 1 ? R"(,"sequence":)" + f.number(0) : "") + "}";
     }},
    {"sync_stage", Kind::Call, [](Fields& f) {
       // The hash and data of the latest object served, so most stages hold.
       const auto& hashes = f.seq().texts["hash"];
       const auto& data = f.seq().texts["data"];
       return R"({"op":"sync_stage","hash":)" + f.text(hashes.empty() ? std::string(64, '0') : hashes.back()) +
              R"(,"data":)" + f.text(data.empty() ? "AAAA" : data.back()) + "}";
     }},
    {"sync_apply", Kind::Call, [](Fields& f) { return sync_head_command("sync_apply", f); }},
    {"sync_ack", Kind::Call, [](Fields& f) { return sync_head_command("sync_ack", f); }},
    // capture_sources
    {"capture_sources.create", Kind::Call, [](Fields& f) {
       static const std::string sources[] = {R"(["microphone","system_audio"])", R"(["microphone"])",
                                             R"(["system_audio"])", "[]", R"(["microphone","microphone"])",
                                             R"(["system_audio","microphone","microphone"])", R"(["speaker"])"};
       const std::uint8_t b = f.byte(), with_document = f.byte();
       return family("capture_sources", action("create") + R"(,"title":)" + f.text("Meeting") + R"(,"now_ms":)" +
                                            f.signed_number(1'700'000'000'000) + R"(,"sources":)" +
                                            sources[b % std::size(sources)] +
                                            (with_document >= 0x80 ? R"(,"document_id":)" + f.id("document_id") : ""));
     }},
    // capture_control
    {"capture_control.pause", Kind::Call, [](Fields& f) {
       return family("capture_control", action("pause") + R"(,"id":)" + f.id("recording_id"));
     }},
    {"capture_control.pause_progress", Kind::Call, [](Fields& f) {
       return family("capture_control", action("pause_progress") + R"(,"id":)" + f.id("recording_id") + R"(,"pause_id":)" +
                                            f.id("pause_id") + R"(,"duration_ns":)" + f.number(50'000'000));
     }},
    {"capture_control.resume", Kind::Call, [](Fields& f) {
       const std::string id = f.id("recording_id");
       const std::string pause = f.id("pause_id");
       const std::string duration = f.number(100'000'000);
       f.seq().chosen = {id, 0, 0, 0};
       if (auto s = core::json::parse(duration); s && s->to_u64()) f.seq().chosen.length = *s->to_u64();
       return family("capture_control", action("resume") + R"(,"id":)" + id + R"(,"pause_id":)" + pause +
                                            R"(,"duration_ns":)" + duration);
     }, Track::Pause},
    {"capture_control.add_marker", Kind::Call, [](Fields& f) {
       const std::string id = f.id("recording_id");
       return family("capture_control", action("add_marker") + R"(,"id":)" + id + R"(,"at_ns":)" +
                                            f.number(f.seq().capture_of(id).end_ns / 2) + R"(,"label":)" +
                                            f.text("Decision") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"capture_control.edit_marker", Kind::Call, [](Fields& f) {
       return family("capture_control", action("edit_marker") + R"(,"id":)" + f.id("recording_id") + R"(,"marker_id":)" +
                                            f.id("marker_id") + R"(,"expected_version":)" +
                                            f.number(f.seq().number_of("version", 1)) + R"(,"label":)" +
                                            f.text("Renamed") + R"(,"removed":)" + f.boolean() + R"(,"now_ms":)" +
                                            f.signed_number(1'700'000'001'000));
     }},
    {"capture_control.markers", Kind::Call, [](Fields& f) {
       return family("capture_control", action("markers") + R"(,"id":)" + f.id("recording_id"));
     }},
    // live_capture
    {"live_capture.read", Kind::Call, [](Fields& f) {
       const std::string id = f.id("recording_id");
       return family("live_capture", action("read") + R"(,"id":)" + id + R"(,"sequence":)" +
                                         f.number(f.seq().capture_of(id).next_sequence ? f.seq().capture_of(id).next_sequence - 1 : 0));
     }},
    {"live_capture.budget", Kind::Call, [](Fields& f) {
       return family("live_capture", action("budget") + R"(,"resources":)" + resources_json(f) + R"(,"model_bytes":)" +
                                         f.number(1ull << 27) + R"(,"running":)" + f.boolean());
     }},
    // audio
    {"audio.start", Kind::Call, [](Fields& f) {
       return family("audio", action("start") + R"(,"id":)" + f.id("recording_id") + R"(,"now_ms":)" + f.signed_number(1'700'000'002'000));
     }},
    {"audio.step", Kind::Call, [](Fields& f) { return family("audio", action("step") + R"(,"job_id":)" + f.id("job_id")); }},
    {"audio.cancel", Kind::Call, [](Fields& f) { return family("audio", action("cancel") + R"(,"job_id":)" + f.id("job_id")); }},
    {"audio.list", Kind::Call, [](Fields& f) { return family("audio", action("list") + R"(,"id":)" + f.id("recording_id")); }},
    {"audio.select", Kind::Call, [](Fields& f) {
       const std::uint8_t b = f.byte();
       return family("audio", action("select") + R"(,"id":)" + f.id("recording_id") +
                                  (b < 0x80 ? R"(,"track_id":)" + f.id("track_id") : R"(,"track_id":null)"));
     }},
    {"audio.render", Kind::Call, [](Fields& f) { return family("audio", action("render") + R"(,"id":)" + f.id("recording_id")); }},
    {"audio.export_start", Kind::Call, [](Fields& f) { return family("audio", action("export_start") + R"(,"id":)" + f.id("recording_id")); }},
    {"audio.preview_start", Kind::Call, [](Fields& f) {
       const std::uint8_t b = f.byte();
       return family("audio", action("preview_start") + R"(,"id":)" + f.id("recording_id") +
                                  (b >= 0x80 ? R"(,"track_id":)" + f.id("track_id") : std::string()));
     }},
    {"audio.export_step", Kind::Call, [](Fields& f) { return family("audio", action("export_step") + R"(,"job_id":)" + f.id("job_id")); }},
    {"audio.export_cancel", Kind::Call, [](Fields& f) { return family("audio", action("export_cancel") + R"(,"job_id":)" + f.id("job_id")); }},
    {"audio.voice_begin", Kind::Call, [](Fields& f) {
       return family("audio", action("voice_begin") + R"(,"id":)" + f.id("recording_id") + R"(,"model_id":)" + f.text("separator") +
                                  R"(,"model_sha256":)" + f.text(std::string(64, 'b')) + R"(,"outputs":)" + f.number(2) +
                                  R"(,"now_ms":)" + f.signed_number(1'700'000'003'000));
     }},
    {"audio.voice_part", Kind::Call, [](Fields& f) {
       // A voice job's outputs go in parts of 16384 samples; by default the first.
       const std::string group = f.id("group_id");
       const std::string track = f.id("members", "id");
       const std::uint64_t total = f.seq().number_of("sample_count");
       const std::string sequence = f.number(0);
       const std::uint64_t next = f.byte() == 0 ? 0 : f.seq().number_of("next_sample");
       const std::string start = f.number(next);
       return family("audio", action("voice_part") + R"(,"group_id":)" + group + R"(,"track_id":)" + track +
                                  R"(,"sequence":)" + sequence + R"(,"start_sample":)" + start + R"(,"pcm_base64":)" +
                                  f.pcm(nullptr, std::min<std::uint64_t>(total > next ? total - next : 1, 16384)));
     }},
    {"audio.voice_finish", Kind::Call, [](Fields& f) {
       const std::uint8_t b = f.byte();
       return family("audio", action("voice_finish") + R"(,"group_id":)" + f.id("group_id") +
                                  (b < 0x80 ? R"(,"quality":{"uncertain_transitions":)" + f.number(0) +
                                                  R"(,"clipped_samples":)" + f.number(0) + "}"
                                            : std::string()));
     }},
    {"audio.voice_cancel", Kind::Call, [](Fields& f) { return family("audio", action("voice_cancel") + R"(,"group_id":)" + f.id("group_id")); }},
    {"audio.voice_status", Kind::Call, [](Fields& f) { return family("audio", action("voice_status") + R"(,"group_id":)" + f.id("group_id")); }},
    {"audio.voice_cleanup", Kind::Call, [](Fields&) { return family("audio", action("voice_cleanup")); }},
    // speakers
    {"speakers.save", Kind::Call, [](Fields& f) {
       const std::uint8_t count = f.byte() % 6;
       std::string turns = "[";
       std::uint64_t at = 0;
       for (std::uint8_t i = 0; i < (count == 0 ? 3 : count); ++i) {
         if (i > 0) turns += ",";
         turns += "[" + f.number(at) + "," + f.number(at + 10) + "," + f.signed_number(i % 2) + "," +
                  (f.byte() < 0x80 ? std::string("0.9") : std::string("null")) + "]";
         at += 10;
       }
       turns += "]";
       return family("speakers", action("save") + R"(,"id":)" + f.id("recording_id") + R"(,"model_id":)" + f.text("diarizer") +
                                     R"(,"now_ms":)" + f.signed_number(1'700'000'004'000) + R"(,"turns":)" + turns);
     }},
    {"speakers.list", Kind::Call, [](Fields& f) {
       const std::uint8_t b = f.byte();
       return family("speakers", action("list") + R"(,"id":)" + f.id("recording_id") + R"(,"transcript_revision_id":)" +
                                     (b < 0x80 ? std::string("null") : f.id("revision_id")));
     }},
    {"speakers.select", Kind::Call, [](Fields& f) {
       const std::uint8_t b = f.byte();
       return family("speakers", action("select") + R"(,"id":)" + f.id("recording_id") + R"(,"revision_id":)" +
                                     (b < 0x40 ? std::string("null") : f.id("revision_id")));
     }},
    {"speakers.rename", Kind::Call, [](Fields& f) {
       return family("speakers", action("rename") + R"(,"id":)" + f.id("recording_id") + R"(,"revision_id":)" +
                                     f.id("revision_id") + R"(,"speaker_id":)" + f.id("speaker_id", "speakers") + R"(,"name":)" +
                                     f.text("Ana") + R"(,"now_ms":)" + f.signed_number(1'700'000'005'000));
     }},
    {"speakers.assign", Kind::Call, [](Fields& f) {
       return family("speakers", action("assign") + R"(,"id":)" + f.id("recording_id") + R"(,"revision_id":)" +
                                     f.id("revision_id") + R"(,"turn_id":)" + f.id("turn_id", "id") + R"(,"speaker_id":)" +
                                     f.id("speaker_id", "speakers") + R"(,"now_ms":)" + f.signed_number(1'700'000'006'000));
     }},
    // transcription_job
    {"transcription_job.local_begin", Kind::Call, [](Fields& f) {
       return family("transcription_job", action("local_begin") + R"(,"recording_id":)" + f.id("recording_id") +
                                              R"(,"model_id":)" + f.text("whisper-small") + R"(,"language":)" +
                                              f.text("en") + R"(,"use_vad":)" + f.boolean(true) + R"(,"now_ms":)" +
                                              f.signed_number(1'700'000'007'000));
     }},
    {"transcription_job.local_checkpoint", Kind::Call, [](Fields& f) {
       const std::uint64_t total = f.seq().number_of("total_samples");
       const std::string job = f.id("job_id");
       const std::string start = f.number(f.seq().number_of("completed_samples"));
       const std::string end = f.number(total);
       const std::uint8_t language = f.byte();
       return family("transcription_job", action("local_checkpoint") + R"(,"job_id":)" + job + R"(,"start_sample":)" +
                                              start + R"(,"end_sample":)" + end + R"(,"segments":)" +
                                              segments_json(f, total / 16) + R"(,"detected_language":)" +
                                              (language < 0x80 ? std::string("null") : f.text("de")));
     }},
    {"transcription_job.find", Kind::Call, [](Fields& f) {
       const std::uint8_t b = f.byte();
       return family("transcription_job", action("find") + R"(,"recording_id":)" + f.id("recording_id") + R"(,"peer":)" +
                                              peer_json(f) + R"(,"model_id":)" +
                                              (b < 0x80 ? f.text("large") : std::string("null")) + R"(,"language":)" +
                                              f.text("en") + R"(,"use_vad":)" + f.boolean());
     }},
    {"transcription_job.begin", Kind::Call, [](Fields& f) {
       return family("transcription_job", action("begin") + R"(,"recording_id":)" + f.id("recording_id") + R"(,"peer":)" +
                                              peer_json(f) + R"(,"model_id":)" + f.text("large") + R"(,"language":)" +
                                              f.text("en") + R"(,"use_vad":)" + f.boolean() + R"(,"new_run":)" +
                                              f.boolean() + R"(,"now_ms":)" + f.signed_number(1'700'000'008'000));
     }},
    {"transcription_job.prepare", Kind::Call, [](Fields& f) {
       return family("transcription_job", action("prepare") + R"(,"job_id":)" + f.id("id"));
     }},
    {"transcription_job.part", Kind::Call, [](Fields& f) {
       return family("transcription_job", action("part") + R"(,"job_id":)" + f.id("id") + R"(,"offset":)" +
                                              f.number(f.seq().number_of("next")));
     }},
    {"transcription_job.checkpoint", Kind::Call, [](Fields& f) {
       const std::uint8_t raw = f.byte();
       return family("transcription_job",
                     action("checkpoint") + R"(,"job_id":)" + f.id("id") + R"(,"attempt":)" + f.id("attempt") +
                         R"(,"offset":)" + f.number(f.seq().number_of("offset")) + R"(,"raw":)" +
                         (raw < 0x80 ? json_text(R"({"segments":[{"start_ms":0,"end_ms":100,"text":"hi"}]})")
                                     : f.text("")) +
                         R"(,"complete":)" + f.boolean(true));
     }},
    {"transcription_job.finish", Kind::Call, [](Fields& f) {
       return family("transcription_job", action("finish") + R"(,"job_id":)" + f.id("id") + R"(,"now_ms":)" +
                                              f.signed_number(1'700'000'009'000));
     }},
    {"transcription_job.get", Kind::Call, [](Fields& f) {
       return family("transcription_job", action("get") + R"(,"job_id":)" + f.id("id"));
     }},
    {"transcription_job.list", Kind::Call, [](Fields& f) {
       return family("transcription_job", action("list") + R"(,"recording_id":)" + f.id("recording_id"));
     }},
    {"transcription_job.end", Kind::Call, [](Fields& f) {
       return family("transcription_job", action("end") + R"(,"job_id":)" + f.id("id"));
     }},
    // desktop_job
    {"desktop_job.incoming", Kind::Call, [](Fields& f) {
       return family("desktop_job", action("incoming") + R"(,"peer":)" + peer_json(f) + R"(,"command":)" +
                                        job_request_json(f));
     }},
    {"desktop_job.start", Kind::Call, [](Fields& f) {
       return family("desktop_job", action("start") + R"(,"peer":)" + peer_json(f) + R"(,"job_id":)" +
                                        f.id("job_id") + R"(,"index":)" + f.number(0));
     }},
    {"desktop_job.audio_step", Kind::Call, [](Fields& f) {
       return family("desktop_job", action("audio_step") + R"(,"attempt":)" + f.id("attempt"));
     }},
    {"desktop_job.audio_end", Kind::Call, [](Fields& f) {
       return family("desktop_job", action("audio_end") + R"(,"attempt":)" + f.id("attempt"));
     }},
    {"desktop_job.attachment_step", Kind::Call, [](Fields& f) {
       return family("desktop_job", action("attachment_step") + R"(,"attempt":)" + f.id("attempt"));
     }},
    {"desktop_job.attachment_input", Kind::Call, [](Fields& f) {
       return family("desktop_job", action("attachment_input") + R"(,"asset_id":)" + f.id("asset_id") +
                                        R"(,"language":)" + f.text("en"));
     }},
    {"desktop_job.attachment_part", Kind::Call, [](Fields& f) {
       return family("desktop_job", action("attachment_part") + R"(,"asset_id":)" + f.id("asset_id") +
                                        R"(,"job_id":)" + f.id("job_id") + R"(,"offset":)" + f.number(0));
     }},
    {"desktop_job.checkpoint", Kind::Call, [](Fields& f) {
       const std::uint8_t raw = f.byte();
       return family("desktop_job",
                     action("checkpoint") + R"(,"attempt":)" + f.id("attempt") + R"(,"raw":)" +
                         (raw < 0x80 ? json_text(R"({"segments":[{"start_ms":0,"end_ms":100,"text":"hi"}]})")
                                     : f.text("")) +
                         R"(,"complete":)" + f.boolean(true));
     }},
    {"desktop_job.pause", Kind::Call, [](Fields& f) {
       return family("desktop_job", action("pause") + R"(,"attempt":)" + f.id("attempt") + R"(,"reason":)" +
                                        f.text("cancelled"));
     }},
    // account_session
    {"account_session.load", Kind::Call, [](Fields&) { return family("account_session", action("load")); }},
    {"account_session.save", Kind::Call, [](Fields& f) {
       const std::uint8_t refresh = f.byte();
       return family("account_session",
                     action("save") + R"(,"session":{"url":)" + f.text("https://a.example") +
                         R"(,"certificate":"","token":)" + f.text("abcdefghijabcdefghijabcdefghijabcdefghij") +
                         R"(,"account_id":)" + f.text(std::string(kPeerAccount)) + R"(,"device_id":)" +
                         f.text(std::string(kPeerDevice)) + R"(,"endpoint_id":)" +
                         f.text(g_own_endpoint) +
                         (refresh < 0x80 ? R"(,"refresh":{"token":"klmnopqrstklmnopqrstklmnopqrstklmnopqrst","access_expires_at_ms":)" + f.number(1) +
                                               R"(,"refresh_expires_at_ms":)" + f.number(2) + R"(,"spent":false})"
                                         : std::string()) +
                         "}");
     }},
    {"account_session.clear", Kind::Call, [](Fields&) { return family("account_session", action("clear")); }},
    // tasks
    {"tasks.list", Kind::Call, [](Fields& f) {
       const std::uint8_t scoped = f.byte();
       return family("tasks", action("list") +
                                  (scoped >= 0x80 ? R"(,"document_id":)" + f.id("document_id") : std::string()));
     }},
    {"tasks.query", Kind::Call, [](Fields& f) {
       static constexpr std::string_view dues[] = {"any", "overdue", "today", "next_7_days", "no_date"};
       static constexpr std::string_view statuses[] = {"todo", "in_progress", "done"};
       const std::uint8_t shape = f.byte();
       if (shape < 0x40) return family("tasks", action("query"));
       const auto& cursors = f.seq().texts["next"];
       return family("tasks", action("query") + R"(,"text":)" + f.text("call") + R"(,"status":)" +
                                  (shape & 1 ? f.choice(statuses) : std::string("null")) + R"(,"archived":)" +
                                  f.boolean() + R"(,"due":)" + f.choice(dues) + R"(,"today":)" +
                                  f.text("2024-03-10") + R"(,"limit":)" + f.number(2) + R"(,"after":)" +
                                  (cursors.empty() || shape & 2 ? std::string("null") : cursors.back()));
     }},
    {"tasks.create", Kind::Call, [](Fields& f) {
       const std::uint8_t shape = f.byte();
       return family("tasks", action("create") + R"(,"title":)" + f.text("Call Ana") + R"(,"now_ms":)" +
                                  f.signed_number(1'700'000'000'000) +
                                  (shape & 1 ? R"(,"column_id":)" + f.id("column_id", "effective_column_id") : "") +
                                  (shape & 2 ? R"(,"document_id":)" + f.id("document_id") : "") +
                                  (shape & 4 ? R"(,"owner":)" + f.text("Ana") + R"(,"due_date":)" +
                                                   f.text("2024-03-10")
                                             : ""));
     }},
    {"tasks.edit", Kind::Call, [](Fields& f) {
       static constexpr std::string_view statuses[] = {"todo", "in_progress", "done"};
       return family("tasks", action("edit") + R"(,"id":)" + f.id("moved", "id") + R"(,"patch":{"status":{"before":)" +
                                  f.choice(statuses) + R"(,"value":)" + f.choice(statuses) +
                                  R"(},"title":{"before":)" + f.text("Call Ana") + R"(,"value":)" +
                                  f.text("Call Bo") + R"(},"owner":{"value":)" + f.text("Bo") + R"(}},"now_ms":)" +
                                  f.signed_number(1'700'000'000'000));
     }},
    {"tasks.move", Kind::Call, [](Fields& f) {
       static constexpr std::string_view statuses[] = {"done", "todo", "in_progress"};
       const std::uint8_t before = f.byte();
       return family("tasks", action("move") + R"(,"id":)" + f.id("moved", "id") + R"(,"status":)" +
                                  f.choice(statuses) +
                                  (before >= 0x80 ? R"(,"before_id":)" + f.id("moved", "id") : std::string()) +
                                  R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"tasks.move_to_column", Kind::Call, [](Fields& f) {
       static constexpr std::string_view statuses[] = {"todo", "in_progress", "done"};
       return family("tasks", action("move_to_column") + R"(,"id":)" + f.id("moved", "id") + R"(,"column_id":)" +
                                  f.id("column_id", "effective_column_id") + R"(,"expected":[)" + f.choice(statuses) +
                                  ",null," + f.signed_number(static_cast<std::int64_t>(f.seq().number_of("position", 1024))) +
                                  R"(],"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"tasks.archive", Kind::Call, [](Fields& f) {
       return family("tasks", action("archive") + R"(,"id":)" + f.id("moved", "id") + R"(,"archived":)" +
                                  f.boolean(true) + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"tasks.sources", Kind::Call, [](Fields& f) {
       return family("tasks", action("sources") + R"(,"id":)" + f.id("moved", "id"));
     }},
    {"tasks.process_next", Kind::Call, [](Fields&) { return family("tasks", action("process_next")); }},
    {"tasks.import_actions", Kind::Call, [](Fields& f) {
       return family("tasks", action("import_actions") + R"(,"document_id":)" + f.id("document_id", "id"));
     }},
    {"tasks.import_output", Kind::Call, [](Fields& f) {
       return family("tasks", action("import_output") + R"(,"document_id":)" + f.id("document_id", "id"));
     }},
    // mind_map
    {"mind_map.get", Kind::Call, [](Fields& f) {
       static constexpr std::string_view modes[] = {"legacy", "horizontal_scroll", "vertical_scroll"};
       const std::uint8_t shape = f.byte();
       return family("mind_map", action("get") + R"(,"document_id":)" + f.id("document_id", "id") +
                                     (shape & 1 ? R"(,"layout_mode":)" + f.choice(modes) : std::string()) +
                                     (shape & 2 ? R"(,"viewport_width":)" + f.number(800) + R"(,"viewport_height":)" +
                                                      f.number(600)
                                                : std::string()) +
                                     (shape & 4 ? R"(,"node_sizes":[[)" + f.id("id") + "," + f.number(160) + "," +
                                                      f.number(44) + "]]"
                                                : std::string()));
     }},
    {"mind_map.add_node", Kind::Call, [](Fields& f) {
       const std::uint8_t shape = f.byte();
       return family("mind_map", action("add_node") + R"(,"document_id":)" + f.id("document_id", "id") +
                                     (shape >= 0x80 ? R"(,"parent_id":)" + f.id("id") : std::string()) +
                                     R"(,"text":)" + f.text(" Budget ") + R"(,"now_ms":)" +
                                     f.signed_number(1'700'000'000'000));
     }},
    {"mind_map.edit_node", Kind::Call, [](Fields& f) {
       return family("mind_map", action("edit_node") + R"(,"id":)" + f.id("id") + R"(,"before_text":)" +
                                     f.text("Budget") + R"(,"text":)" + f.text("Budget 2025") + R"(,"now_ms":)" +
                                     f.signed_number(1'700'000'000'000));
     }},
    {"mind_map.position", Kind::Call, [](Fields& f) {
       const std::uint8_t shape = f.byte();
       return family("mind_map", action("position") + R"(,"id":)" + f.id("id") + R"(,"position":)" +
                                     (shape >= 0x80 ? "[" + f.number(40) + "," + f.number(90) + "]" : std::string("null")) +
                                     R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"mind_map.collapse", Kind::Call, [](Fields& f) {
       return family("mind_map", action("collapse") + R"(,"id":)" + f.id("id") + R"(,"collapsed":)" + f.boolean(true) +
                                     R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"mind_map.parent_choices", Kind::Call, [](Fields& f) {
       return family("mind_map", action("parent_choices") + R"(,"id":)" + f.id("id"));
     }},
    {"mind_map.reparent", Kind::Call, [](Fields& f) {
       const std::uint8_t shape = f.byte();
       return family("mind_map", action("reparent") + R"(,"id":)" + f.id("id") +
                                     (shape & 1 ? R"(,"parent_id":)" + f.id("id") : std::string()) +
                                     (shape & 2 ? R"(,"before_id":)" + f.id("id") : std::string()) + R"(,"now_ms":)" +
                                     f.signed_number(1'700'000'000'000));
     }},
    {"mind_map.archive_node", Kind::Call, [](Fields& f) {
       return family("mind_map", action("archive_node") + R"(,"id":)" + f.id("id") + R"(,"archived":)" +
                                     f.boolean(true) + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"mind_map.connect", Kind::Call, [](Fields& f) {
       return family("mind_map", action("connect") + R"(,"document_id":)" + f.id("document_id", "id") +
                                     R"(,"from_id":)" + f.id("id") + R"(,"to_id":)" + f.id("id") + R"(,"label":)" +
                                     f.text("depends on"));
     }},
    {"mind_map.edit_edge", Kind::Call, [](Fields& f) {
       return family("mind_map", action("edit_edge") + R"(,"id":)" + f.id("id") + R"(,"before_label":)" +
                                     f.text("depends on") + R"(,"label":)" + f.text("blocks"));
     }},
    {"mind_map.archive_edge", Kind::Call, [](Fields& f) {
       return family("mind_map", action("archive_edge") + R"(,"id":)" + f.id("id") + R"(,"archived":)" +
                                     f.boolean(true));
     }},
    {"mind_map.sources", Kind::Call, [](Fields& f) {
       return family("mind_map", action("sources") + R"(,"id":)" + f.id("id"));
     }},
    {"mind_map.import_output", Kind::Call, [](Fields& f) {
       return family("mind_map", action("import_output") + R"(,"document_id":)" + f.id("document_id", "id") +
                                     R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"mind_map.import_summary", Kind::Call, [](Fields& f) {
       return family("mind_map", action("import_summary") + R"(,"document_id":)" + f.id("document_id", "id") +
                                     R"(,"recording_id":)" + f.id("recording_id", "id") + R"(,"now_ms":)" +
                                     f.signed_number(1'700'000'000'000));
     }},
    // task_columns
    {"task_columns.list", Kind::Call, [](Fields&) { return family("task_columns", action("list")); }},
    {"task_columns.create", Kind::Call, [](Fields& f) {
       static constexpr std::string_view statuses[] = {"in_progress", "todo", "done"};
       const std::uint8_t before = f.byte();
       return family("task_columns", action("create") + R"(,"title":)" + f.text("Review") + R"(,"status":)" +
                                         f.choice(statuses) +
                                         (before >= 0x80 ? R"(,"before_id":)" + f.id("id") : std::string()) +
                                         R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"task_columns.rename", Kind::Call, [](Fields& f) {
       return family("task_columns", action("rename") + R"(,"id":)" + f.id("id") + R"(,"before":)" +
                                         f.text("Review") + R"(,"value":)" + f.text("Checks") + R"(,"now_ms":)" +
                                         f.signed_number(1'700'000'000'000));
     }},
    {"task_columns.move", Kind::Call, [](Fields& f) {
       const std::uint8_t before = f.byte();
       return family("task_columns",
                     action("move") + R"(,"id":)" + f.id("id") + R"(,"expected_position":)" +
                         f.signed_number(static_cast<std::int64_t>(f.seq().number_of("position", 1024))) +
                         (before < 0x80 ? R"(,"before_id":)" + f.id("id") : std::string()) + R"(,"now_ms":)" +
                         f.signed_number(1'700'000'000'000));
     }},
    {"task_columns.archive", Kind::Call, [](Fields& f) {
       return family("task_columns", action("archive") + R"(,"id":)" + f.id("id") + R"(,"before":)" + f.boolean() +
                                         R"(,"archived":)" + f.boolean(true) + R"(,"now_ms":)" +
                                         f.signed_number(1'700'000'000'000));
     }},
    // note operations
    {"set_transcript", Kind::Call, [](Fields& f) {
       const std::uint8_t shape = f.byte();
       return R"({"op":"set_transcript","id":)" + f.id("recording_id") + R"(,"segments":[{"start_ms":)" +
              f.number(0) + R"(,"end_ms":)" + f.number(20) + R"(,"text":)" + f.text("Hello there. We agreed") +
              R"(},[)" + f.number(20) + "," + f.number(40) + "," + f.text("on Friday") + R"(]],"model_id":)" +
              f.text("asr") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000) + R"(,"user_edit":)" +
              f.boolean() + (shape < 0x80 ? std::string() : R"(,"detected_language":)" + f.text("en-GB")) + "}";
     }},
    {"prepare_notes", Kind::Call, [](Fields& f) {
       static constexpr std::string_view models[] = {"gemma", "qwen", "gguf"};
       return R"({"op":"prepare_notes","id":)" + f.id("recording_id") + R"(,"chunk_bytes":)" + f.number(12000) +
              R"(,"notes_model":)" + f.choice(models) + "}";
     }},
    {"edit", Kind::Call, [](Fields& f) {
       return R"({"op":"edit","id":)" + f.id("recording_id") + R"(,"expected_version":)" + f.number(2) +
              R"(,"title":)" + f.text("Mine") + R"(,"body":)" + f.text("- point") + R"(,"now_ms":)" +
              f.signed_number(1'700'000'000'000) + "}";
     }},
    {"export_markdown", Kind::Call, [](Fields& f) {
       return R"({"op":"export_markdown","id":)" + f.id("recording_id") + "}";
     }},
    {"save_generated", Kind::Call, [](Fields& f) {
       const std::string segment = f.id("segment_id", "id");
       return R"({"op":"save_generated","id":)" + f.id("recording_id") + R"(,"revision_id":)" +
              f.id("revision_id") + R"(,"drafts":[)" +
              f.text(R"({"title":"Sync","summary":[{"text":"Agreed","evidence":[)" + segment + "]}]}") +
              "," + f.text(R"({"title":"x","decisions":[{"text":"Friday","evidence":[)" + segment + "]}]}") +
              R"(],"model_id":)" + f.text("gguf/notes") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000) +
              "}";
     }},
    // document outputs
    {"output.get", Kind::Call, [](Fields& f) {
       return family("output", action("get") + R"(,"document_id":)" + f.id("document_id", "id"));
     }},
    {"output.select", Kind::Call, [](Fields& f) {
       const std::uint8_t b = f.byte();
       return family("output", action("select") + R"(,"document_id":)" + f.id("document_id", "id") +
                                   R"(,"revision_id":)" + (b < 0x80 ? std::string("null") : f.id("id")));
     }},
    {"output.edit", Kind::Call, [](Fields& f) {
       return family("output", action("edit") + R"(,"document_id":)" + f.id("document_id", "id") +
                                   R"(,"patch":{"title":{"before":)" + f.text("Notes") + R"(,"value":)" +
                                   f.text("Mine") + R"(},"actions":{"before":[],"value":[)" + f.text("Call") +
                                   R"(]}},"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"output.compare", Kind::Call, [](Fields& f) {
       return family("output", action("compare") + R"(,"document_id":)" + f.id("document_id", "id") +
                                   R"(,"left_id":)" + f.id("id") + R"(,"right_id":)" + f.id("id"));
     }},
    // notebook folders
    {"notebooks.list", Kind::Call, [](Fields&) { return family("notebooks", action("list")); }},
    {"notebooks.create", Kind::Call, [](Fields& f) {
       return family("notebooks", action("create") + R"(,"name":)" + f.text(" Work ") + R"(,"now_ms":)" +
                                      f.signed_number(1'700'000'000'000));
     }},
    {"notebooks.rename", Kind::Call, [](Fields& f) {
       return family("notebooks", action("rename") + R"(,"id":)" + f.id("id") + R"(,"expected_version":)" +
                                      f.number(1) + R"(,"name":)" + f.text("Projects") + R"(,"now_ms":)" +
                                      f.signed_number(1'700'000'000'001));
     }},
    {"notebooks.delete", Kind::Call, [](Fields& f) {
       return family("notebooks", action("delete") + R"(,"id":)" + f.id("id") + R"(,"expected_version":)" +
                                      f.number(2) + R"(,"now_ms":)" + f.signed_number(1'700'000'000'002));
     }},
    {"notebooks.assign", Kind::Call, [](Fields& f) {
       const std::uint8_t shape = f.byte();
       const std::string target = shape < 0x40 ? std::string("null") : f.id("id");
       return family("notebooks", action("assign") + R"(,"notebook_id":)" + target +
                                      R"(,"changes":[{"document_id":)" + f.id("document_id", "id") +
                                      R"(,"before":null}],"now_ms":)" + f.signed_number(1'700'000'000'003));
     }},
    // peers (tagged "op"); the roster device is another device of the session's account
    // pairing (a code this notebook made, or one typed in)
    {"pairing.create", Kind::Call, [](Fields& f) {
       return family("pairing", action("create") + R"(,"now_ms":)" + f.number(1'700'000'000'000));
     }},
    {"pairing.status", Kind::Call, [](Fields& f) {
       return family("pairing", action("status") + R"(,"now_ms":)" + f.number(1'700'000'000'000));
     }},
    {"pairing.show", Kind::Call, [](Fields& f) {
       return family("pairing", action("show") + R"(,"now_ms":)" + f.number(1'700'000'000'000));
     }},
    {"pairing.lookup", Kind::Call, [](Fields& f) {
       return family("pairing", action("lookup") + R"(,"code":)" + f.text("QD1-0A1B-2C3D-4E5F-6071-8293-A4B5-C6D7-E8F9"));
     }},
    {"pairing.clear", Kind::Call, [](Fields&) { return family("pairing", action("clear")); }},
    {"fleet_pairing.pending", Kind::Call, [](Fields& f) {
       return family("fleet_pairing", action("pending") + R"(,"now_ms":)" + f.number(1'700'000'000'000));
     }},
    {"fleet_pairing.dismiss", Kind::Call, [](Fields& f) {
       return family("fleet_pairing", action("dismiss") + R"(,"pairing_id":)" + f.text(std::string(64, 'c')));
     }},
    {"fleet_pairing.choice", Kind::Call, [](Fields& f) {
       return family("fleet_pairing", action("choice") + R"(,"pairing_id":)" + f.text(std::string(64, 'c')));
     }},
    {"fleet_pairing.sent", Kind::Call, [](Fields& f) {
       return family("fleet_pairing", action("sent") + R"(,"id":)" + f.id("id", "id"));
     }},
    {"peers.identity", Kind::Call, [](Fields&) { return family("peers", R"("op":"identity")"); }},
    {"peers.list", Kind::Call, [](Fields&) { return family("peers", R"("op":"list")"); }},
    {"peers.decide", Kind::Call, [](Fields& f) {
       return family("peers", R"("op":"decide","peer":)" + roster_decision(f, f.boolean(true)));
     }},
    {"peers.decide_from_roster", Kind::Call, [](Fields& f) {
       return family("peers", R"("op":"decide_from_roster","peer":)" + roster_decision(f, f.boolean(true)) +
                                  R"(,"service":)" + f.text("https://a.example") + R"(,"own":{"device_id":)" +
                                  f.text(std::string(kPeerDevice)) + R"(,"endpoint_id":)" + f.text(g_own_endpoint) +
                                  R"(,"generation":)" + f.number(0) + R"(},"peer_generation":)" + f.number(0));
     }},
    {"peers.reconcile", Kind::Call, [](Fields& f) {
       return family("peers", R"("op":"reconcile","snapshot":{"version":)" + f.number(1) + R"(,"service":)" +
                                  f.text("https://a.example") + R"(,"account_id":)" +
                                  f.text(std::string(kPeerAccount)) + R"(,"own":{"account_id":)" +
                                  f.text(std::string(kPeerAccount)) + R"(,"device_id":)" +
                                  f.text(std::string(kPeerDevice)) + R"(,"endpoint_id":)" + f.text(g_own_endpoint) +
                                  R"(},"devices":[{"binding":{"device_id":)" + f.text(std::string(kPeerDevice)) +
                                  R"(,"endpoint_id":)" + f.text(g_own_endpoint) + R"(,"generation":)" + f.number(0) +
                                  R"(},"revoked":false},{"binding":{"device_id":)" +
                                  f.text(std::string(kRosterDevice)) + R"(,"endpoint_id":)" +
                                  f.text(peer_endpoint()) + R"(,"generation":)" + f.number(0) +
                                  R"(},"revoked":)" + f.boolean(false) + "}]}");
     }},
    // direct records, asked by the approved desk device (or by a device no one approved)
    {"direct.change_hint", Kind::Call, [](Fields&) { return direct_command(action("change_hint")); }},
    {"direct.flush", Kind::Call, [](Fields&) { return direct_command(action("flush")); }},
    {"direct.inventory", Kind::Call, [](Fields& f) {
       return direct_command(action("inventory") + R"(,"after":)" + f.number(0));
     }},
    {"direct.part", Kind::Call, [](Fields& f) {
       return direct_command(action("part") + R"(,"id":)" + f.id("id") + R"(,"part":)" + f.number(0));
     }},
    {"direct.cursor", Kind::Call, [](Fields&) { return direct_command(action("cursor")); }},
    {"direct.advance", Kind::Call, [](Fields& f) {
       return direct_command(action("advance") + R"(,"sequence":)" + f.number(1) + R"(,"id":)" + f.id("id"));
     }},
    {"direct.receive", Kind::Call, [](Fields& f) {
       return direct_command(action("receive") + R"(,"id":)" + f.id("id") + R"(,"offset":)" + f.number(0) +
                             R"(,"data":)" + f.text("AAAA"));
     }},
    {"direct.project", Kind::Call, [](Fields&) { return direct_command(action("project")); }},
    {"direct.untrusted", Kind::Call, [](Fields& f) {
       return R"({"op":"direct","peer":{"account_id":)" + f.text(std::string(kPeerAccount)) +
              R"(,"device_id":)" + f.text(std::string(kRosterDevice)) + R"(,"endpoint_id":)" +
              f.text(peer_endpoint()) + R"(},"command":{)" + action("cursor") + "}}";
     }},
    {"direct.begin", Kind::Call, [](Fields& f) {
       return direct_command(action("begin") + R"(,"id":)" + f.id("id") + R"(,"bytes":)" + f.number(3));
     }},
    {"direct.finish", Kind::Call, [](Fields& f) { return direct_command(action("finish") + R"(,"id":)" + f.id("id")); }},
    // operations whose module this build does not have: refused, nothing touched
    // generation jobs
    {"generation_job.get", Kind::Call, [](Fields& f) {
       return family("generation_job", action("get") + R"(,"job_id":)" + f.id("job_id", "id"));
     }},
    {"generation_job.list", Kind::Call, [](Fields& f) {
       return family("generation_job", action("list") + R"(,"recording_id":)" + f.id("recording_id") +
                                            generation_page(f));
     }},
    {"generation_job.list_document", Kind::Call, [](Fields& f) {
       return family("generation_job", action("list_document") + R"(,"document_id":)" + f.id("document_id", "id") +
                                            generation_page(f));
     }},
    {"generation_job.outputs", Kind::Call, [](Fields& f) {
       return family("generation_job", action("outputs") + R"(,"document_id":)" + f.id("document_id", "id") +
                                            generation_page(f));
     }},
    {"generation_job.begin_document", Kind::Call, [](Fields& f) {
       return family("generation_job", action("begin_document") + R"(,"document_id":)" + f.id("document_id", "id") +
                                            R"(,"model_id":)" + f.text("gguf/notes") + R"(,"chunk_bytes":)" +
                                            f.number(2000) + R"(,"events_text":)" + f.boolean() +
                                            R"(,"context_tokens":)" + f.number(4096) + R"(,"now_ms":)" +
                                            f.signed_number(1'700'000'000'000));
     }},
    {"generation_job.image_start", Kind::Call, [](Fields& f) {
       return family("generation_job", action("image_start") + R"(,"job_id":)" + f.id("job_id", "id") +
                                            R"(,"index":)" + f.number(0) + R"(,"source_id":)" + f.id("source_id"));
     }},
    {"generation_job.image_step", Kind::Call, [](Fields& f) {
       return family("generation_job", action("image_step") + R"(,"ticket":)" + f.id("ticket"));
     }},
    {"generation_job.image_release", Kind::Call, [](Fields& f) {
       return family("generation_job", action("image_release") + R"(,"ticket":)" + f.id("ticket"));
     }},
    {"generation_job.begin_desktop", Kind::Call, [](Fields& f) {
       return family("generation_job", action("begin_document") + R"(,"document_id":)" + f.id("document_id", "id") +
                                            R"(,"model_id":)" + f.text("desktop/pc/llm/notes") + R"(,"chunk_bytes":)" +
                                            f.number(200) + R"(,"context_tokens":)" + f.number(4096) +
                                            R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"generation_job.attempt", Kind::Call, [](Fields& f) {
       return family("generation_job", action("attempt") + R"(,"job_id":)" + f.id("job_id", "id") + R"(,"index":)" +
                                            f.number(0));
     }},
    {"generation_job.checkpoint", Kind::Call, [](Fields& f) {
       return family("generation_job", action("checkpoint") + R"(,"attempt_id":)" + f.id("attempt_id", "id") +
                                            R"(,"raw":)" + f.text(R"({"title":"Notes"})") + R"(,"complete":)" +
                                            f.boolean(true));
     }},
    {"generation_job.rebudget", Kind::Call, [](Fields& f) {
       const std::uint8_t groups = f.byte();
       return family("generation_job", action("rebudget") + R"(,"job_id":)" + f.id("job_id", "id") +
                                            R"(,"context_tokens":)" + f.number(8192) + R"(,"chunk_bytes":)" +
                                            f.number(4000) +
                                            (groups >= 0x80 ? R"(,"token_groups":[{"start":)" + f.number(1) +
                                                                  R"(,"end":)" + f.number(3) +
                                                                  R"(,"input_tokens":900,"output_tokens":300}])"
                                                            : std::string()));
     }},
    {"generation_job.merge_preview", Kind::Call, [](Fields& f) {
       return family("generation_job", action("merge_preview") + R"(,"job_id":)" + f.id("job_id", "id") +
                                            R"(,"start":)" + f.number(0) + R"(,"end":)" + f.number(2));
     }},
    {"generation_job.begin_local", Kind::Call, [](Fields& f) {
       return family("generation_job", action("begin_document") + R"(,"document_id":)" + f.id("document_id", "id") +
                                            R"(,"model_id":)" + f.text("gemma/notes") +
                                            R"(,"notes_model":"gemma","chunk_bytes":)" + f.number(200) +
                                            R"(,"context_tokens":)" + f.number(4096) +
                                            R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"generation_job.finish", Kind::Call, [](Fields& f) {
       return family("generation_job", action("finish") + R"(,"job_id":)" + f.id("job_id", "id") +
                                            R"(,"synthesize_summary":)" + f.boolean(true) +
                                            R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"generation_job.events_ledger_state", Kind::Call, [](Fields& f) {
       return family("generation_job", action("events_ledger_state") + R"(,"job_id":)" + f.id("job_id", "id") +
                                            R"(,"index":)" + f.number(0));
     }},
    {"generation_job.reconciliation_preview", Kind::Call, [](Fields& f) {
       return family("generation_job", action("reconciliation_preview") + R"(,"job_id":)" + f.id("job_id", "id"));
     }},
    {"assistant.grant", Kind::Call, [](Fields& f) {
       const std::uint8_t shape = f.byte();
       static constexpr std::string_view kFlags[] = {"read", "transcript", "personal", "write", "create_notes"};
       std::string permissions;
       for (std::size_t i = 0; i < std::size(kFlags); ++i) {
         if (shape == 0 || (shape >> i) & 1) {
           permissions += (permissions.empty() ? "\"" : ",\"") + std::string(kFlags[i]) + "\":" + f.boolean(true);
         }
       }
       const std::string scope = shape & 0x80 ? R"({"kind":"documents","ids":[)" + f.id("document_id", "id") + "]}"
                                              : R"({"kind":"all_notes"})";
       return family("assistant", action("grant") + R"(,"name":)" + f.text("Desk") + R"(,"scope":)" + scope +
                                      R"(,"permissions":{)" + permissions + R"(},"enabled":)" + f.boolean(true));
     }},
    {"assistant.update", Kind::Call, [](Fields& f) {
       return family("assistant", action("update") + R"(,"id":)" + f.id("id") +
                                      R"(,"scope":{"kind":"all_notes"},"permissions":{"read":)" + f.boolean(true) +
                                      R"(,"write":)" + f.boolean(true) + R"(},"enabled":)" + f.boolean(true));
     }},
    {"assistant.revoke", Kind::Call, [](Fields& f) {
       return family("assistant", action("revoke") + R"(,"id":)" + f.id("id"));
     }},
    {"assistant.list", Kind::Call, [](Fields&) { return family("assistant", action("list")); }},
    {"assistant.tools", Kind::Call, [](Fields& f) {
       return family("assistant", action("tools") + R"(,"token":)" + assistant_token(f));
     }},
    {"assistant.authorize", Kind::Call, [](Fields& f) {
       const std::string token = assistant_token(f);
       return family("assistant", action("authorize") + R"(,"token":)" + token + assistant_tool(f));
     }},
    {"assistant.call", Kind::Call, [](Fields& f) {
       const std::string token = assistant_token(f);
       return family("assistant", action("call") + R"(,"token":)" + token + R"(,"request_id":)" +
                                      f.id("request_id") + assistant_tool(f) + R"(,"now_ms":)" +
                                      f.signed_number(1'700'000'000'000));
     }},
    {"notes_contract", Kind::Call, [](Fields&) { return std::string(R"({"op":"notes_contract"})"); }},
    // the surroundings
    {"capture_priority.reserve", Kind::PriorityOn, nullptr},
    {"capture_priority.release", Kind::PriorityOff, nullptr},
    {"free_space.low", Kind::LowSpace, nullptr},
    {"reopen", Kind::Reopen, nullptr},
    // attachments: import, thumbnail, extracted text
    {"documents.begin_attachment", Kind::Call, [](Fields& f) {
       static constexpr std::string_view media[] = {"image/png", "application/pdf", "image/jpeg", "text/plain"};
       static constexpr std::string_view kinds[] = {"image", "file"};
       const std::uint8_t known_length = f.byte();
       return doc(R"("op":"begin_attachment","id":)" + f.id("document_id", "id") + R"(,"file_name":)" +
                  f.text("dot.png") + R"(,"media_type":)" + f.choice(media) + R"(,"kind":)" + f.choice(kinds) +
                  (known_length < 0xC0 ? R"(,"byte_length":)" + f.number(core::text::decode_base64(kTinyPng)->size()) : std::string()));
     }},
    {"documents.append_attachment", Kind::Call, [](Fields& f) {
       return doc(R"("op":"append_attachment","asset_id":)" + f.id("asset_id", "id") + R"(,"sequence":)" +
                  f.number(f.seq().number_of("chunks")) + R"(,"data":)" + f.text(tiny_png_base64()));
     }},
    {"documents.finish_attachment", Kind::Call, [](Fields& f) {
       return doc(R"("op":"finish_attachment","asset_id":)" + f.id("asset_id", "id") + R"(,"now_ms":)" +
                  f.signed_number(1'700'000'000'000));
     }},
    {"documents.abort_attachment", Kind::Call, [](Fields& f) {
       return doc(R"("op":"abort_attachment","asset_id":)" + f.id("asset_id", "id"));
     }},
    {"documents.attachment_thumbnail", Kind::Call, [](Fields& f) {
       const std::uint8_t with_resources = f.byte();
       return doc(R"("op":"attachment_thumbnail","asset_id":)" + f.id("asset_id", "id") +
                  (with_resources < 0xC0 ? R"(,"resources":)" + resources_json(f) : std::string()));
     }},
    {"extraction.capabilities", Kind::Call, [](Fields&) { return family("extraction", action("capabilities")); }},
    {"extraction.status", Kind::Call, [](Fields& f) {
       return family("extraction", action("status") + R"(,"asset_id":)" + f.id("asset_id", "id"));
     }},
    {"extraction.step", Kind::Call, [](Fields& f) {
       return family("extraction", action("step") + R"(,"asset_id":)" + f.id("asset_id", "id") + R"(,"language":)" +
                                       f.text("eng"));
     }},
    {"extraction.reset", Kind::Call, [](Fields& f) {
       return family("extraction", action("reset") + R"(,"asset_id":)" + f.id("asset_id", "id"));
     }},
    {"extraction.import_page", Kind::Call, [](Fields& f) {
       static constexpr std::string_view methods[] = {"tesseract", "poppler_text", "mlkit", "apple_vision", "ocr"};
       const std::uint64_t next = f.seq().number_of("page") + 1;
       return family("extraction", action("import_page") + R"(,"asset_id":)" + f.id("asset_id", "id") +
                                       R"(,"sha256":)" + f.text(tiny_png_sha256()) + R"(,"language":)" +
                                       f.text("eng") + R"(,"total_pages":)" + f.number(2) + R"(,"page":)" +
                                       f.number(next > 2 ? 1 : next) + R"(,"text":)" + f.text("Page text") +
                                       R"(,"method":)" + f.choice(methods));
     }},
    // notebook overview
    {"notebook_overview.get", Kind::Call, [](Fields& f) {
       return family("notebook_overview", action("get") + R"(,"notebook_id":)" + f.id("notebook_id", "id"));
     }},
    {"notebook_overview.versions", Kind::Call, [](Fields& f) {
       const std::uint8_t b = f.byte();
       return family("notebook_overview", action("versions") + R"(,"notebook_id":)" + f.id("notebook_id", "id") +
                                              (b < 0x80 ? std::string() : R"(,"before":)" + f.signed_number(21)));
     }},
    {"notebook_overview.select", Kind::Call, [](Fields& f) {
       const std::uint8_t b = f.byte();
       return family("notebook_overview", action("select") + R"(,"notebook_id":)" + f.id("notebook_id", "id") +
                                              R"(,"revision_id":)" + (b < 0x80 ? std::string("null") : f.id("id")));
     }},
    {"notebook_overview.edit", Kind::Call, [](Fields& f) {
       return family("notebook_overview", action("edit") + R"(,"notebook_id":)" + f.id("notebook_id", "id") +
                                              R"(,"revision_id":)" + f.id("selected_revision_id", "id") +
                                              R"(,"patch":{"summary":{"before":[],"value":[)" + f.text(" Plan ") +
                                              R"(]}},"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"notebook_overview.auto_update", Kind::Call, [](Fields& f) {
       return family("notebook_overview", action("auto_update") + R"(,"notebook_id":)" +
                                              f.id("notebook_id", "id") + R"(,"enabled":)" + f.boolean(true));
     }},
    {"notebook_overview.automatic_for_document", Kind::Call, [](Fields& f) {
       return family("notebook_overview",
                     action("automatic_for_document") + R"(,"document_id":)" + f.id("document_id", "id"));
     }},
    {"notebook_overview.map", Kind::Call, [](Fields& f) {
       static constexpr std::string_view actions[] = {"get", "sources"};
       return family("notebook_overview", action("map") + R"(,"notebook_id":)" + f.id("notebook_id", "id") +
                                              R"(,"command":{"action":)" + f.choice(actions) + R"(,"id":)" +
                                              f.id("id") + R"(,"node_width":)" + f.number(180) +
                                              R"(,"collapsed_ids":[)" + f.id("id") + "]}");
     }},
    // search
    {"search.status", Kind::Call, [](Fields&) { return family("search", action("status")); }},
    {"search.step", Kind::Call, [](Fields& f) {
       const std::uint8_t shape = f.byte();
       return family("search", action("step") + (shape >= 0x80 ? R"(,"resources":)" + resources_json(f) : ""));
     }},
    {"search.rebuild", Kind::Call, [](Fields&) { return family("search", action("rebuild")); }},
    {"search.close", Kind::Call, [](Fields&) { return family("search", action("close")); }},
    // exports
    {"export.authorize", Kind::Call, [](Fields&) { return family("export", action("authorize")); }},
    {"export.render", Kind::Call, [](Fields& f) {
       static constexpr std::string_view formats[] = {"markdown", "json", "srt", "vtt", "pdf", "enex"};
       static constexpr std::string_view sections[] = {"transcript", "text", "summary", "decisions", "actions",
                                                        "questions", "personal", "tasks", "attachment_list",
                                                        "mind_map"};
       const std::uint8_t scope = f.byte();
       const std::string target = scope < 0xC0 ? R"("document_id":)" + f.id("document_id", "id")
                                               : R"("notebook_id":)" + f.id("notebook_id", "id") +
                                                     R"(,"note_appendices":)" + f.boolean(true);
       return family("export", action("render") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000) +
                                   R"(,"selection":{)" + target + R"(,"format":)" + f.choice(formats) +
                                   R"(,"sections":[)" + f.choice(sections) + "," + f.choice(sections) +
                                   R"(],"recording_id":)" + (f.byte() < 0xC0 ? std::string("null") : f.id("recording_id")) +
                                   R"(,"timestamps":)" + f.boolean(true) + R"(,"speakers":)" + f.boolean(true) +
                                   R"(,"source_links":)" + f.boolean() + "}");
     }},
    {"export.finish", Kind::Call, [](Fields& f) {
       static constexpr std::string_view outcomes[] = {"saved", "shared", "unknown", "cancelled", "failed"};
       return family("export", action("finish") + R"(,"id":)" + f.id("id") + R"(,"outcome":)" + f.choice(outcomes) +
                                   R"(,"destination":)" + f.text("Downloads") + R"(,"now_ms":)" +
                                   f.signed_number(1'700'000'000'100));
     }},
    {"export.release", Kind::Call, [](Fields& f) {
       return family("export", action("release") + R"(,"id":)" + f.id("id"));
     }},
    {"export.history", Kind::Call, [](Fields& f) {
       const std::uint8_t b = f.byte();
       return family("export", action("history") +
                                   (b < 0x80 ? std::string() : R"(,"document_id":)" + f.id("document_id", "id")) +
                                   (b < 0xC0 ? std::string() : R"(,"before":)" + f.signed_number(51)));
     }},
    {"export.cleanup", Kind::Call, [](Fields& f) {
       return family("export", action("cleanup") + R"(,"before_ms":)" + f.signed_number(1'800'000'000'000) +
                                   R"(,"limit":)" + f.number(50));
     }},
    {"export.options", Kind::Call, [](Fields& f) {
       return family("export", action("options") + R"(,"document_id":)" + f.id("document_id", "id") +
                                   R"(,"limit":)" + f.number(50));
     }},
    {"search.query", Kind::Call, [](Fields& f) {
       return family("search", action("query") + R"(,"text":)" + f.text("plan") + R"(,"filter":)" +
                                   search_filter_json(f) + R"(,"limit":)" + f.number(40) + R"(,"offset":)" +
                                   f.number(0));
     }},
    {"search.devices", Kind::Call, [](Fields& f) {
       return family("search", action("devices") + R"(,"filter":)" + search_filter_json(f) + R"(,"offset":)" +
                                   f.number(0));
     }},
    {"search.semantic_next", Kind::Call, [](Fields& f) {
       return family("search", action("semantic_next") + R"(,"model_id":)" + f.text(zelvan::semantic::kModelId) +
                                   R"(,"resources":)" + resources_json(f));
     }},
    {"search.semantic_commit", Kind::Call, [](Fields& f) {
       const std::uint8_t shape = f.byte();
       const std::string payload =
           shape >= 0xC0 ? R"("failure":"unsupported")"
                         : R"("chunks":[{"start_byte":0,"end_byte":)" + f.number(4) + R"(,"vector":)" +
                               embedding_json(f) + "}]";
       return family("search", action("semantic_commit") + R"(,"model_id":)" + f.text(zelvan::semantic::kModelId) +
                                   R"(,"ticket":)" + f.id("ticket") + "," + payload + R"(,"resources":)" +
                                   resources_json(f));
     }},
    {"search.semantic_query", Kind::Call, [](Fields& f) {
       const std::uint8_t shape = f.byte();
       return family("search", action("semantic_query") + R"(,"model_id":)" + f.text(zelvan::semantic::kModelId) +
                                   R"(,"text":)" + f.text("plan") + R"(,"vector":)" + embedding_json(f) +
                                   R"(,"filter":)" + search_filter_json(f) + R"(,"limit":)" + f.number(40) +
                                   R"(,"offset":)" + f.number(0) +
                                   (shape >= 0x80 ? R"(,"snapshot":)" + f.id("snapshot") : "") +
                                   R"(,"resources":)" + resources_json(f));
     }},
    // automations
    {"automation.rules", Kind::Call, [](Fields&) { return family("automation", action("rules")); }},
    {"automation.save", Kind::Call, [](Fields& f) {
       static constexpr std::string_view triggers[] = {"transcript_ready", "summary_ready", "action_items_ready"};
       static constexpr std::string_view kinds[] = {"webhook", "folder"};
       static constexpr std::string_view formats[] = {"json", "markdown", "pdf"};
       const std::uint8_t b = f.byte();
       return family("automation", action("save") + R"(,"config":{"name":)" + f.text("Hook") + R"(,"trigger":)" +
                                       f.choice(triggers) + R"(,"destination_kind":)" + f.choice(kinds) +
                                       R"(,"format":)" + f.choice(formats) +
                                       R"(,"scope":{"kind":"all_notes"},"sections":["transcript","summary"]})" +
                                       (b < 0x80 ? std::string() : R"(,"expected_revision":)" + f.number(1)) +
                                       R"(,"enabled":)" + f.boolean(true));
     }},
    {"automation.enable", Kind::Call, [](Fields& f) {
       return family("automation", action("enable") + R"(,"id":)" + f.id("rule_id", "id") + R"(,"enabled":)" +
                                       f.boolean(true));
     }},
    {"automation.remove", Kind::Call, [](Fields& f) {
       return family("automation", action("remove") + R"(,"id":)" + f.id("rule_id", "id") +
                                       R"(,"expected_revision":)" + f.number(1) + R"(,"now_ms":)" +
                                       f.signed_number(1'700'000'000'000));
     }},
    {"automation.cleanup", Kind::Call, [](Fields& f) {
       return family("automation", action("cleanup") + R"(,"before_ms":)" + f.signed_number(1'800'000'000'000) +
                                       R"(,"limit":)" + f.number(100));
     }},
    {"automation.step", Kind::Call, [](Fields& f) {
       return family("automation", action("step") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"automation.next", Kind::Call, [](Fields& f) {
       return family("automation", action("next") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"automation.part", Kind::Call, [](Fields& f) {
       return family("automation", action("part") + R"(,"id":)" + f.id("id") + R"(,"attempt_id":)" +
                                       f.id("attempt_id") + R"(,"sequence":)" + f.number(0) + R"(,"now_ms":)" +
                                       f.signed_number(1'700'000'000'001));
     }},
    {"automation.publish_folder", Kind::Call, [](Fields& f) {
       const fs::path folder = surroundings().folder / "automation";
       std::error_code ignored;
       fs::create_directories(folder, ignored);
       return family("automation", action("publish_folder") + R"(,"id":)" + f.id("id") + R"(,"attempt_id":)" +
                                       f.id("attempt_id") + R"(,"directory":)" + f.text(folder.string()) +
                                       R"(,"now_ms":)" + f.signed_number(1'700'000'000'001));
     }},
    {"automation.complete", Kind::Call, [](Fields& f) {
       static constexpr std::string_view results[] = {
           R"({"kind":"saved"})", R"({"kind":"http","status":204})", R"({"kind":"http","status":503})",
           R"({"kind":"http","status":429,"retry_after_ms":120000})", R"({"kind":"failed","code":"network"})",
           R"({"kind":"failed","code":"paused"})"};
       return family("automation", action("complete") + R"(,"id":)" + f.id("id") + R"(,"attempt_id":)" +
                                       f.id("attempt_id") + R"(,"result":)" +
                                       std::string(results[f.byte() % std::size(results)]) + R"(,"now_ms":)" +
                                       f.signed_number(1'700'000'000'002));
     }},
    {"automation.retry", Kind::Call, [](Fields& f) {
       return family("automation", action("retry") + R"(,"id":)" + f.id("id") + R"(,"now_ms":)" +
                                       f.signed_number(1'700'000'000'003));
     }},
    {"automation.cancel", Kind::Call, [](Fields& f) {
       return family("automation", action("cancel") + R"(,"id":)" + f.id("id"));
     }},
    {"automation.history", Kind::Call, [](Fields&) { return family("automation", action("history")); }},
    // cloud commands of the desk device, carried by "direct"
    {"cloud.control_list", Kind::Call, [](Fields&) { return direct_command(R"("action":"cloud","command":{"action":"control_list"})"); }},
    {"cloud.links", Kind::Call, [](Fields&) { return direct_command(R"("action":"cloud","command":["links"])"); }},
    {"cloud.control_offer", Kind::Call, [](Fields& f) {
       return direct_command(R"("action":"cloud","command":{"action":"control_offer","integration_id":)" +
                             f.id("integration_id") + "}");
     }},
    {"cloud.control_accept", Kind::Call, [](Fields& f) {
       const std::string desk = R"({"account_id":")" + std::string(kPeerAccount) + R"(","device_id":")" +
                                std::string(kPeerDevice) + R"(","endpoint_id":")" + peer_endpoint() + R"("})";
       const std::string own = R"({"account_id":")" + std::string(kPeerAccount) + R"(","device_id":")" +
                               std::string(kPeerDevice) + R"(","endpoint_id":")" + g_own_endpoint + R"("})";
       return direct_command(
           R"("action":"cloud","command":{"action":"control_accept","offer":{"version":)" + f.number(1) +
           R"(,"integration":{"id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","provider":"onedrive","grant_id":"0b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b","enabled":)" +
           f.boolean(true) + R"(},"sender":)" + desk + R"(,"recipient":)" + own + R"(,"key_id":)" + f.id("key_id") +
           R"(,"key":)" + f.text("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=") + R"(,"data_namespace":)" +
           f.text(std::string(64, 'a')) + R"(,"receipt_namespace":)" + f.text(std::string(64, 'b')) +
           R"(,"credential":{"grant_id":"0b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b","provider":"onedrive","registration_id":"r","credential_version":)" +
           f.number(1) + R"(,"refresh_token":)" + f.text("token") + R"(},"received_direct":null}})");
     }},
    {"cloud.control_confirm", Kind::Call, [](Fields& f) {
       return direct_command(R"("action":"cloud","command":{"action":"control_confirm","ack":{"integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","key_id":)" +
                             f.id("key_id") + "}}");
     }},
    {"cloud.status", Kind::Call, [](Fields& f) {
       return direct_command(R"("action":"cloud","command":{"action":"status","integration_id":)" +
                             f.id("integration_id") + "}");
     }},
    // translations
    {"translation.preferences", Kind::Call, [](Fields& f) {
       const std::uint8_t shape = f.byte();
       return family("translation", action("preferences") +
                                        (shape & 1 ? R"(,"target_language":)" + f.text("fr") : std::string()) +
                                        (shape & 2 ? R"(,"automatic":)" + f.boolean(true) : std::string()) +
                                        (shape & 4 ? R"(,"device_language":)" + f.text("en-US") : std::string()));
     }},
    {"translation.scopes", Kind::Call, [](Fields&) { return family("translation", action("scopes")); }},
    {"translation.view", Kind::Call, [](Fields& f) {
       static constexpr std::string_view scopes[] = {"document", "notebook"};
       return family("translation", action("view") + R"(,"scope":)" + f.choice(scopes) + R"(,"scope_id":)" +
                                        f.id("document_id", "scope_id") + R"(,"target_language":)" + f.text("fr"));
     }},
    {"translation.prepare", Kind::Call, [](Fields& f) {
       static constexpr std::string_view scopes[] = {"document", "notebook"};
       return family("translation", action("prepare") + R"(,"scope":)" + f.choice(scopes) + R"(,"scope_id":)" +
                                        f.id("document_id", "scope_id") + R"(,"target_language":)" + f.text("fr") +
                                        R"(,"context_tokens":)" + f.number(4096) + R"(,"chunk_bytes":)" +
                                        f.number(2048));
     }},
    {"translation.checkpoint", Kind::Call, [](Fields& f) {
       return family("translation", action("checkpoint") + R"(,"job_id":)" + f.id("id") + R"(,"index":)" +
                                        f.number(0) + R"(,"revision":)" + f.number(f.seq().number_of("revision")) +
                                        R"(,"raw":)" + f.text(R"({"items":["Bonjour","Vendredi","Document"]})") +
                                        R"(,"model_id":)" + f.text("llm") + R"(,"now_ms":)" +
                                        f.signed_number(1'700'000'000'000));
     }},
    {"translation.correct", Kind::Call, [](Fields& f) {
       static constexpr std::string_view scopes[] = {"document", "notebook"};
       return family("translation", action("correct") + R"(,"scope":)" + f.choice(scopes) + R"(,"id":)" +
                                        f.id("id") + R"(,"before":)" + f.text("Bonjour") + R"(,"text":)" +
                                        f.text("Salut") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'001));
     }},
    {"translation.pause", Kind::Call, [](Fields& f) {
       static constexpr std::string_view reasons[] = {"output_limit", "provider_failed", "invalid_translation"};
       return family("translation", action("pause") + R"(,"job_id":)" + f.id("id") + R"(,"reason":)" +
                                        f.choice(reasons));
     }},
    {"translation.retry", Kind::Call, [](Fields& f) {
       static constexpr std::string_view scopes[] = {"document", "notebook"};
       return family("translation", action("retry") + R"(,"scope":)" + f.choice(scopes) + R"(,"scope_id":)" +
                                        f.id("document_id", "scope_id") + R"(,"target_language":)" + f.text("fr"));
     }},
    {"translation.repair", Kind::Call, [](Fields& f) {
       static constexpr std::string_view reasons[] = {"output_limit", "context_too_small", "provider_timeout"};
       return family("translation", action("repair") + R"(,"job_id":)" + f.id("id") + R"(,"reason":)" +
                                        f.choice(reasons));
     }},
    {"translation.contract", Kind::Call, [](Fields& f) {
       return family("translation", action("contract") + R"(,"legacy":)" + f.boolean());
     }},
    {"cloud.prepare", Kind::Call, [](Fields& f) { return cloud_object_command(f, "prepare"); }},
    {"cloud.outgoing", Kind::Call, [](Fields& f) { return cloud_object_command(f, "outgoing"); }},
    {"cloud.read", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "read", R"("object_id":)" + f.id("object_id") + R"(,"offset":)" + f.number(0));
     }},
    {"cloud.uploaded", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "uploaded", R"("object_id":)" + f.id("object_id"));
     }},
    {"cloud.receive_begin", Kind::Call, [](Fields& f) {
       const std::string_view channels[] = {"delta", "receipt"};
       return cloud_object_command(f, "receive_begin", R"("key_id":)" + f.id("key_id") + R"(,"channel":)" +
                                                           f.choice(channels) + R"(,"object_id":)" +
                                                           f.id("object_id") + R"(,"bytes":)" + f.number(44));
     }},
    {"cloud.receive_part", Kind::Call, [](Fields& f) {
       const auto& data = f.seq().texts["data"];
       return cloud_object_command(f, "receive_part", R"("object_id":)" + f.id("object_id") + R"(,"offset":)" +
                                                          f.number(0) + R"(,"data":)" +
                                                          f.text(data.empty() ? std::string(60, 'A') : data.back()));
     }},
    {"cloud.receive_cancel", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "receive_cancel", R"("object_id":)" + f.id("object_id"));
     }},
    {"cloud.receive_finish", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "receive_finish", R"("object_id":)" + f.id("object_id"));
     }},
    {"cloud.apply", Kind::Call, [](Fields& f) { return cloud_object_command(f, "apply"); }},
    {"cloud.collect_ready", Kind::Call, [](Fields& f) { return cloud_object_command(f, "collect_ready"); }},
    {"cloud.collect", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "collect", R"("object_id":)" + f.id("object_id"));
     }},
    {"cloud.reconcile_direct", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "reconcile_direct", R"("limit":)" + f.number(32));
     }},
    {"cloud.replay_known_delta", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "replay_known_delta", R"("key_id":)" + f.id("key_id") + R"(,"object_id":)" +
                                                                f.id("object_id") + R"(,"bytes":)" + f.number(44));
     }},
    {"cloud.maintenance_receipts", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "maintenance_receipts", R"("after":)" + f.number(0) + R"(,"limit":)" +
                                                                  f.number(2));
     }},
    {"cloud.garbage_list", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "garbage_list", R"("after":)" + f.number(0) + R"(,"limit":)" + f.number(32));
     }},
    {"cloud.garbage_authorize", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "garbage_authorize", R"("object_id":)" + f.id("object_id"));
     }},
    {"cloud.garbage_deleted", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "garbage_deleted", R"("object_id":)" + f.id("object_id"));
     }},
    // cloud_integrations of this device's account: a CloudKit integration and its reservations
    {"cloud_integrations.cleanup_revoked", Kind::Call,
     [](Fields& f) { return integrations_command(f, "cleanup_revoked"); }},
    {"cloud_integrations.list", Kind::Call, [](Fields& f) { return integrations_command(f, "list"); }},
    {"cloud_integrations.configure", Kind::Call, [](Fields& f) {
       return integrations_command(
           f, "configure",
           R"(,"integration":{"id":")" + std::string(kCloudKitIntegration) +
               R"(","provider":"icloud","grant_id":"0b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b","enabled":)" +
               f.boolean(true) + R"(},"credential":)" + cloudkit_credential(f, f.number(1)));
     }},
    {"cloud_integrations.disable", Kind::Call, [](Fields& f) {
       return integrations_command(f, "disable", R"(,"integration_id":)" + f.id("id", "integration_id"));
     }},
    {"cloud_integrations.credentials", Kind::Call, [](Fields& f) {
       return integrations_command(f, "credentials", R"(,"integration_id":)" + f.id("id", "integration_id"));
     }},
    {"cloud_integrations.update_credential", Kind::Call, [](Fields& f) {
       return integrations_command(
           f, "update_credential",
           R"(,"integration_id":)" + f.id("id", "integration_id") + R"(,"credential":)" +
               cloudkit_credential(f, f.number(f.seq().number_of("credential_version", 1) + 1)));
     }},
    {"cloud_integrations.cloudkit_reserve", Kind::Call, [](Fields& f) {
       return integrations_command(
           f, "cloudkit_reserve",
           R"(,"integration_id":)" + f.id("id", "integration_id") +
               R"(,"grant_id":"0b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b","credential_version":)" +
               f.number(f.seq().number_of("credential_version", 1)) + R"(,"request_id":)" + f.id("none") +
               R"(,"container":"iCloud.app.quadrel","environment":"production","api_token_sha256":)" +
               f.text(core::text::sha256_hex("api-token")) + R"(,"now_ms":)" + f.number(1000));
     }},
    {"cloud_integrations.cloudkit_settle", Kind::Call, [](Fields& f) {
       static constexpr std::string_view kOutcomes[] = {
           R"({"kind":"not_sent"})", R"({"kind":"response","successor":"next-token"})",
           R"({"kind":"authentication_rejected"})", R"({"kind":"uncertain"})", R"({"kind":"response"})"};
       const std::uint8_t which = f.byte();
       return integrations_command(f, "cloudkit_settle",
                                   reservation_members(f) + R"(,"outcome":)" +
                                       std::string(kOutcomes[which % std::size(kOutcomes)]));
     }},
    {"cloud_integrations.cloudkit_reject", Kind::Call,
     [](Fields& f) { return integrations_command(f, "cloudkit_reject", reservation_members(f)); }},
    // legacy_recovery: heads of the recordings made here, entries by the archive ids answered
    {"legacy_recovery.inspect_head", Kind::Call, [](Fields& f) {
       return family("legacy_recovery", action("inspect_head") + R"(,"head":)" +
                                            sync_head_json(f, f.id("recording_id", "id")));
     }},
    {"legacy_recovery.retain", Kind::Call, [](Fields& f) {
       return family("legacy_recovery",
                     action("retain") + R"(,"head":)" + sync_head_json(f, f.id("recording_id", "id")));
     }},
    {"legacy_recovery.list", Kind::Call, [](Fields& f) {
       const std::uint8_t b = f.byte();
       return family("legacy_recovery",
                     action("list") + (b == 0 ? "" : R"(,"after":)" + f.signed_number(static_cast<std::int64_t>(
                                                                           f.seq().number_of("next")))));
     }},
    {"legacy_recovery.get", Kind::Call, [](Fields& f) {
       return family("legacy_recovery", action("get") + R"(,"id":)" + f.id("id"));
     }},
    {"legacy_recovery.keep_copy", Kind::Call, [](Fields& f) {
       return family("legacy_recovery", action("keep_copy") + R"(,"id":)" + f.id("id"));
     }},
    {"legacy_recovery.dismiss", Kind::Call, [](Fields& f) {
       return family("legacy_recovery", action("dismiss") + R"(,"id":)" + f.id("id"));
     }},
    // review of forked records
    {"conflicts.list", Kind::Call, [](Fields& f) {
       const std::string after = f.byte() < 0xC0 ? std::string("null") : f.signed_number(0);
       return family("conflicts", action("list") + R"(,"after":)" + after + R"(,"history":)" + f.boolean(true));
     }},
    {"conflicts.get", Kind::Call, [](Fields& f) {
       static constexpr std::string_view kinds[] = {"notes", "documents", "task_columns", "audio"};
       const std::string before = f.byte() < 0xC0 ? std::string("null") : f.signed_number(0);
       return family("conflicts", action("get") + R"(,"kind":)" + f.choice(kinds) + R"(,"key":[)" + f.id("id") +
                                      R"(],"before":)" + before + R"(,"history":)" + f.boolean(true));
     }},
    {"conflicts.resolve", Kind::Call, [](Fields& f) {
       static constexpr std::string_view kinds[] = {"notes", "documents", "task_columns", "audio"};
       return family("conflicts", action("resolve") + R"(,"kind":)" + f.choice(kinds) + R"(,"key":[)" + f.id("id") +
                                      R"(],"expected":[)" + f.id("expected") + R"(],"chosen":)" +
                                      f.id("expected", "revision") + R"(,"restore":)" + f.boolean());
     }},
    // sharing
    {"sharing.authorize", Kind::Call, [](Fields& f) {
       static constexpr std::string_view shares[] = {"share-a", "share-b"};
       static constexpr std::string_view kinds[] = {"note", "notebook", "folder"};
       return family("sharing", action("authorize") + R"(,"share_id":)" + f.choice(shares) +
                                    R"(,"resource_kind":)" + f.choice(kinds) + R"(,"resource_id":)" + f.id("id") +
                                    R"(,"recipient_email":)" + f.text(" Ana@Example.test") +
                                    R"(,"include_media":)" + f.boolean());
     }},
    {"sharing.accept", Kind::Call, [](Fields& f) {
       static constexpr std::string_view shares[] = {"share-b", "share-a"};
       static constexpr std::string_view kinds[] = {"note", "notebook", "folder"};
       return family("sharing", action("accept") + R"(,"share_id":)" + f.choice(shares) + R"(,"owner_account":)" +
                                    f.text("9a1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a") + R"(,"resource_kind":)" +
                                    f.choice(kinds) + R"(,"resource_id":)" + f.id("id") + R"(,"generation":)" +
                                    f.number(2) + R"(,"include_media":)" + f.boolean());
     }},
    {"sharing.revoke", Kind::Call, [](Fields& f) {
       static constexpr std::string_view shares[] = {"share-a", "share-b", "share-c"};
       return family("sharing", action("revoke") + R"(,"share_id":)" + f.choice(shares));
     }},
    {"sharing.list", Kind::Call, [](Fields&) { return family("sharing", action("list")); }},
    {"sharing.media_list", Kind::Call, [](Fields& f) {
       return family("sharing", action("media_list") + R"(,"share_id":"share-b","document_id":)" +
                                    f.id("document_id", "id") + R"(,"after":)" + f.number(0) +
                                    R"(,"expected_version":)" + f.number(1));
     }},
    {"sharing.media_read", Kind::Call, [](Fields& f) {
       return family("sharing", action("media_read") + R"(,"share_id":"share-b","document_id":)" +
                                    f.id("document_id", "id") + R"(,"id":)" + f.text(std::string(64, 'a')) +
                                    R"(,"part":)" + f.number(0) + R"(,"expected_version":)" + f.number(1));
     }},
    {"direct.shared_media", Kind::Call, [](Fields& f) {
       static constexpr std::string_view steps[] = {"media_begin", "media_finish"};
       return direct_command(R"("action":"shared","scope":{"include_media":true,"recipient_email":"ana@example.test",)"
                             R"("share_id":"share-b","owner_account":)" + f.text(std::string(kPeerAccount)) +
                             R"(,"recipient_account":"9a1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a","resource_kind":"note",)"
                             R"("resource_id":)" + f.id("id") + R"(,"generation":)" + f.number(2) +
                             R"(,"owner_device":")" + std::string(kPeerDevice) + R"(","owner_endpoint":")" +
                             peer_endpoint() + R"(","recipient_device":"rd","recipient_endpoint":"re"},)"
                             R"("command":{"action":)" + f.choice(steps) + R"(,"version":)" + f.number(1) +
                             R"(,"id":)" + f.text(std::string(64, 'a')) + "}");
     }},
    {"sharing.transfer", Kind::Call, [](Fields& f) {
       return family("sharing", action("transfer") +
                                    R"(,"scope":{"recipient_email":"ana@example.test","share_id":"share-a",)"
                                    R"("owner_account":)" + f.text(std::string(kPeerAccount)) +
                                    R"(,"recipient_account":"9a1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a",)"
                                    R"("resource_kind":"note","resource_id":)" + f.id("id") + R"(,"generation":)" +
                                    f.number(1) + R"(,"owner_device":"od","owner_endpoint":"oe",)"
                                    R"("recipient_device":"rd","recipient_endpoint":"re"},"command":{"action":"snapshot"})");
     }},
    {"direct.shared", Kind::Call, [](Fields& f) {
       // "snapshot" passes over the members of "part".
       static constexpr std::string_view steps[] = {"snapshot", "part"};
       return direct_command(R"("action":"shared","scope":{"recipient_email":"ana@example.test","share_id":)" +
                             f.id("share_id") + R"(,"owner_account":"9a1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a",)"
                             R"("recipient_account":)" + f.text(std::string(kPeerAccount)) +
                             R"(,"resource_kind":"notebook","resource_id":)" + f.id("id") + R"(,"generation":)" +
                             f.number(1) + R"(,"owner_device":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e",)"
                             R"("owner_endpoint":"oe","recipient_device":")" + std::string(kPeerDevice) +
                             R"(","recipient_endpoint":")" + peer_endpoint() + R"("},"command":{"action":)" +
                             f.choice(steps) + R"(,"version":)" + f.number(1) + R"(,"part":)" + f.number(0) + "}");
     }},
    {"notebook_overview.shared_map", Kind::Call, [](Fields& f) {
       return family("notebook_overview", action("shared_map") + R"(,"owner_account":)" +
                                              f.text("9a1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a") + R"(,"notebook_id":)" +
                                              f.id("notebook_id", "id") + R"(,"command":{"action":"get"})");
     }},
};
constexpr std::size_t kTemplateCount = std::size(kTemplates);

// ---- seeds: real flows, every field at its sensible value ----
// A step is a template's name, or "name:hex" with its first field bytes.

struct Seed {
  std::string_view name;
  std::vector<std::string_view> steps;
};

const std::vector<Seed> kSeeds = {
    {"task_board",
     {"documents.create", "task_columns.list", "task_columns.create", "tasks.create", "tasks.create",
      "tasks.create:02", "tasks.create:01", "tasks.move", "tasks.move:0000ff", "tasks.move_to_column", "tasks.edit",
      "tasks.archive", "tasks.query", "tasks.query:ff", "tasks.query:fc", "tasks.list", "task_columns.create",
      "task_columns.rename", "task_columns.move", "task_columns.archive", "capture_priority.reserve", "tasks.create", "tasks.query",
      "capture_priority.release", "reopen", "tasks.list", "tasks.sources", "tasks.query"}},
    {"record_pause_finish",
     {"create", "capture_priority.reserve", "append", "append", "capture_control.pause",
      "capture_control.pause_progress", "capture_control.resume", "append", "gap", "append",
      "capture_control.add_marker", "capture_control.markers", "capture_control.edit_marker", "live_capture.read",
      "finish", "capture_priority.release", "get", "list", "delete", "list"}},
    {"two_sources_reopen",
     {"capture_sources.create", "append", "append", "reopen", "append", "live_capture.read", "finish", "reopen",
      "list", "render_wav", "import_wav", "get"}},
    {"transcribe_and_speakers",
     {"create", "append", "append", "append", "append", "finish", "transcription_job.local_begin",
      "transcription_job.local_checkpoint", "transcription_job.finish", "transcription_job.list", "speakers.save",
      "speakers.list", "speakers.rename", "speakers.assign", "speakers.select", "get", "delete"}},
    {"audio_tracks",
     {"create", "append", "append", "append", "finish", "audio.start", "audio.step", "audio.step", "audio.step",
      "audio.list", "audio.select", "audio.render", "audio.export_start", "audio.export_step", "audio.export_step",
      "audio.preview_start", "audio.voice_begin", "audio.voice_part", "audio.voice_part:0001", "audio.voice_finish",
      "audio.voice_status",
      "audio.voice_cleanup", "delete"}},
    {"peer_jobs",
     {"create", "append", "append", "finish", "transcription_job.find", "transcription_job.begin",
      "transcription_job.prepare", "transcription_job.prepare", "transcription_job.prepare",
      "transcription_job.part", "transcription_job.checkpoint", "transcription_job.get", "desktop_job.incoming",
      "desktop_job.incoming:0003", "desktop_job.start", "desktop_job.audio_step", "desktop_job.checkpoint", "desktop_job.pause",
      "transcription_job.end"}},
    {"settings_session_budgets",
     {"settings", "patch_settings", "set_settings", "validate_model", "account_session.save", "account_session.load",
      "reopen", "account_session.load", "account_session.clear", "inference_budget", "separation_budget",
      "rudozazirer_budget", "live_capture.budget", "sync_probe", "sync_verify", "snapshot", "cleanup_scratch",
      "notes_contract"}},
    {"sync_round_trip",
     {"create", "append", "append", "finish", "sync_inventory", "sync_object", "sync_stage", "sync_object:0001",
      "sync_stage", "sync_ack", "sync_inventory", "sync_apply", "capture_priority.reserve", "sync_inventory",
      "sync_object", "sync_ack", "capture_priority.release", "delete", "sync_inventory", "reopen", "sync_inventory"}},
    {"storage_pressure",
     {"create", "append", "free_space.low", "append", "gap", "capture_sources.create", "audio.start", "finish",
      "list"}},
    {"documents",
     {"documents.create", "documents.add_text", "documents.add_text", "documents.move_block", "documents.edit_text",
      "documents.update_text", "documents.remove_block", "documents.removed_blocks", "documents.rename",
      "documents.organize", "documents.list", "create", "append", "finish", "documents.for_recording",
      "documents.get", "reopen", "documents.list", "documents.get_attachment"}},
    {"attachments",
     {"documents.create", "documents.begin_attachment", "documents.append_attachment",
      "documents.append_attachment:00", "documents.finish_attachment", "documents.get_attachment",
      "documents.attachment_thumbnail", "documents.attachment_thumbnail", "documents.read_attachment_chunk",
      "extraction.capabilities", "extraction.step", "extraction.import_page", "extraction.import_page",
      "extraction.status", "extraction.reset", "documents.begin_attachment", "documents.append_attachment",
      "documents.abort_attachment", "documents.abort_attachment", "reopen", "documents.attachment_thumbnail"}},
    {"notes",
     {"create", "append", "append", "finish", "set_transcript", "prepare_notes", "edit", "edit", "export_markdown",
      "set_transcript", "capture_priority.reserve", "prepare_notes", "capture_priority.release", "reopen",
      "export_markdown"}},
    {"generated_notes",
     {"create", "append", "finish", "set_transcript", "prepare_notes", "save_generated", "save_generated",
      "export_markdown", "capture_priority.reserve", "save_generated", "capture_priority.release", "reopen",
      "export_markdown"}},
    {"task_imports",
     {"create", "append", "finish", "set_transcript", "prepare_notes", "save_generated", "tasks.list",
      "tasks.process_next", "save_generated", "tasks.import_actions", "tasks.process_next", "output.get",
      "tasks.import_output", "capture_priority.reserve", "tasks.process_next", "capture_priority.release", "reopen",
      "tasks.process_next", "tasks.list"}},
    {"outputs",
     {"documents.create", "output.get", "generation_job.outputs", "output.select", "output.edit",
      "output.compare", "output.select", "capture_priority.reserve", "output.edit", "capture_priority.release",
      "reopen", "output.get"}},
    {"notebooks",
     {"notebooks.create", "notebooks.create", "documents.create", "notebooks.assign", "notebooks.list",
      "notebooks.rename", "create", "notebooks.list", "notebooks.delete", "notebooks.assign", "reopen",
      "notebooks.list"}},
    {"device_pairing",
     {"pairing.status", "pairing.create", "account_session.save", "pairing.create", "pairing.show", "pairing.lookup",
      "pairing.create", "reopen", "pairing.status", "pairing.clear", "pairing.show", "fleet_pairing.choice",
      "fleet_pairing.dismiss", "fleet_pairing.choice", "fleet_pairing.pending", "fleet_pairing.sent"}},
    {"peer_roster",
     {"peers.identity", "peers.list", "peers.decide", "account_session.save", "peers.reconcile", "peers.decide_from_roster",
      "peers.list", "peers.decide:02", "peers.reconcile", "reopen", "peers.list", "account_session.clear",
      "peers.reconcile"}},
    {"direct_records",
     {"create", "append", "append", "finish", "direct.change_hint", "direct.flush", "direct.flush", "direct.flush",
      "direct.flush", "direct.flush", "direct.flush", "direct.inventory", "direct.part", "direct.advance",
      "direct.cursor", "reopen", "direct.cursor", "capture_priority.reserve", "direct.flush", "direct.change_hint",
      "capture_priority.release", "direct.receive", "direct.project", "direct.untrusted", "delete", "direct.flush",
      "direct.inventory"}},
    {"fail_and_processing",
     {"create", "append", "fail", "set_processing", "get", "capture_sources.create", "append", "delete", "reopen",
      "list"}},
    {"mind_map",
     {"documents.create", "mind_map.add_node", "mind_map.add_node", "mind_map.add_node", "mind_map.edit_node",
      "mind_map.collapse", "mind_map.get", "mind_map.connect", "mind_map.edit_edge", "mind_map.reparent",
      "mind_map.position", "mind_map.parent_choices", "capture_priority.reserve", "mind_map.edit_node",
      "mind_map.sources", "mind_map.import_output", "capture_priority.release", "mind_map.archive_node",
      "mind_map.archive_edge", "mind_map.import_summary", "reopen", "mind_map.get"}},
    {"generation_listings",
     {"documents.create", "generation_job.list_document", "generation_job.outputs", "generation_job.begin_document",
      "create", "append", "finish", "generation_job.list", "generation_job.get", "capture_priority.reserve",
      "generation_job.outputs", "generation_job.list_document", "capture_priority.release", "reopen",
      "generation_job.outputs"}},
    {"notebook_overview",
     {"notebooks.create", "documents.create", "notebooks.assign", "notebook_overview.get",
      "notebook_overview.auto_update", "notebook_overview.automatic_for_document", "notebook_overview.versions",
      "notebook_overview.select", "notebook_overview.edit", "notebook_overview.map", "capture_priority.reserve",
      "notebook_overview.get", "capture_priority.release", "notebooks.rename", "reopen", "notebook_overview.get"}},
    {"search_index",
     {"documents.create", "documents.add_text", "search.status", "search.step", "search.step", "search.step",
      "search.step", "search.step", "search.step:ff", "search.status", "capture_priority.reserve", "search.step",
      "search.status", "capture_priority.release", "documents.add_text", "search.rebuild", "search.step",
      "search.close", "search.close", "reopen", "search.step", "search.status"}},
    {"generation_parts",
     {"documents.create", "documents.add_text", "documents.add_text", "generation_job.begin_desktop",
      "generation_job.merge_preview", "generation_job.attempt", "generation_job.checkpoint",
      "generation_job.checkpoint", "generation_job.checkpoint", "generation_job.get", "generation_job.rebudget",
      "capture_priority.reserve", "generation_job.begin_desktop", "capture_priority.release", "reopen",
      "generation_job.begin_desktop", "generation_job.rebudget:ff"}},
    {"search_query",
     {"documents.create", "documents.add_text", "search.step", "search.step", "search.step", "search.step",
      "search.query", "search.devices", "search.semantic_next", "search.semantic_next", "search.semantic_commit",
      "search.semantic_query", "search.semantic_query:80", "documents.add_text", "search.semantic_query:80",
      "capture_priority.reserve", "search.query", "capture_priority.release", "search.rebuild",
      "search.semantic_commit", "reopen", "search.query"}},
    {"image_transfer",
     {"documents.create", "generation_job.image_start", "generation_job.image_step", "generation_job.image_release",
      "generation_job.image_step", "capture_priority.reserve", "generation_job.image_start",
      "capture_priority.release", "reopen", "generation_job.image_release"}},
    {"exports",
     {"create", "append", "append", "finish", "set_transcript", "speakers.save", "documents.for_recording",
      "export.authorize", "export.render", "export.history", "export.finish", "export.finish", "export.release",
      "export.render", "capture_priority.reserve", "export.render", "export.authorize",
      "capture_priority.release", "reopen", "export.history", "export.cleanup", "export.options"}},
    {"automations",
     {"create", "append", "append", "finish", "documents.for_recording", "automation.save", "automation.rules",
      "set_transcript", "automation.step", "automation.next", "automation.part", "automation.publish_folder",
      "automation.complete", "automation.history", "capture_priority.reserve", "automation.step",
      "capture_priority.release", "automation.retry", "automation.cancel", "automation.enable", "automation.remove",
      "automation.cleanup", "reopen", "automation.rules", "automation.history"}},
    {"generation_finish",
     {"documents.create", "documents.add_text", "documents.add_text", "generation_job.begin_local",
      "generation_job.attempt", "generation_job.checkpoint", "generation_job.events_ledger_state",
      "generation_job.reconciliation_preview", "generation_job.finish", "generation_job.get", "generation_job.finish",
      "capture_priority.reserve", "generation_job.finish", "capture_priority.release", "reopen",
      "generation_job.finish"}},
    {"assistant",
     {"documents.create", "documents.add_text", "assistant.grant", "assistant.tools", "assistant.authorize:0001",
      "assistant.call:000005", "assistant.call:000005", "assistant.call:000004", "assistant.call:000003",
      "assistant.call:000001", "assistant.list", "assistant.update", "assistant.grant:80",
      "capture_priority.reserve", "assistant.call:000005", "capture_priority.release", "reopen", "assistant.tools",
      "assistant.revoke", "assistant.tools"}},
    {"direct_inbox",
     {"create", "append", "finish", "direct.flush", "direct.flush", "direct.flush", "direct.inventory",
      "direct.begin", "direct.receive", "direct.begin", "direct.finish", "capture_priority.reserve", "direct.begin",
      "direct.project", "capture_priority.release", "direct.receive", "direct.finish", "direct.project", "reopen",
      "direct.begin", "direct.finish", "direct.project"}},
    {"cloud_links",
     {"account_session.save", "cloud.control_list", "cloud.control_accept", "cloud.links", "cloud.control_offer",
      "cloud.control_accept", "cloud.control_confirm", "cloud.status", "capture_priority.reserve", "cloud.links",
      "capture_priority.release", "reopen", "cloud.links", "account_session.clear", "cloud.links"}},
    {"translations",
     {"create", "append", "append", "finish", "set_transcript", "documents.for_recording", "translation.preferences",
      "translation.scopes", "translation.prepare", "translation.checkpoint", "translation.view", "translation.correct",
      "translation.prepare", "translation.pause", "translation.repair", "translation.retry", "translation.prepare",
      "capture_priority.reserve", "translation.checkpoint", "translation.view", "capture_priority.release",
      "translation.contract", "reopen", "translation.view", "translation.preferences"}},
    {"cloud_objects",
     {"account_session.save", "cloud.control_accept", "cloud.control_offer", "cloud.control_confirm", "create",
      "append", "finish", "cloud.prepare", "cloud.prepare", "cloud.outgoing", "cloud.read", "cloud.uploaded",
      "cloud.uploaded", "cloud.receive_begin", "cloud.receive_part", "cloud.receive_finish", "cloud.apply",
      "capture_priority.reserve", "cloud.apply", "capture_priority.release", "cloud.apply", "cloud.status",
      "cloud.replay_known_delta", "cloud.reconcile_direct", "cloud.maintenance_receipts", "cloud.garbage_list",
      "cloud.garbage_authorize", "cloud.garbage_deleted", "cloud.collect", "cloud.collect_ready",
      "cloud.receive_cancel", "reopen", "cloud.receive_finish", "cloud.apply"}},
    {"cloud_integrations",
     {"cloud_integrations.list", "account_session.save", "cloud_integrations.list", "cloud_integrations.configure",
      "cloud_integrations.list", "cloud_integrations.credentials", "cloud_integrations.cloudkit_reserve",
      "cloud_integrations.cloudkit_reserve", "cloud_integrations.cloudkit_settle:01",
      "cloud_integrations.cloudkit_reserve", "cloud_integrations.cloudkit_settle:02",
      "cloud_integrations.cloudkit_reject", "cloud_integrations.update_credential", "capture_priority.reserve",
      "cloud_integrations.cloudkit_reserve", "cloud_integrations.cloudkit_settle", "capture_priority.release",
      "cloud_integrations.cleanup_revoked", "reopen", "cloud_integrations.disable", "cloud_integrations.list",
      "account_session.clear", "cloud_integrations.list"}},
    {"legacy_recovery",
     {"create", "append", "finish", "sync_inventory", "legacy_recovery.inspect_head", "sync_object", "sync_stage",
      "sync_object:0001", "sync_stage", "sync_inventory", "legacy_recovery.inspect_head", "legacy_recovery.retain",
      "legacy_recovery.retain", "legacy_recovery.list", "legacy_recovery.get", "legacy_recovery.keep_copy",
      "legacy_recovery.keep_copy", "list", "legacy_recovery.dismiss", "capture_priority.reserve",
      "legacy_recovery.get", "capture_priority.release", "reopen", "legacy_recovery.list:01"}},
    {"conflicts",
     {"create", "append", "finish", "edit", "conflicts.list", "edit", "conflicts.list", "conflicts.list",
      "conflicts.get", "conflicts.resolve", "conflicts.resolve", "conflicts.get", "capture_priority.reserve",
      "conflicts.list", "conflicts.resolve", "capture_priority.release", "reopen", "conflicts.get",
      "conflicts.resolve"}},
    {"sharing",
     {"documents.create", "sharing.authorize", "account_session.save", "sharing.authorize", "sharing.authorize",
      "sharing.authorize:01", "sharing.accept", "sharing.accept", "sharing.accept:000000ff", "reopen",
      "sharing.revoke", "sharing.authorize", "sharing.list", "sharing.transfer", "account_session.clear",
      "sharing.revoke", "sharing.revoke:02", "direct.shared", "direct.shared:01", "notebook_overview.shared_map"}},
};

std::size_t template_index(std::string_view name) {
  for (std::size_t i = 0; i < kTemplateCount; ++i) {
    if (kTemplates[i].name == name) return i;
  }
  fail("a seed names no template", std::string(name));
}

void write_seeds(const fs::path& folder) {
  fs::create_directories(folder);
  for (const Seed& seed : kSeeds) {
    std::string bytes;
    for (std::string_view step : seed.steps) {
      const std::size_t colon = step.find(':');
      const std::string_view hex = colon == std::string_view::npos ? std::string_view() : step.substr(colon + 1);
      bytes += static_cast<char>(template_index(step.substr(0, colon)));
      bytes += static_cast<char>(hex.size() / 2);
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
      }
    }
    std::ofstream(folder / seed.name, std::ios::binary) << bytes;
  }
}

// ---- running one input ----

Value call(const std::string& command) {
  if (g_trace) std::fprintf(stderr, "%s\n", command.c_str());
  Value answer = timed([&] { return zelvan_call(command.c_str()); }, command);
  if (g_count) ++g_stats.by_command[command_name(command)][answer_ok(answer) ? 0 : 1];
  return answer;
}

bool refused_for_capture(const Value& answer) {
  const Value* error = answer.find("error");
  return error != nullptr && error->is_object() && error->find("code") != nullptr &&
         *error->find("code") == Value("capture_priority");
}

void open_notebook(const fs::path& root, bool fresh) {
  const std::string request = open_request(root);
  Value answer = timed([&] { return zelvan_open(request.c_str()); }, "open");
  if (!fresh && g_priority_held && refused_for_capture(answer)) {
    // Opening recovers interrupted recordings, which gives way to a capture
    // holding priority; the caller opens again once it is released.
    zelvan_capture_priority(false);
    g_priority_held = false;
    answer = timed([&] { return zelvan_open(request.c_str()); }, "open");
  }
  if (!answer_ok(answer)) fail(fresh ? "a fresh notebook does not open" : "reopen after a clean close fails",
                               *core::json::write(answer));
}

void close_notebook() {
  Value answer = timed([] { return zelvan_close(); }, "close");
  if (!answer_ok(answer)) fail("close fails", *core::json::write(answer));
}

// Every note "list" names can be read with "get".
void check_notes_readable() {
  Value listed = call(R"({"op":"list","query":""})");
  if (!answer_ok(listed)) fail("list fails", *core::json::write(listed));
  const Value* notes = listed.find("data");
  if (!notes->is_array()) fail("list answers no array", *core::json::write(listed));
  for (const Value& note : notes->as_array()) {
    const Value* capture = note.is_object() ? note.find("capture") : nullptr;
    const Value* id = capture != nullptr && capture->is_object() ? capture->find("recording_id") : nullptr;
    if (id == nullptr || !id->is_string()) fail("a listed note has no id", *core::json::write(note));
    Value got = call(R"({"op":"get","id":)" + json_text(id->as_string()) + "}");
    if (!answer_ok(got)) fail("list names a note that get cannot read", id->as_string() + "\n" + *core::json::write(got));
  }
}

void after_answer(Sequence& seq, const Template& t, const Value& answer) {
  seq.harvest(answer, "");
  if (!answer_ok(answer)) return;
  auto& capture = seq.captures[seq.chosen.note];
  switch (t.track) {
    case Track::Append:
      capture.next_sequence = seq.chosen.sequence + 1;
      capture.end_ns = seq.chosen.start + seq.chosen.length;
      break;
    case Track::Gap:
      capture.end_ns = seq.chosen.start + seq.chosen.length;
      break;
    case Track::Pause:
      capture.end_ns += seq.chosen.length;
      break;
    case Track::None:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("ZELVAN_SEQUENCE_SEEDS"); folder != nullptr && *folder != '\0') {
    write_seeds(folder);
    std::exit(0);
  }
  (void)surroundings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Surroundings& s = surroundings();
  reset_surroundings();
  zelvan_capture_priority(false);
  g_priority_held = false;
  const fs::path root = s.folder / "notebook";
  std::error_code ignored;
  fs::remove_all(root, ignored);

  open_notebook(root, true);
  approve_peer();
  Sequence seq;
  std::size_t at = 0;
  for (std::size_t step = 0; step < kMaxSteps && at < size; ++step) {
    const Template& t = kTemplates[data[at] % kTemplateCount];
    const std::size_t length = at + 1 < size ? data[at + 1] : 0;
    const std::size_t begin = std::min(size, at + 2);
    const std::size_t end = std::min(size, begin + length);
    at = end;
    seq.counter = step;
    Fields fields(seq, std::span(data + begin, end - begin));
    switch (t.kind) {
      case Kind::PriorityOn:
        zelvan_capture_priority(true);
        g_priority_held = true;
        break;
      case Kind::PriorityOff:
        zelvan_capture_priority(false);
        g_priority_held = false;
        break;
      case Kind::LowSpace:
        g_low_space = !g_low_space;
        break;
      case Kind::Reopen:
        close_notebook();
        open_notebook(root, false);
        break;
      case Kind::Call: {
        seq.chosen = {};
        const std::string command = t.build(fields);
        after_answer(seq, t, call(command));
        break;
      }
    }
  }

  g_low_space = false;
  zelvan_capture_priority(false);
  g_priority_held = false;
  check_notes_readable();
  close_notebook();
  open_notebook(root, false);
  check_notes_readable();
  close_notebook();
  fs::remove_all(root, ignored);
  return 0;
}
