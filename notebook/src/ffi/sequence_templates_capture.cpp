// The templates of recordings and what their capture and processing take:
// notes, settings and budgets, documents, capture sources and control, live
// capture, audio, speakers, transcription and desktop jobs, the account
// session.
#include "ffi/sequence_fields.h"

#include <algorithm>

#include "audio_processing/wav_header.h"
#include "json/parse.h"
#include "text/base64.h"
#include "text/digest.h"

namespace zelvan::sequence_fuzz {
namespace {

// Builds the peer object that the desktop_job and transcription_job templates send. One byte picks
// the shape: 0 gives the fixed account and device with the endpoint from peer_endpoint(), 1 to
// 0x7F gives a JSON array where an object is usual, and 0x80 upward gives an object whose three
// values are each drawn separately. Two templates that both draw 0 therefore name the same peer,
// which is what lets a later request refer to a job that an earlier one opened.
std::string peer_json(Fields& f) {
  const std::uint8_t b = f.byte();
  if (b == 0) {
    return R"({"account_id":")" + std::string(kPeerAccount) + R"(","device_id":")" + std::string(kPeerDevice) +
           R"(","endpoint_id":")" + peer_endpoint() + R"("})";
  }
  // An array with a real endpoint but placeholder account and device strings. It takes no further
  // draws from the input, so the fields after it read the bytes that follow directly.
  if (b < 0x80) return R"(["a","d",")" + peer_endpoint() + R"("])";
  return R"({"account_id":)" + f.text("a") + R"(,"device_id":)" + f.id("device_id") + R"(,"endpoint_id":)" +
         f.text(std::string(64, 'a')) + "}";
}

// {"op": op, "head": ...}.
std::string sync_head_command(std::string_view op, Fields& f) {
  // The id is an argument of sync_head_json, so it is drawn before that function draws the rest of
  // the head. sync_apply and sync_ack share this builder and differ only in the op.
  return R"({"op":")" + std::string(op) + R"(","head":)" + sync_head_json(f, f.id("id")) + "}";
}

// Builds a list of [start, end, text] triples whose times derive from total_ms. Each segment is
// just over half the total long and starts half a length after the one before, so neighbours
// overlap. With total_ms 1000 the length is 501 and the segments are 0 to 501, 250 to 751, 500 to
// 1001 and 750 to 1251, so from the third on they run past the total.
std::string segments_json(Fields& f, std::uint64_t total_ms) {
  // The remainder is 0 to 4, and 0 is turned into 2 in the loop condition, so the list has one to
  // four segments and is not empty.
  const std::uint8_t count = f.byte() % 5;
  std::string out = "[";
  std::uint64_t at = 0;
  for (std::uint8_t i = 0; i < (count == 0 ? 2 : count); ++i) {
    if (i > 0) out += ",";
    // The added 1 keeps the end after the start when total_ms is 0: the length is then 1, the step
    // length / 2 is 0, and every segment is 0 to 1.
    const std::uint64_t length = total_ms / 2 + 1;
    out += "[" + f.number(at) + "," + f.number(at + length) + "," + f.text(i == 0 ? "hello" : "there") + "]";
    at += length / 2;
  }
  return out + "]";
}

// A small WAV file in the engine format, the same for the same seed.
std::vector<std::uint8_t> wav_file(std::uint8_t seed) {
  // Seed 0 gives 800 samples, which is 50 ms at 16000 Hz, and seed 255 gives 2840. Each sample
  // takes two bytes, hence samples * 2 both for the header and for the fill loop; the two must
  // agree or the header would declare a wrong data size.
  const std::uint32_t samples = 800 + seed * 8u;
  const auto header = zelvan::wav::wav_header(samples * 2, 16000, 1);
  std::vector<std::uint8_t> file(header.begin(), header.end());
  // The data bytes depend only on position and seed: seed 1 starts 1, 32, 63. Being repeatable
  // matters because job_request_json builds the file anew for a submit and for each part, and the
  // size and hash sent with the submit fit the later parts only if the same seed gives the same
  // bytes.
  for (std::uint32_t i = 0; i < samples * 2; ++i) file.push_back(static_cast<std::uint8_t>(i * 31 + seed));
  return file;
}

