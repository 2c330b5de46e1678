/*
 * Turns the source references saved with a map topic into entries that can be shown: each cited id
 * is looked up in its recording or note block, and the entries are then kept as cited or narrowed
 * to the passages that support the topic's text. Both topic_sources and resolve_output_sources go
 * through resolve_node_sources, which calls resolve_source for each reference. A RecordingCache
 * travels along and holds the last recording loaded, so references to one recording should come in
 * a row. A source that is gone becomes an unavailable entry with a reason, while other store
 * errors end the call. The capture gate is checked between steps, so long work can stop early.
 */
#include "mind_maps/map_sources.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "attachments/attachment_text.h"
#include "documents/documents.h"
#include "domain/recording_end.h"
#include "generation/note_content.h"
#include "generation_store/job_store.h"
#include "json/write.h"
#include "mind_maps/map_import.h"
#include "mind_maps/map_store.h"
#include "mindmap/layout.h"
#include "mindmap_attribution/attribution.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "text/unicode.h"

namespace zelvan::mindmap {
namespace {

using core::domain::format_uuid;
using core::domain::parse_uuid;
using core::json::Array;
using core::json::Object;

// Compared with the number of topics in the whole map, not only those below the topic asked for.
constexpr std::size_t kMaxSearchedTopics = 10000;
// Counts distinct sources gathered from subtopics. Passing it fails the call; the list is not cut
// short.
constexpr std::size_t kMaxGatheredItems = 512;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The pointer leads into the object itself, so it must not be used after that value is moved or
// changed. A missing member and one of another type both give null.
const std::string* text_member(const Value& object, std::string_view name) {
  const Value* member = object.is_object() ? object.find(name) : nullptr;
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}
std::optional<std::uint64_t> count_member(const Value& object, std::string_view name) {
  const Value* member = object.is_object() ? object.find(name) : nullptr;
  return member != nullptr ? member->to_u64() : std::nullopt;
}
// A malformed id reads the same as a missing one, so callers answer both with the same reason.
std::optional<Uuid> uuid_member(const Value& object, std::string_view name) {
  const std::string* text = text_member(object, name);
  return text ? parse_uuid(*text) : std::nullopt;
}

// Engine objects write their members in ascending byte order.
Value sorted(Object members) {
  // The sort is stable, so members of equal name keep their given order.
  std::stable_sort(members.begin(), members.end(),
                   [](const core::json::Member& a, const core::json::Member& b) { return a.name < b.name; });
  return Value(std::move(members));
}

// The line break is added only once there is some output: {"a", "b"} gives two lines, while an
// empty first line leaves no blank line at the top.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

// Milliseconds to nanoseconds, held at the 64-bit maximum. Without the test a huge time would wrap
// to a small one and could seem to lie inside the recording. 1500 gives 1,500,000,000.
std::uint64_t times_million(std::uint64_t ms) {
  return ms > kMax64 / 1'000'000 ? kMax64 : ms * 1'000'000;
}

// Fills the cache for one recording of one document. A recording that isn't linked to the
// document, or has no note, is cached as well, with an empty note, so further references to it are
// answered without asking the store again.
EngineResult<void> load_recording(NotebookStore& store, const Uuid& document_id, const std::string& recording,
                                  const CaptureGate& gate, RecordingCache& cache) {
  ZV_TRY(gate.check());
  RecordingCache fresh;
  fresh.key = std::pair(document_id, recording);
  ZV_TRY_ASSIGN(const auto listed,
                sql::query_row<bool>(store.db,
                                     sql::Sql("SELECT EXISTS(SELECT 1 FROM document_recordings WHERE "
                                              "document_id=?1 AND recording_id=?2)"),
                                     {format_uuid(document_id), recording}));
  // The link decides whether the note is read at all: a recording that exists but belongs to other
  // documents stays unavailable here.
  if (std::get<0>(listed)) {
    auto note = recordings::load_note(store, recording);
    if (!note && note.error().variant != EngineError::NotFound) return core::fail(std::move(note).error());
    if (note) fresh.note = std::move(*note);
  }
  if (fresh.note) {
    for (const auto& bundle : fresh.note->transcripts) fresh.revisions.insert(bundle.revision.id);
    // The sequence numbers with an audio row. resolve_audio compares them with the segments the
    // capture lists as committed, to find audio that is gone.
    ZV_TRY_ASSIGN(sql::Statement statement,
                  sql::prepare(store.db, sql::Sql("SELECT sequence FROM audio WHERE note_id=?1")));
    ZV_TRY(sql::bind_parameters(statement, {recording}));
    for (;;) {
      ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
      if (!has_row) break;
      ZV_TRY_ASSIGN(const auto sequence, sql::Row(statement.handle()).get<std::uint64_t>(0));
      fresh.stored_sequences.insert(sequence);
    }
  }
  // Replaced only after every read has succeeded, so an error leaves the earlier entry whole. The
  // old segment pointers go together with the old note they point into.
  cache = std::move(fresh);
  // Pointers into the note that the cache now holds.
  if (cache.note) {
    for (const auto& bundle : cache.note->transcripts) {
      for (const auto& segment : bundle.segments) cache.segments.emplace(std::pair(bundle.revision.id, segment.id), &segment);
    }
  }
  return {};
}

// Checks run from recording to revision to segment to time range, and the reason names the first
// that fails. The reference must hold a text "recording_id", which resolve_source has tested.
JsonResult resolve_audio(NotebookStore& store, const Uuid& document_id, Value reference, const CaptureGate& gate,
                         RecordingCache& cache) {
  const std::string recording = *text_member(reference, "recording_id");
  // One recording is held at a time: alternating between two recordings would load a note for
  // every reference.
  if (!cache.key || cache.key->first != document_id || cache.key->second != recording) {
    ZV_TRY(load_recording(store, document_id, recording, gate, cache));
  }
  if (!cache.note) return unavailable_source_entry(std::move(reference), "recording_unavailable");
  const auto revision = uuid_member(reference, "transcript_revision_id");
  if (!revision || !cache.revisions.contains(*revision)) {
    return unavailable_source_entry(std::move(reference), "transcript_revision_unavailable");
  }
  const auto segment_id = uuid_member(reference, "segment_id");
  const auto found = segment_id ? cache.segments.find(std::pair(*revision, *segment_id)) : cache.segments.end();
  if (found == cache.segments.end()) {
    return unavailable_source_entry(std::move(reference), "transcript_segment_unavailable");
  }
  const note_record::TranscriptSegment& segment = *found->second;
  const auto given_start = count_member(reference, "start_ms");
  const auto given_end = count_member(reference, "end_ms");
  // Times are optional in a reference, but a given one must equal the segment's. A saved start of
  // 1000 against a segment start of 1200 is a mismatch, even if the end agrees.
  if ((given_start && *given_start != segment.start_ms) || (given_end && *given_end != segment.end_ms)) {
    return unavailable_source_entry(std::move(reference), "source_range_mismatch");
  }
  reference.set("start_ms", Value(segment.start_ms));
  reference.set("end_ms", Value(segment.end_ms));

  const std::uint64_t start_ns = times_million(segment.start_ms);
  const std::uint64_t end_ns = times_million(segment.end_ms);
  bool overlaps = false;
  bool missing = false;
  for (const auto& stored : cache.note->capture.committed_segments) {
    ZV_TRY(gate.check());
    // Held at the maximum so that a long duration cannot wrap to an end before the start.
    const std::uint64_t end = stored.duration_ns > kMax64 - stored.monotonic_start_ns
                                  ? kMax64
                                  : stored.monotonic_start_ns + stored.duration_ns;
    // Ranges are half-open, so touching is not overlapping: stored audio from 0 to 5 s doesn't
    // count for a segment from 5 s to 6 s.
    if (stored.monotonic_start_ns < end_ns && end > start_ns) {
      overlaps = true;
      // One absent piece is enough to make the passage unplayable, even when other overlapping
      // pieces are stored.
      if (!cache.stored_sequences.contains(stored.sequence_number)) missing = true;
    }
  }
  // An empty or reversed range fails here, as does one that ends after the recording. The entry
  // stays available with its text either way; only playback is refused, and the reason tells which
  // test failed.
  const bool within = start_ns < end_ns && end_ns <= core::recording_end_ns(cache.note->capture);
  const bool playable = within && overlaps && !missing;
  return sorted({{"source", std::move(reference)},
                 {"available", Value(true)},
                 {"playable", Value(playable)},
                 {"text", Value(segment.text)},
                 {"recording_title", Value(cache.note->title)},
                 {"reason", playable ? Value(nullptr) : Value(within ? "audio_unavailable" : "invalid_audio_range")}});
}

// Resolves a reference to a note block, and to an attachment shown in it. These entries have no
// audio, so "playable" is false throughout.
JsonResult resolve_block(NotebookStore& store, const Uuid& document_id, const Uuid& block_id, Value reference) {
  auto block = documents::load_note_block(store, block_id);
  if (!block) {
    if (block.error().variant == EngineError::NotFound) return unavailable_source_entry(std::move(reference), "source_unavailable");
    return core::fail(std::move(block).error());
  }
  // A removed block and a block of another document give the same reason as one that doesn't
  // exist.
  if (block->document_id != document_id || block->removed) {
    return unavailable_source_entry(std::move(reference), "source_unavailable");
  }
  // A reference without a version compares unequal to any version, so it is answered as changed.
  if (count_member(reference, "block_version") != block->version) {
    return unavailable_source_entry(std::move(reference), "source_changed");
  }
  const std::string* block_text = text_member(block->data, "text");
  std::optional<std::string> text = block_text ? std::optional(*block_text) : std::nullopt;
  if (const auto asset = uuid_member(reference, "asset_id")) {
    const std::string* shown = text_member(block->data, "asset_id");
    // The block must still show the asset that was cited; if it now shows another, the cited one
    // is unavailable even though the block itself resolves.
    if (!shown || *shown != format_uuid(*asset)) return unavailable_source_entry(std::move(reference), "source_unavailable");
    ZV_TRY_ASSIGN(const auto extracted, attachment_extraction::load_attachment_text(store, *asset));
    if (extracted) {
      // An extraction that names another block or document is an error for the whole call, not an
      // unavailable entry.
      if (extracted->document_id != document_id || extracted->block_id != block_id) {
        return engine_failure(EngineError::AuthenticationFailed, "attachment text of another block");
      }
      // Once there is an extraction, the block's own text no longer counts. Without a page number,
      // or with one the extraction lacks, the text stays null, and resolve_node_sources may fill
      // it from the generation's chunks.
      text.reset();
      if (const auto page = count_member(reference, "page")) {
        auto it = std::find_if(extracted->pages.begin(), extracted->pages.end(),
                               [&](const auto& p) { return p.page == *page; });
        if (it != extracted->pages.end()) text = it->text;
      }
    }
  }
  return sorted({{"source", std::move(reference)},
                 {"available", Value(true)},
                 {"playable", Value(false)},
                 {"text", text ? Value(*text) : Value(nullptr)},
                 {"reason", Value("source_has_no_audio")}});
}

bool item_flag(const Value& item, std::string_view name) {
  const Value* member = item.find(name);
  return member != nullptr && member->is_bool() && member->as_bool();
}
// Returns a reference into the item, or to one shared null value, so callers can pass the result
// on without testing for absence.
const Value& item_source(const Value& item) {
  static const Value kNull;
  const Value* source = item.find("source");
  return source != nullptr ? *source : kNull;
}

// The collapsed-text test of an imported topic: whether the user has changed
// it since it was imported.
bool text_changed(const MapNode& node, const core::mindmap::Extra& metadata, const std::string& import_key) {
  // With neither a saved imported text nor a key that yields one, the topic counts as unchanged.
  // "Budget  is  approved" against "Budget is approved" is unchanged too, while "budget is
  // approved" is a change.
  std::optional<std::string> imported;
  if (auto it = metadata.find("imported_text"); it != metadata.end() && it->second.is_string()) {
    imported = it->second.as_string();
  } else {
    imported = key_text(import_key);
  }
  // Only white space is collapsed here: a change of letter case is a change.
  return imported && core::text::collapse_spacing(*imported) != core::text::collapse_spacing(node.text);
}

}  // namespace

// The reference stays in the entry so that the reader can tell what was cited. There is no "text"
// member at all, where an available block without text has a null one.
Value unavailable_source_entry(Value source, std::string_view reason) {
  return sorted({{"source", std::move(source)},
                 {"available", Value(false)},
                 {"playable", Value(false)},
                 {"reason", Value(reason)}});
}

// A recording id takes precedence over a block id. A reference with neither, such as the
// placeholder made for an unknown input id, ends at the last line.
JsonResult resolve_source(NotebookStore& store, const Uuid& document_id, Value reference, const CaptureGate& gate,
                          RecordingCache& cache) {
  ZV_TRY(gate.check());
  if (text_member(reference, "recording_id")) return resolve_audio(store, document_id, std::move(reference), gate, cache);
  if (const auto block = uuid_member(reference, "block_id")) {
    return resolve_block(store, document_id, *block, std::move(reference));
  }
  return unavailable_source_entry(std::move(reference), "saved_generation_source_unavailable");
}

// Works in four stages: collect the cited ids with their references, learn from the generation's
// plan which chunks they came from, resolve the references, then choose what to answer. An
// unchanged topic with precise citations gets all its entries back. One whose text was edited, or
// that cites a whole input, gets only the entries whose passages match its wording.
EngineResult<NodeSources> resolve_node_sources(NotebookStore& store, const MapNode& node, const CaptureGate& gate,
                                               const SourceContext* context, RecordingCache& cache) {
  ZV_TRY(gate.check());
  std::vector<std::string> cited;
  std::vector<Value> candidates;
  std::set<std::string> all_ids;
  std::optional<Value> chunks;
  const core::mindmap::Extra* metadata = nullptr;
  std::string import_key;

  if (node.document_source) {
    const auto& source = *node.document_source;
    // Declared outside the branch because `output` may point into it until the references have
    // been copied.
    std::optional<document_generation::DocumentGeneration> loaded;
    const document_generation::DocumentGeneration* output = nullptr;
    // The context saves loading, but only for the very output this topic came from; for another
    // one the store is read.
    if (context && context->output.document_id == node.document_id && context->output.id == source.generation_id) {
      output = &context->output;
      chunks = context->chunks;
    } else {
      auto found = document_generation::load_document_output(store, node.document_id, source.generation_id);
      if (!found && found.error().variant != EngineError::NotFound) return core::fail(std::move(found).error());
      if (found && *found) {
        loaded = std::move(**found);
        output = &*loaded;
        ZV_TRY_ASSIGN(chunks, generation_jobs::load_job_plan(store, output->job_id, true, node.document_id,
                                                             std::nullopt));
      }
    }
    if (output && output->sources.is_object()) {
      for (const auto& member : output->sources.as_object()) all_ids.insert(member.name);
    }
    // One candidate per cited id, in the same order, even when the output is gone. The code below
    // depends on this: cited[k], candidates[k] and items[k] belong together.
    for (const std::string& id : source.input_ids) {
      const Value* entry = output && output->sources.is_object() ? output->sources.find(id) : nullptr;
      candidates.push_back(entry ? *entry
                                 : Value(Object{{"input_id", Value(id)},
                                                {"unavailable_reason", Value("saved_generation_source_unavailable")}}));
    }
    cited = source.input_ids;
    metadata = &source.extra;
    import_key = source.import_key;
  } else if (node.source) {
    const auto& source = *node.source;
    auto note = recordings::load_note(store, format_uuid(source.recording_id));
    if (!note && note.error().variant != EngineError::NotFound) return core::fail(std::move(note).error());
    if (note) {
      for (const auto& bundle : note->transcripts) {
        if (bundle.revision.id != source.transcript_revision_id) continue;
        for (const auto& segment : bundle.segments) all_ids.insert(format_uuid(segment.id));
      }
      for (const auto& generation : note->generations) {
        // Only a generation made from the cited transcript revision, and with a saved job, can
        // supply the chunks. Without one the topic is still resolved, just with no plan.
        if (generation.id != source.generation_id ||
            generation.transcript_revision_id != source.transcript_revision_id || !generation.checkpoint_job) {
          continue;
        }
        ZV_TRY_ASSIGN(chunks, generation_jobs::load_job_plan(store, *generation.checkpoint_job, false, std::nullopt,
                                                             source.recording_id));
        break;
      }
    }
    // Built without times, so resolve_audio has nothing to compare and fills in the segment's own.
    // This also runs when the note is missing; each reference then resolves as an unavailable
    // recording.
    for (const std::string& id : source.segment_ids) {
      candidates.push_back(Value(Object{{"kind", Value("audio")},
                                        {"recording_id", Value(format_uuid(source.recording_id))},
                                        {"transcript_revision_id", Value(format_uuid(source.transcript_revision_id))},
                                        {"segment_id", Value(id)}}));
    }
    cited = source.segment_ids;
    metadata = &source.extra;
    import_key = source.import_key;
  }
  // Covers topics with no source as well. For those `metadata` is still null, so the return must
  // come before its first use.
  if (cited.empty()) return NodeSources{{}, "unmatched"};

  // Evidence from the plan: which cited ids make up whole chunks, and the
  // chunk texts of each cited id.
  const std::set<std::string> node_ids(cited.begin(), cited.end());
  const Value* hashes = nullptr;
  if (auto it = metadata->find("source_chunk_hashes"); it != metadata->end() && it->second.is_array()) {
    hashes = &it->second;
  }
  // Reads `hashes` without a test, so it may be called only where the topic has a hash list.
  const auto hash_listed = [&](const Value& value) -> EngineResult<bool> {
    ZV_TRY_ASSIGN(const std::string digest, notes::json_sha256_hex(value));
    return std::any_of(hashes->as_array().begin(), hashes->as_array().end(),
                       [&](const Value& h) { return h.is_string() && h.as_string() == digest; });
  };
  std::set<std::string> covered;
  std::map<std::string, std::vector<std::string>> chunk_texts;
  const bool has_plan = chunks && chunks->is_array();
  if (has_plan) {
    for (const Value& chunk : chunks->as_array()) {
      ZV_TRY(gate.check());
      // With a hash list only the chunks the topic was made from count; without one, every chunk
      // of the plan does.
      if (hashes) {
        ZV_TRY_ASSIGN(const bool listed, hash_listed(chunk));
        if (!listed) continue;
      }
      const Value* segments = chunk.is_object() ? chunk.find("segments") : nullptr;
      if (segments == nullptr || !segments->is_array()) continue;
      std::set<std::string> ids;
      for (const Value& segment : segments->as_array()) {
        if (const std::string* id = text_member(segment, "id")) ids.insert(*id);
      }
      const bool common = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return node_ids.contains(id); });
      if (!common) continue;
      // A chunk covers its ids only when the topic cites all of them. Citing a, b and c with
      // chunks {a, b} and {c, d} covers a and b, so the citation isn't made of whole chunks.
      if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return node_ids.contains(id); })) {
        covered.insert(ids.begin(), ids.end());
      }
      for (const Value& segment : segments->as_array()) {
        const std::string* id = text_member(segment, "id");
        const std::string* text = text_member(segment, "text");
        if (!id || !text || !node_ids.contains(*id)) continue;
        // The same id can occur in several chunks with different texts; each distinct text is kept
        // once.
        auto& texts = chunk_texts[*id];
        if (std::find(texts.begin(), texts.end(), *text) == texts.end()) texts.push_back(*text);
      }
    }
  }

  // Coarse means the citation names a whole input rather than the passage behind the text. A saved
  // scope decides first, then citing exactly whole chunks, then citing every id there is. The last
  // needs more than one id, since a single id that is also the only one may well be precise.
  bool coarse;
  const auto scope = metadata->find("source_scope");
  const std::string* scope_word = scope != metadata->end() && scope->second.is_string() ? &scope->second.as_string() : nullptr;
  if (scope_word && *scope_word == "explicit") {
    coarse = false;
  } else if (scope_word && *scope_word == "input_chunk") {
    coarse = true;
  } else if (!covered.empty() && covered == node_ids) {
    coarse = true;
  } else {
    coarse = node_ids.size() > 1 && node_ids == all_ids;
  }
  const bool changed = text_changed(node, *metadata, import_key);
  const bool attribution_needed = changed || coarse;

  // Resolve grouped by recording, so that each recording loads once; answer
  // in the cited order.
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::string* ra = text_member(candidates[a], "recording_id");
    const std::string* rb = text_member(candidates[b], "recording_id");
    // References without a recording sort first and are equal among themselves, which keeps their
    // cited order.
    if (!ra || !rb) return !ra && rb;
    return *ra < *rb;
  });
  std::vector<Value> items(candidates.size());
  for (const std::size_t k : order) {
    // Visited by recording but stored at the cited position, so the grouping doesn't show in the
    // answer.
    ZV_TRY_ASSIGN(items[k], resolve_source(store, node.document_id, std::move(candidates[k]), gate, cache));
  }

  // One cited image that a chunk of its own holds.
  if (cited.size() == 1 && !changed && items.size() == 1 && has_plan && hashes) {
    for (const Value& chunk : chunks->as_array()) {
      ZV_TRY(gate.check());
      const Value* segments = chunk.is_object() ? chunk.find("segments") : nullptr;
      const Value* images = chunk.is_object() ? chunk.find("images") : nullptr;
      // Looks for a chunk with no text segments and exactly one image, the cited one. Such a topic
      // has no passage to compare with, so the image itself is the answer, even for a coarse
      // citation.
      if (!segments || !segments->is_array() || !segments->as_array().empty() || !images || !images->is_array() ||
          images->as_array().size() != 1) {
        continue;
      }
      const std::string* image = text_member(images->as_array()[0], "source_id");
      if (!image || *image != cited[0]) continue;
      ZV_TRY_ASSIGN(const bool listed, hash_listed(chunk));
      if (!listed) continue;
      const Value& source = item_source(items[0]);
      if (item_flag(items[0], "available") && text_member(source, "asset_id") && !text_member(source, "recording_id")) {
        items[0].set("attribution", Value("input_image"));
        items[0] = sorted(std::move(items[0].as_object()));
        return NodeSources{std::move(items), "input_image"};
      }
    }
  }

  // Passages from the items' own texts count when the cited ids are exactly
  // one stored chunk, or when nothing says which chunks they came from.
  bool own_texts_allowed = hashes == nullptr;
  if (hashes) {
    // Rebuilds a chunk from the cited ids and the texts as they read now. Its digest is listed
    // only if ids, order and texts all equal those of a chunk the topic was made from; one changed
    // text is enough to rule the items' own texts out.
    Array segments;
    for (std::size_t k = 0; k < cited.size(); ++k) {
      const Value* text = items[k].find("text");
      segments.push_back(Value(Object{{"id", Value(cited[k])}, {"text", text ? *text : Value(nullptr)}}));
    }
    ZV_TRY_ASSIGN(own_texts_allowed, hash_listed(Value(Object{{"segments", Value(std::move(segments))}})));
  }

  std::vector<Value> kept;
  std::vector<std::string> passages;
  for (std::size_t k = 0; k < cited.size(); ++k) {
    ZV_TRY(gate.check());
    Value& item = items[k];
    const Value& source = item_source(item);
    const bool available = item_flag(item, "available");
    const auto texts = chunk_texts.find(cited[k]);
    const Value* text = item.find("text");
    // Fills in a missing text for sources other than recordings. With a hash list, all texts found
    // for the id are joined; without one, two different texts leave it open which was meant, so
    // only a single text is used.
    if (available && !text_member(source, "recording_id") && (text == nullptr || text->is_null()) &&
        texts != chunk_texts.end() && (hashes || texts->second.size() == 1)) {
      item.set("text", Value(join_lines(texts->second)));
      item = sorted(std::move(item.as_object()));
    }
    // Entries are kept here even when unavailable, so a precise citation still shows what was
    // lost. The tests below drop such entries, since they have no text to match.
    if (!attribution_needed) {
      kept.push_back(std::move(item));
      continue;
    }
    const std::string* own = text_member(item, "text");
    if (!available || !own || core::text::trim_white_space(*own).empty()) continue;
    if (text_member(source, "recording_id")) {
      const auto start = count_member(source, "start_ms");
      const auto end = count_member(source, "end_ms");
      if (!end || (start && *start >= *end)) continue;
    }
    // For a coarse citation the chunk text is what the generation saw, so it is matched in place
    // of the item's own text. An id with no chunk text, or with an ambiguous one, is left out.
    if (has_plan && coarse) {
      if (texts == chunk_texts.end() || (!hashes && texts->second.size() != 1)) continue;
      passages.push_back(join_lines(texts->second));
    } else {
      if (!own_texts_allowed) continue;
      passages.push_back(*own);
    }
    // Pushed together with its passage: the indexes that attribute_item returns are used for both
    // `kept` and `passages`.
    kept.push_back(std::move(item));
  }

  if (!attribution_needed) {
    for (Value& item : kept) {
      item.set("attribution", Value("explicit"));
      item = sorted(std::move(item.as_object()));
    }
    return NodeSources{std::move(kept), "explicit"};
  }
  // Only the one passage that supports the text answers. An action imported
  // with its owner is matched on its task while the text is as imported.
  std::string_view wording = node.text;
  if (!changed && is_action_key_with_owner(import_key)) {
    if (const auto dash = wording.find(" \u2014 "); dash != std::string_view::npos) wording = wording.substr(0, dash);
  }
  ZV_TRY(gate.check());
  ZV_TRY_ASSIGN(const mindmap_attribution::Attribution found,
                mindmap_attribution::attribute_item(wording, passages, gate));
  std::vector<Value> answered;
  for (const std::size_t k : found.passages) {
    Value item = kept[k];
    // Blocks and attachments can be long, so the matching sentence replaces their text when one is
    // found. A recording's entry keeps its full segment text, which belongs to the times it
    // carries.
    if (!text_member(item_source(item), "recording_id")) {
      ZV_TRY_ASSIGN(const auto sentence, mindmap_attribution::matching_sentence(wording, passages[k], gate));
      if (sentence) item.set("text", Value(*sentence));
    }
    item.set("attribution", Value(found.status));
    answered.push_back(sorted(std::move(item.as_object())));
  }
  return NodeSources{std::move(answered), found.status};
}

