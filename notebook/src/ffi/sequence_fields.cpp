// The fields a step's bytes fill, what the answers so far returned, and the
// builders several families' commands use.
#include "ffi/sequence_fields.h"

#include <array>
#include <cctype>
#include <cstdio>

#include "domain/ids.h"
#include "ffi/engine.h"
#include "identity/device_identity.h"
#include "json/write.h"
#include "sql/run.h"
#include "text/base64.h"
#include "text/digest.h"
#include "vault/vault.h"

namespace zelvan::sequence_fuzz {

// Derives the endpoint from a fixed seed, so that it is the same in each run; it is computed on
// the first call and kept.
const std::string& peer_endpoint() {
  static const std::string endpoint = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    return zelvan::pairing::DeviceIdentity::from_secret(seed).endpoint_id();
  }();
  return endpoint;
}

std::string g_own_endpoint;

// Needs an open notebook, since the slot is dereferenced directly. The record is built as JSON
// text, sealed with the notebook's vault and inserted within one with_slot call. An empty optional
// means success. Callers must test the optional itself, not its text, because a failure's detail
// may be empty.
std::optional<std::string> approve_peer() {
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
  if (!done) return done.error().detail;
  return std::nullopt;
}

// The result includes the quotes, ready to be spliced into a command. The writer's result is
// dereferenced directly, so the text must be one it accepts.
std::string json_text(std::string_view text) { return *core::json::write(Value(std::string(text))); }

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

namespace {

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

}  // namespace

// Walks the answer recursively and files what it finds under the nearest enclosing member name.
// Array items keep the array's name, so an id in {"speakers":["ID"]} lands in ids["speakers"],
// where Fields::id looks it up.
void Sequence::harvest(const Value& value, const std::string& member) {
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
      // A digest joins its member's pool but not all_ids, so a field that falls back to all_ids
      // does not get one.
      remember(ids[member], text);
    } else if (member == "path" || member == "probe" || member == "data" || member == "hash" ||
               member == "note_hash" || member == "token") {
      remember(texts[member], text);
    }
  } else if (value.is_number()) {
    // The latest value replaces the earlier one; a number that to_u64 cannot convert leaves it as
    // it was.
    if (auto n = value.to_u64()) numbers[member] = *n;
  }
  // A task query's cursor, passed back as it came.
  if (member == "next" && value.is_object()) {
    if (auto text = core::json::write(value)) remember(texts[member], *text);
  }
}

// Refused answers are harvested too, but the capture moves only when ok is true, so a refused step
// does not shift the kept timeline.
void Sequence::took(const Template& t, const Value& answer) {
  harvest(answer, "");
  const Value* ok = answer.find("ok");
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) return;
  Capture& capture = captures[chosen.note];
  switch (t.track) {
    case Track::Append:
      // With sequence 2, start 500 and length 100, next_sequence becomes 3 and end_ns 600. A gap
      // with the same start and length also sets end_ns to 600 but uses up no sequence number; a
      // pause adds its length to the end already kept.
      capture.next_sequence = chosen.sequence + 1;
      capture.end_ns = chosen.start + chosen.length;
      break;
    case Track::Gap:
      capture.end_ns = chosen.start + chosen.length;
      break;
    case Track::Pause:
      capture.end_ns += chosen.length;
      break;
    case Track::None:
      break;
  }
}

// Keeps at most 16 distinct texts, the oldest first, and drops the first when full. A text already
// in the pool keeps its place, so the back is the latest one added, not the latest one seen.
void Sequence::remember(std::vector<std::string>& pool, const std::string& text) {
  for (const std::string& known : pool) {
    if (known == text) return;
  }
  if (pool.size() == 16) pool.erase(pool.begin());
  pool.push_back(text);
}