// Builds the command that desktop_job.incoming carries. The action, the job id and the index are
// drawn first for every action, even for capabilities, which uses neither of the last two. The
// switch then adds the fields of the chosen action, and its case numbers are positions in kinds,
// so a change to the order of that array must be carried over to the switch and to the test for a
// fresh job.
std::string job_request_json(Fields& f) {
  static constexpr std::string_view kinds[] = {"capabilities", "submit", "submit_audio", "submit_attachment",
                                               "attachment_part", "audio_part", "read", "cancel", "release"};
  // The requesting device names its jobs: a new one by default, submit_audio first.
  const std::uint8_t kind = static_cast<std::uint8_t>((f.byte() + 2) % std::size(kinds));
  // A fresh id is made only for the three submit actions; the others refer to a job and so draw a
  // recorded id. The counter is padded with zeros to the twelve digits of the last UUID group, so
  // 42 ends in 000000000042. The counter is only read here, so two fresh ids differ only if it has
  // moved between the two requests.
  const std::uint8_t fresh = f.byte();
  const std::string job = fresh == 0 && (kind == 1 || kind == 2 || kind == 3)
                              ? json_text("5eed0000-0000-4000-8000-" + std::string(12 - std::to_string(f.seq().counter).size(), '0') +
                                          std::to_string(f.seq().counter))
                              : f.id("job_id");
  const std::string index = f.number(0);
  const std::string head = R"({"action":")" + std::string(kinds[kind]) + "\"";
  switch (kind) {
    // Capabilities closes the object straight after the action.
    case 0:
      return head + "}";
    case 1:
      return head + R"(,"input":{"job_id":)" + job + R"(,"index":)" + index + R"(,"model_id":)" + f.text("gemma") +
             R"(,"system_prompt":)" + f.text("Summarise.") + R"(,"segments":[)" + f.text("hello") +
             R"(],"context_tokens":)" + f.number(4096) + R"(,"max_output_tokens":)" + f.number(512) + "}}";
    case 2:
    // submit_audio and submit_attachment share one path. Both describe a file by its size and hash
    // without sending its bytes, which travel in the part actions. They differ in the default
    // model name and in the options that close the input object.
    case 3: {
      const auto file = wav_file(f.byte());
      // Byte 0 sends the true hash of the generated file; any other value sends drawn text, so the
      // declared hash and the file usually disagree.
      const std::string sha = f.byte() == 0 ? json_text(core::text::sha256_hex(file)) : f.text("00");
      std::string input = R"({"job_id":)" + job + R"(,"index":)" + index + R"(,"model_id":)" +
                          f.text(kind == 2 ? "whisper" : "vision") + R"(,"bytes":)" + f.number(file.size()) +
                          R"(,"sha256":)" + sha;
      // Both arms end with the brace that closes input; the return below adds the one that closes
      // the command.
      input += kind == 2 ? R"(,"language":"en","use_vad":)" + f.boolean() + "}"
                         : R"(,"pdf":)" + f.boolean() + R"(,"language":"en"})";
      return head + R"(,"input":)" + input + "}";
    }
    case 4:
    // Serves a slice of the file that the same seed byte produced for a submit. The two part
    // actions have the same fields and differ only in the action name.
    case 5: {
      const auto file = wav_file(f.byte());
      // The offset moves in steps of 512 bytes and stops at the file size, since subspan needs an
      // offset within the file and the subtraction on the next line would otherwise wrap. At the
      // stop the length is 0 and the data is an empty string.
      const std::uint64_t offset = std::min<std::uint64_t>(f.byte() * 512ull, file.size());
      const std::uint64_t length = std::min<std::uint64_t>(file.size() - offset, 32768);
      const std::string data = core::text::encode_base64(std::span(file).subspan(offset, length));
      // The data is always cut at the computed offset, while the offset field goes through
      // f.number, so the field can name another place than the one the data came from.
      return head + R"(,"job_id":)" + job + R"(,"index":)" + index + R"(,"offset":)" + f.number(offset) +
             R"(,"data_base64":)" + (f.byte() == 0 ? json_text(data) : f.text("")) + "}";
    }
    case 6:
      // The offset defaults to the number the sequence holds under "next", so a read carries on
      // from there. The attempt is null for half of the byte values and a drawn id for the rest.
      return head + R"(,"job_id":)" + job + R"(,"index":)" + index + R"(,"offset":)" + f.number(f.seq().number_of("next")) +
             R"(,"attempt":)" + (f.byte() < 0x80 ? std::string("null") : f.id("attempt")) + "}";
    default:
      // Covers cancel and release, which need no more than the job and its index.
      return head + R"(,"job_id":)" + job + R"(,"index":)" + index + "}";
  }
}