// Answers four lists, one for each section, each holding one list of references per draft item at
// the item's own position. Items without sources keep an empty list, so positions still match the
// draft. Each item is resolved as a temporary topic that is never saved.
JsonResult resolve_output_sources(NotebookStore& store, const document_generation::DocumentGeneration& output) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  const Value notes = note_record::draft_notes_to_value(output.draft);
  ZV_TRY_ASSIGN(auto chunks,
                generation_jobs::load_job_plan(store, output.job_id, true, output.document_id, std::nullopt));
  const SourceContext context{output, std::move(chunks)};
  // Shared by all items, so neighbouring items that cite one recording load it once.
  RecordingCache cache;
  Object answer;
  for (const std::string_view section : {"summary", "actions", "decisions", "questions"}) {
    Array resolved;
    const Value* items = notes.find(section);
    if (items != nullptr && items->is_array()) {
      for (const Value& item : items->as_array()) {
        ZV_TRY(gate.check());
        MapNode node;
        ZV_TRY_ASSIGN(node.id, documents::new_uuid());
        node.document_id = output.document_id;
        const std::string* wording = text_member(item, "text");
        // An item without a "text" member has its wording under "task".
        if (!wording) wording = text_member(item, "task");
        node.text = wording ? *wording : std::string();
        // Naming this output, in this document, makes resolve_node_sources use the context above
        // instead of loading the output and its plan for every item.
        core::mindmap::MapOutputSource source{output.id, {}, {}, {}};
        if (const Value* evidence = item.find("evidence"); evidence != nullptr && evidence->is_array()) {
          for (const Value& id : evidence->as_array()) {
            if (id.is_string()) source.input_ids.push_back(id.as_string());
          }
        }
        // The members that resolve_node_sources reads: the first two bear on whether a citation is
        // coarse and on which chunks count, the third on whether the text was changed.
        for (const std::string_view key : {"source_scope", "source_chunk_hashes", "imported_text"}) {
          if (const Value* kept = item.find(key)) source.extra.emplace(std::string(key), *kept);
        }
        node.document_source = std::move(source);
        ZV_TRY_ASSIGN(const NodeSources found, resolve_node_sources(store, node, gate, &context, cache));
        Array available;
        for (const Value& found_item : found.items) {
          // Only the reference is passed on; text, status and unavailable entries are dropped.
          if (item_flag(found_item, "available")) available.push_back(item_source(found_item));
        }
        resolved.push_back(Value(std::move(available)));
      }
    }
    answer.push_back({std::string(section), Value(std::move(resolved))});
  }
  return sorted(std::move(answer));
}