std::string Fields::id(std::string_view member, std::string_view fallback) {
  const std::uint8_t b = byte();
  // Prefers the member's own pool, then the fallback's, then all_ids, which may itself be empty;
  // both callers below check for that.
  const auto pool_of = [&]() -> const std::vector<std::string>& {
    for (std::string_view name : {member, fallback}) {
      auto found = seq_.ids.find(std::string(name));
      if (found != seq_.ids.end() && !found->second.empty()) return found->second;
    }
    return seq_.all_ids;
  };
  if (b < 0x80) {
    const auto& pool = pool_of();
    // Counts back from the newest: with three ids, byte 0 picks the last, 1 the middle one and 4
    // the middle one again. With no ids at all, byte 0 falls through to the switch and gives the
    // made-up id of case 0.
    if (!pool.empty()) return json_text(pool[pool.size() - 1 - b % pool.size()]);
  } else if (b < 0xC0 && !seq_.all_ids.empty()) {
    return json_text(seq_.all_ids[b % seq_.all_ids.size()]);
  }
  const auto& pool = pool_of();
  const std::string known = pool.empty() ? "7d444840-9dc0-41d1-b245-5ffdce74fad2" : pool.back();
  switch (b % 8) {
    case 0: {  // an id no answer returned
      // 36 characters and the NUL. The counter is the step's number, so the same byte gives
      // different ids in different steps.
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

// Around a sensible 10, byte 5 gives 15 and byte 0x42 gives 8. Byte 0x4F would go 15 below, so the
// comparison answers 0 rather than let the unsigned subtraction wrap.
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
  // Centred on 0x40: byte 1 gives 63000 less, 0x40 no change and 0x7F 63000 more.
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
    // The byte modulo 12 is the length, so 12 gives an empty text and 13 one character. Bytes
    // missing from the input read as 0 and become NUL characters, which json_text escapes.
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
  // Sizes 1 to 0xEF give 16 to 3824 samples. From 0xF0 on there are 32768 to 32771; at two bytes
  // each, 32768 samples fill exactly the max_chunk_bytes of 65536 that open_request sets, and the
  // other counts pass it.
  if (size != 0) count = size < 0xF0 ? static_cast<std::size_t>(size) * 16 : std::size_t{32768} + (size & 3);
  std::vector<std::uint8_t> bytes(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // Without the high bit the samples form a ramp from -16384 to 15872 that repeats every 64
    // samples; with it, the product scatters them. The arithmetic is unsigned and wraps, and
    // narrowing to 16 bits brings the sign back.
    const auto sample = static_cast<std::int16_t>(shape & 0x80 ? (i * 7919 * (shape + 1)) : (i % 64) * 512 - 16384);
    bytes[2 * i] = static_cast<std::uint8_t>(sample & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xFF);
  }
  if (samples != nullptr) *samples = count;
  // The low four bits pick the encoding whichever wave was made. The three special forms report 0
  // samples, since none of them carries the count computed above.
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

// The body is the inner members without their braces: family("tasks", action("list")) gives
// {"op":"tasks","command":{"action":"list"}}. Nothing is escaped here, so values in the body must
// already be JSON literals.
std::string family(std::string_view op, const std::string& body) {
  return R"({"op":")" + std::string(op) + R"(","command":{)" + body + "}}";
}
std::string action(std::string_view name) { return R"("action":")" + std::string(name) + "\""; }
std::string doc(const std::string& body) { return family("documents", body); }

// With no field bytes this gives [8589934592,4294967296,1073741824,false,"unknown",8].
std::string resources_json(Fields& f) {
  static constexpr std::string_view thermal[] = {"unknown", "nominal", "moderate", "elevated", "critical"};
  return "[" + f.number(8ull << 30) + "," + f.number(4ull << 30) + "," + f.number(1ull << 30) + "," + f.boolean() +
         "," + f.choice(thermal) + "," + f.number(8) + "]";
}

// The id must already be a JSON literal. If the last version seen was 3, the sensible version is
// 4; before any was seen it is 1.
std::string sync_head_json(Fields& f, const std::string& id) {
  const std::string version = f.number(f.seq().number_of("version") + 1);
  const auto& hashes = f.seq().texts["note_hash"];
  const std::string note_hash = f.byte() & 1 ? "null" : f.text(hashes.empty() ? std::string(64, 'a') : hashes.back());
  const auto& audio = f.seq().texts["hash"];
  // With no audio text known the test stops early and reads no byte, so the deleted flag then
  // takes the byte this choice would have used.
  const std::string audio_list = audio.empty() || f.byte() & 1 ? "[]" : "[" + json_text(audio.back()) + "]";
  return R"({"id":)" + id + R"(,"version":)" + version + R"(,"note_hash":)" + note_hash + R"(,"audio":)" +
         audio_list + R"(,"deleted":)" + f.boolean() + "}";
}

}  // namespace zelvan::sequence_fuzz