// Each entry gives the template's name, its kind, a function that draws from Fields and returns
// the finished request as JSON text, and optionally a Track value. Entries with a Track value also
// fill f.seq().chosen with what the request really says. The builders share state through f.seq():
// recorded texts, numbers and captures let one request refer to the results of earlier ones.
const Template kCaptureTemplates[] = {
    // notes
    {"create", Kind::Call, [](Fields& f) {
       // The document is left out below 0x80, so byte 0 creates a recording without naming one.
       const std::uint8_t with_document = f.byte();
       return R"({"op":"create","title":)" + f.text("Standup") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000) +
              (with_document >= 0x80 ? R"(,"document_id":)" + f.id("document_id") : std::string()) + "}";
     }},
    {"list", Kind::Call, [](Fields& f) { return R"({"op":"list","query":)" + f.text("") + "}"; }},
    {"get", Kind::Call, [](Fields& f) { return R"({"op":"get","id":)" + f.id("recording_id") + "}"; }},
    {"append", Kind::Call, [](Fields& f) {
       // The id is drawn first because the default sequence and start come from the state kept for
       // that very recording. Defaults of next_sequence and end_ns make the chunk follow directly
       // on what was captured before.
       const std::string id = f.id("recording_id");
       auto& capture = f.seq().capture_of(id);
       std::uint64_t samples = 0;
       const std::string sequence = f.number(capture.next_sequence);
       const std::string start = f.number(capture.end_ns);
       // Must run before chosen is filled, as it reports through samples how much audio the text
       // holds.
       const std::string pcm = f.pcm(&samples);
       // One sample at 16000 Hz lasts 62500 ns, so 1600 samples make a length of 100000000 ns, or
       // 100 ms. The sequence here is a starting value: 0 if the sent text is not JSON at all, and
       // next_sequence if it is JSON but not an unsigned integer.
       f.seq().chosen = {id, core::json::parse(sequence) ? capture.next_sequence : 0, 0, samples * 62500};
       // The sent text is parsed back so that chosen follows the request and not the default it
       // was drawn from. The start works the same way, except that it stays 0 when the text is not
       // an unsigned integer.
       if (auto s = core::json::parse(sequence); s && s->to_u64()) f.seq().chosen.sequence = *s->to_u64();
       if (auto s = core::json::parse(start); s && s->to_u64()) f.seq().chosen.start = *s->to_u64();
       return R"({"op":"append","id":)" + id + R"(,"sequence":)" + sequence + R"(,"start_ns":)" + start +
              R"(,"pcm_base64":)" + pcm + "}";
     }, Track::Append},
    {"gap", Kind::Call, [](Fields& f) {
       // Works like append, but a gap has no sequence number and its length is given outright, by
       // default 20 ms. The start defaults to the end of the capture, so an unchanged gap leaves
       // no hole and no overlap.
       const std::string id = f.id("recording_id");
       auto& capture = f.seq().capture_of(id);
       const std::string start = f.number(capture.end_ns);
       const std::string duration = f.number(20'000'000);
       // Start and length are 0 unless the sent texts parse as unsigned integers, so a malformed
       // gap is noted as having no length.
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
       // Below 0x80 the byte counts back from the newest recorded path: with three paths, 0 takes
       // the last, 1 the middle one, and 4 wraps to the middle one again. The check for an empty
       // list also keeps the remainder from dividing by zero. With no paths, or from 0x80 to 0xEF,
       // a fixed name in the private folder is used.
       const auto& paths = f.seq().texts["path"];
       std::string path = !paths.empty() && b < 0x80 ? json_text(paths[paths.size() - 1 - b % paths.size()])
                                                      : json_text((private_folder() / "notebook" / "none.wav").string());
       // The top sixteen byte values replace the path with drawn text. This comes last so that it
       // overrides whichever path was picked above.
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
       // These are finished JSON values, so the strings among them carry their own quotes. They
       // are paired freely with the names, which means a value may have the wrong type for its
       // setting.
       static const std::string values[] = {"true", "false", R"("gemma")", R"("qwen")", R"("provider")", R"("local")",
                                            "null", R"("/nonexistent/model.gguf")", "1", "{}"};
       // The name byte is drawn first. Bytes 0 and 0 give {"use_vad":true}, and 4 and 5 give
       // {"notes_processing":"local"}. Value bytes from 0xC0 up send drawn text instead of a
       // listed value.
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
       // The default digest is 64 characters long, the length of a SHA-256 in hexadecimal, so it
       // has the right form without belonging to a real model.
       return R"({"op":"validate_model","kind":)" + f.choice(kinds) + R"(,"sha256":)" + f.text(std::string(64, 'a')) + "}";
     }},
    {"inference_budget", Kind::Call, [](Fields& f) {
       static constexpr std::string_view kinds[] = {"whisper", "gemma", "qwen", "search_embedding", "gguf"};
       // By default the model takes 256 MiB and the audio is 16000 samples, one second at 16000
       // Hz. The other budget templates ask the same kind of question with smaller models and,
       // where they give a length, ten seconds of audio.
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
       // Uses the newest recorded probe, so a verify can match only after a probe has been
       // recorded in the same sequence. Without one it sends a plain word.
       const auto& probes = f.seq().texts["probe"];
       return R"({"op":"sync_verify","probe":)" + f.text(probes.empty() ? "probe" : probes.back()) + "}";
     }},
    // documents
    {"documents.list", Kind::Call, [](Fields& f) {
       static constexpr std::string_view scopes[] = {"library", "archived", "trash", "all"};
       static constexpr std::string_view sorts[] = {"updated", "created", "title"};
       const std::uint8_t shape = f.byte();
       // Half of the byte values list with the query alone. The other half add a filter in which
       // every member is present, always with exactly one tag.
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
       // The expected title defaults to the title that documents.create uses by default, so an
       // unchanged create and rename fit together. Repeating the rename on the same document no
       // longer fits, because the title is then "Plan B". Change the two defaults together.
       return doc(R"("op":"rename","id":)" + f.id("document_id", "id") + R"(,"expected_title":)" + f.text("Plan") +
                  R"(,"title":)" + f.text("Plan B") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"documents.organize", Kind::Call, [](Fields& f) {
       static constexpr std::string_view flags[] = {"pinned", "archived", "trashed"};
       // f.choice returns a quoted JSON string, which is why it can stand here as a member name as
       // well as serve as a value elsewhere.
       return doc(R"("op":"organize","id":)" + f.id("document_id", "id") + R"(,"patch":{)" + f.choice(flags) +
                  R"(:{"before":)" + f.boolean() + R"(,"value":)" + f.boolean(true) + R"(},"add_tags":[)" +
                  f.text("work") + R"(]},"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"documents.move_block", Kind::Call, [](Fields& f) {
       // From 0x80 up before_id is left out. Both ids are drawn under the same name, so a block
       // can be asked to move before itself.
       const std::uint8_t before = f.byte();
       return doc(R"("op":"move_block","block_id":)" + f.id("id") +
                  (before < 0x80 ? R"(,"before_id":)" + f.id("id") : std::string()) + R"(,"now_ms":)" +
                  f.signed_number(1'700'000'000'000));
     }},
    {"documents.remove_block", Kind::Call, [](Fields& f) {
       // The expected version is the one the sequence holds under "version", with 1 as the
       // fallback. It is not tied to the drawn block, so it may belong to another one.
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
       // The default for before equals the default text of documents.add_text, so an edit fits a
       // block that was just added. After an unchanged update_text the block says "More notes" and
       // the edit no longer fits.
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
       // Here the lowest bit decides: an odd byte adds a sequence, an even one leaves it out.
       return R"({"op":"sync_object","id":)" + id + (f.byte() & 1 ? R"(,"sequence":)" + f.number(0) : "") + "}";
     }},
    {"sync_stage", Kind::Call, [](Fields& f) {
       // The hash and data of the latest object served, so most stages hold.
       const auto& hashes = f.seq().texts["hash"];
       // Hash and data come from two separate lists, so they belong together only while the newest
       // entry of each came from the same object. The fallbacks have the right form, 64 digits and
       // valid base64, when nothing has been recorded.
       const auto& data = f.seq().texts["data"];
       return R"({"op":"sync_stage","hash":)" + f.text(hashes.empty() ? std::string(64, '0') : hashes.back()) +
              R"(,"data":)" + f.text(data.empty() ? "AAAA" : data.back()) + "}";
     }},
    {"sync_apply", Kind::Call, [](Fields& f) { return sync_head_command("sync_apply", f); }},
    {"sync_ack", Kind::Call, [](Fields& f) { return sync_head_command("sync_ack", f); }},
    // capture_sources
    {"capture_sources.create", Kind::Call, [](Fields& f) {
       // The first three lists name each source at most once and cover both sources and each
       // alone. The rest are edge cases: no source, a repeated one, three entries, and an unlisted
       // name. Byte 0 gives both sources, 3 the empty list, and 7 wraps to both again.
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
       // The default of 50 ms is half of what resume sends, so an unchanged progress report falls
       // inside the pause that an unchanged resume closes.
       return family("capture_control", action("pause_progress") + R"(,"id":)" + f.id("recording_id") + R"(,"pause_id":)" +
                                            f.id("pause_id") + R"(,"duration_ns":)" + f.number(50'000'000));
     }},
    {"capture_control.resume", Kind::Call, [](Fields& f) {
       const std::string id = f.id("recording_id");
       const std::string pause = f.id("pause_id");
       const std::string duration = f.number(100'000'000);
       // A pause is noted when it is resumed, since only then is its full duration known. Start
       // and sequence stay 0, and the length is taken from the sent text, or left 0 if that is not
       // an unsigned integer.
       f.seq().chosen = {id, 0, 0, 0};
       if (auto s = core::json::parse(duration); s && s->to_u64()) f.seq().chosen.length = *s->to_u64();
       return family("capture_control", action("resume") + R"(,"id":)" + id + R"(,"pause_id":)" + pause +
                                            R"(,"duration_ns":)" + duration);
     }, Track::Pause},
    {"capture_control.add_marker", Kind::Call, [](Fields& f) {
       const std::string id = f.id("recording_id");
       // Half of the captured time puts the default marker inside the recording: 200 ms of capture
       // puts it at 100 ms, and an empty capture at 0.
       return family("capture_control", action("add_marker") + R"(,"id":)" + id + R"(,"at_ns":)" +
                                            f.number(f.seq().capture_of(id).end_ns / 2) + R"(,"label":)" +
                                            f.text("Decision") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"capture_control.edit_marker", Kind::Call, [](Fields& f) {
       // The default time is one second after the one add_marker uses. The templates from here to
       // transcription_job.finish go on adding a second each where they send now_ms, so defaults
       // used in table order do not step back in time.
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
       // Asks for the latest chunk, which is one less than the next sequence: 5 gives 4. The test
       // for 0 keeps the unsigned subtraction from wrapping when nothing has been appended.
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
       // Here track_id is always present and becomes null from 0x80 up. In audio.preview_start the
       // same byte decides whether the member appears at all, and there the low values leave it
       // out.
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
       // Byte 0 starts at the first sample; any other value continues from the recorded
       // next_sample.
       const std::uint64_t next = f.byte() == 0 ? 0 : f.seq().number_of("next_sample");
       const std::string start = f.number(next);
       // The audio covers what is left of the output, at most 16384 samples: with a total of 40000
       // it is 16384 from 0 and 7232 from 32768. When next has reached the total, or no total is
       // recorded, one sample is sent, and the comparison keeps the subtraction from wrapping. The
       // count follows next even if the sent start was changed.
       return family("audio", action("voice_part") + R"(,"group_id":)" + group + R"(,"track_id":)" + track +
                                  R"(,"sequence":)" + sequence + R"(,"start_sample":)" + start + R"(,"pcm_base64":)" +
                                  f.pcm(nullptr, std::min<std::uint64_t>(total > next ? total - next : 1, 16384)));
     }},
    {"audio.voice_finish", Kind::Call, [](Fields& f) {
       // From 0x80 up the quality object is left out; otherwise both of its counts default to 0.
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
       // The remainder is 0 to 5 and 0 becomes 3 in the loop, so there are one to five turns. They
       // follow each other without gaps and alternate between 0 and 1 in the third place: the
       // default is 0 to 10, 10 to 20 and 20 to 30 with 0, 1, 0.
       const std::uint8_t count = f.byte() % 6;
       std::string turns = "[";
       std::uint64_t at = 0;
       for (std::uint8_t i = 0; i < (count == 0 ? 3 : count); ++i) {
         if (i > 0) turns += ",";
         // The third value is drawn as a signed number, which leaves room for negatives. The
         // fourth is 0.9 or null, decided anew for each turn.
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
       // Null is sent for a quarter of the byte values here, against half in speakers.list, so
       // most selects name a revision.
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
       // By default the checkpoint reaches from the recorded completed_samples to the total,
       // finishing the job in one step. The raw total is kept apart from the drawn end because the
       // segment times also derive from it.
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
       // Model and language have the same defaults as in transcription_job.begin, so an unchanged
       // find describes a job that an unchanged begin would start. From 0x80 up the model is null.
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
       // From here on the job_id is drawn from ids recorded under "id", while local_checkpoint
       // draws from those under "job_id". The two names keep separate pools, so swapping them
       // would aim the request at other ids.
       return family("transcription_job", action("prepare") + R"(,"job_id":)" + f.id("id"));
     }},
    {"transcription_job.part", Kind::Call, [](Fields& f) {
       // Continues at the number recorded under "next", so that repeated parts can walk through
       // the input as replies move it on.
       return family("transcription_job", action("part") + R"(,"job_id":)" + f.id("id") + R"(,"offset":)" +
                                              f.number(f.seq().number_of("next")));
     }},
    {"transcription_job.checkpoint", Kind::Call, [](Fields& f) {
       const std::uint8_t raw = f.byte();
       // Raw is a JSON document sent as a string, which is why json_text wraps it and escapes its
       // quotes. From 0x80 up it is drawn text, which need not be a document at all.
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
       // The command is a whole object nested in the request. Since peer_json gives a fixed peer
       // for byte 0, this request and desktop_job.start can agree on who owns the job.
       return family("desktop_job", action("incoming") + R"(,"peer":)" + peer_json(f) + R"(,"command":)" +
                                        job_request_json(f));
     }},
    {"desktop_job.start", Kind::Call, [](Fields& f) {
       // The index defaults to 0 as in job_request_json, so peer, job and index together can point
       // at a job that came in before.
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
       // Has the same raw forms as transcription_job.checkpoint, but the attempt alone identifies
       // the work: there is no job id and no offset.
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
       // The default account and device are the ones peer_json uses, while the endpoint is the own
       // one and not the peer's. So an unchanged session and an unchanged peer share an account
       // but differ in endpoint. g_own_endpoint is read each time the template runs and must be
       // set by then.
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
};

}  // namespace

// The span covers the whole array and takes its length from it, so a new entry needs no change
// here. The array has static storage, so the span stays valid after the call.
std::span<const Template> capture_templates() { return kCaptureTemplates; }

}  // namespace zelvan::sequence_fuzz