// Answers the topic's own sources, or, when it has none, those of the topics below it. An
// unavailable entry of its own still counts as a source, so it keeps the search from going further
// down.
JsonResult topic_sources(NotebookStore& store, const Uuid& id) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const MapNode node, load_node(store, id));
  // Called only for its error: the topic is answered only if its document loads.
  ZV_TRY(documents::load_document(store, node.document_id));
  NodeSources own;
  {
    RecordingCache cache;
    ZV_TRY_ASSIGN(own, resolve_node_sources(store, node, gate, nullptr, cache));
  }
  std::string scope = "topic";
  std::string status = own.status;
  std::vector<Value> items = std::move(own.items);
  if (items.empty()) {
    ZV_TRY_ASSIGN(const auto listed, list_nodes(store, node.document_id));
    // An unreadable topic could belong to the subtree, so the call fails instead of giving an
    // answer that may lack sources.
    if (listed.unreadable > 0) return engine_failure(EngineError::AuthenticationFailed, "unreadable map topics");
    if (listed.records.size() > kMaxSearchedTopics) return engine_failure(EngineError::ObjectTooLarge);
    const std::set<Uuid> subtree = core::mindmap::subtree_ids(listed.records, node.id);
    std::set<std::string> seen;
    std::set<std::string> statuses;
    for (const MapNode& topic : listed.records) {
      // The topic itself is in its own subtree set and has already been resolved. Archived topics
      // don't contribute sources.
      if (!subtree.contains(topic.id) || topic.id == node.id || topic.archive_group) continue;
      ZV_TRY(gate.check());
      RecordingCache cache;
      ZV_TRY_ASSIGN(NodeSources found, resolve_node_sources(store, topic, gate, nullptr, cache));
      for (Value& item : found.items) {
        auto key = core::json::write(item_source(item));
        if (!key) return engine_failure(EngineError::Json, "source not writable");
        // Two subtopics with the same reference give one entry, under the text of the topic listed
        // first. Duplicates are dropped before the limit is tested and don't count towards it.
        if (!seen.insert(*key).second) continue;
        if (items.size() >= kMaxGatheredItems) return engine_failure(EngineError::ObjectTooLarge);
        item.set("topic_text", Value(topic.text));
        items.push_back(sorted(std::move(item.as_object())));
        // Recorded only for entries that were added, so a topic whose sources were all duplicates
        // doesn't affect the overall status.
        statuses.insert(found.status);
      }
    }
    // When the subtopics yield nothing either, the scope stays "topic" with the status found for
    // the topic itself. Otherwise one shared status is passed on, and differing ones, such as
    // "explicit" with "input_image", become "mixed".
    if (!items.empty()) {
      scope = "subtopics";
      status = statuses.size() == 1 ? *statuses.begin() : "mixed";
    }
  }
  // Any status but "explicit" gets the second name, "mixed" and "unmatched" included.
  const std::string method = status == "explicit" ? "saved_reference" : "related_text_v1";
  // Members are written here in ascending name order by hand, which is why sorted isn't called; a
  // new member has to go in its place.
  return Value(Object{
      {"attribution", Value(Object{{"method", Value(method)}, {"status", Value(status)}})},
      {"items", Value(Array(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())))},
      {"node_id", Value(format_uuid(node.id))},
      {"scope", Value(scope)}});
}

}  // namespace zelvan::mindmap
