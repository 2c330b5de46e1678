/*
 * Turns generated notes into map topics without repeating what an earlier import already added.
 * Each imported topic carries a key built from its place and its normalized text; import_outline
 * collects the keys the map already has, and ImportRun::add creates a topic only for a key it does
 * not find. New topics gather in memory after the existing ones and are saved together at the end,
 * so a failure on the way writes nothing. The remaining functions build topics and orders, find
 * links and read keys back into text.
 */
#include "mind_maps/map_import.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "json/parse.h"
#include "json/write.h"
#include "mind_maps/map_store.h"
#include "text/unicode.h"

namespace zelvan::mindmap {
namespace {

using core::json::Array;
using core::json::Value;
using note_record::CitedText;
using note_record::DraftAction;
using note_record::DraftNotes;

// Used for keys only, so notes that differ just in spacing match the same topic, while the topic
// keeps its text as generated.
std::string normalize(std::string_view text) { return core::collapse_whitespace(text); }

// A key of texts (and nulls) as compact JSON.
std::string array_key(Array items) { return core::json::write(Value(std::move(items))).value_or(std::string()); }

std::string owner_text(std::string_view text, const std::optional<std::string>& owner) {
  std::string out(text);
  if (owner) out += " \u2014 " + *owner;
  return out;
}

// The state of one import. current starts with the map's topics and grows with the new ones, so
// first_created marks where the new part begins. keys covers both parts, which also catches a key
// repeated within the same notes.
struct ImportRun {
  Uuid document_id;
  ImportSource source;
  std::int64_t now_ms;
  CaptureGate gate;
  std::vector<MapNode> current;
  std::map<std::string, Uuid> keys;
  std::size_t first_created = 0;

  // The id of the topic with `key`: the one the map has, or a new one.
  EngineResult<Uuid> add(const std::string& key, const std::string& text, const std::optional<Uuid>& parent,
                         const std::vector<std::string>& evidence, const core::json::Object& extra) {
    // Asked again for each topic, so a recording that starts during a long import stops it before
    // anything is saved.
    ZV_TRY(gate.check());
    // A known topic is returned untouched. Its text, parent and archive state may have been
    // changed since the earlier import, and those changes must survive.
    if (auto known = keys.find(key); known != keys.end()) return known->second;
    core::mindmap::Extra kept;
    for (const core::json::Member& member : extra) kept.insert_or_assign(member.name, member.value);
    // Set after the copied members so that it wins over one of the same name. It keeps the
    // generated text even if the topic is edited later.
    kept.insert_or_assign("imported_text", Value(text));
    ZV_TRY_ASSIGN(const std::int64_t order, next_order(current));

    MapNode node;
    node.document_id = document_id;
    node.parent_id = parent;
    node.text = text;
    node.order = order;
    node.created_at_unix_ms = now_ms;
    node.updated_at_unix_ms = now_ms;
    // A parent found by key may be archived. The new topic then joins the same archive group, so
    // it does not show up active below an archived parent and is restored along with it.
    if (parent) {
      auto found = std::find_if(current.begin(), current.end(), [&](const MapNode& n) { return n.id == *parent; });
      if (found != current.end()) node.archive_group = found->archive_group;
    }
    if (const auto* transcript = std::get_if<TranscriptSource>(&source)) {
      const auto id = core::new_id();
      if (!id) return engine_failure(EngineError::RandomUnavailable);
      node.id = *core::domain::parse_uuid(*id);
      node.source = core::mindmap::MapSource{transcript->recording_id, transcript->generation_id,
                                             transcript->transcript_revision_id, evidence, key, std::move(kept)};
    } else {
      const auto& output = std::get<OutputSource>(source);
      // Derived from the document and the key, so importing the same key into the same document
      // again gives the same id. Topics from a transcript get a random id instead and rely on the
      // stored key alone.
      node.id = *core::domain::derive_content_id(
          Value(Array{Value("document-map-v1"), Value(core::domain::format_uuid(document_id)), Value(key)}));
      node.document_source = core::mindmap::MapOutputSource{output.generation_id, evidence, key, std::move(kept)};
    }
    keys.insert_or_assign(key, node.id);
    // Must happen before the next add: next_order and the parent lookup above both read current,
    // so later topics are ordered after this one and can be placed under it.
    current.push_back(std::move(node));
    return current.back().id;
  }

  EngineResult<void> add_section(std::string_view word, std::string_view title, const std::vector<ImportItem>& items,
                                 const Uuid& root) {
    // Leaves out the heading as well, so a kind of note that is absent makes no empty section.
    if (items.empty()) return {};
    ZV_TRY_ASSIGN(const Uuid section, add("section:" + std::string(word), std::string(title), root, {}, {}));
    for (const ImportItem& item : items) {
      if (core::text::trim_white_space(item.text).empty()) continue;
      // The null for a missing owner keeps two cases apart: ["actions","Send plan",null] and
      // ["actions","Send plan","Ops"] are separate topics.
      const std::string key = array_key(
          {Value(word), Value(normalize(item.text)), item.owner ? Value(normalize(*item.owner)) : Value(nullptr)});
      ZV_TRY(add(key, owner_text(item.text, item.owner), section, item.evidence, item.extra));
    }
    return {};
  }
};

// Actions as import items: the task and its owner (the due date is not used).
std::vector<ImportItem> action_import_items(std::span<const DraftAction> actions) {
  std::vector<ImportItem> items;
  items.reserve(actions.size());
  for (const DraftAction& action : actions) {
    items.push_back({action.task, action.owner, action.evidence, action.other_members});
  }
  return items;
}

}  // namespace

// Serves any list of cited texts, not just questions. Without an owner, the keys made from these
// items end in null.
std::vector<ImportItem> question_import_items(std::span<const CitedText> items) {
  std::vector<ImportItem> out;
  out.reserve(items.size());
  for (const CitedText& item : items) out.push_back({item.text, std::nullopt, item.evidence, item.other_members});
  return out;
}

// Orders after the largest value and not after the last element, so the topics may come in any
// sequence. An empty map starts at one step, leaving room before the first topic.
EngineResult<std::int64_t> next_order(std::span<const MapNode> topics) {
  if (topics.empty()) return kOrderStep;
  std::int64_t largest = std::numeric_limits<std::int64_t>::min();
  for (const MapNode& topic : topics) largest = std::max(largest, topic.order);
  // Compares before adding, since going past the largest signed integer would be undefined
  // behaviour.
  if (largest > std::numeric_limits<std::int64_t>::max() - kOrderStep) return engine_failure(EngineError::ObjectTooLarge);
  return largest + kOrderStep;
}

// Only builds the topic in memory; the caller has to save it. The text is taken as given, so any
// trimming must be done beforehand.
EngineResult<MapNode> new_node(const Uuid& document_id, const std::optional<Uuid>& parent_id, std::string text,
                               std::int64_t order, std::int64_t now_ms) {
  const auto id = core::new_id();
  if (!id) return engine_failure(EngineError::RandomUnavailable);
  MapNode node;
  node.id = *core::domain::parse_uuid(*id);
  node.document_id = document_id;
  node.parent_id = parent_id;
  node.text = std::move(text);
  node.order = order;
  node.created_at_unix_ms = now_ms;
  node.updated_at_unix_ms = now_ms;
  return node;
}

// Matches one direction and does not look at whether the link is archived, so an archived one is
// found too. The pointer refers into the caller's edges and is valid only as long as they are.
const MapEdge* find_edge(std::span<const MapEdge> edges, const Uuid& from_id, const Uuid& to_id) {
  auto found = std::find_if(edges.begin(), edges.end(),
                            [&](const MapEdge& edge) { return edge.from_id == from_id && edge.to_id == to_id; });
  return found == edges.end() ? nullptr : &*found;
}

// Recovers the text from a key, with its spacing already collapsed. "outline:Budget" gives
// "Budget", and ["actions","Send plan","Ops"] gives the text and owner joined as add_section joins
// them. "root" and the section keys are neither form, so they give nothing.
std::optional<std::string> key_text(std::string_view key) {
  constexpr std::string_view kOutline = "outline:";
  if (key.starts_with(kOutline)) return std::string(key.substr(kOutline.size()));
  auto value = core::json::parse(key);
  if (!value || !value->is_array()) return std::nullopt;
  const Array& items = value->as_array();
  const auto text_at = [&](std::size_t i) -> const std::string* {
    return i < items.size() && items[i].is_string() ? &items[i].as_string() : nullptr;
  };
  // Checked before the general form because the places differ: here the second element is the
  // parent topic's text and the third is the child's, not an owner.
  if (const std::string* first = text_at(0); first && *first == "outline-child") {
    const std::string* child = text_at(2);
    return child ? std::optional(*child) : std::nullopt;
  }
  const std::string* text = text_at(1);
  if (!text) return std::nullopt;
  const std::string* owner = text_at(2);
  return owner ? owner_text(*text, *owner) : *text;
}

// True only for an array whose third element is a string; an action without an owner has null
// there and gives false.
bool is_action_key_with_owner(std::string_view key) {
  auto value = core::json::parse(key);
  if (!value || !value->is_array()) return false;
  const Array& items = value->as_array();
  return items.size() >= 3 && items[0].is_string() && items[0].as_string() == "actions" && items[2].is_string();
}

JsonResult import_outline(NotebookStore& store, const Uuid& document_id, const DraftNotes& notes,
                          const ImportSource& source, std::int64_t now_ms) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(auto listed, list_nodes(store, document_id));
  // An unreadable topic hides its key, so going on could add a second copy of it. The import is
  // refused as a whole.
  if (listed.unreadable > 0) return engine_failure(EngineError::AuthenticationFailed, "unreadable map topics");

  ImportRun run{document_id, source, now_ms, gate, std::move(listed.records), {}, 0};
  run.first_created = run.current.size();
  for (const MapNode& topic : run.current) {
    // Keys count only within their own kind of source. For transcripts the recording must match
    // too, so two recordings each get their own root; for outputs the generation is not compared,
    // so a later generation reuses the earlier topics.
    if (const auto* transcript = std::get_if<TranscriptSource>(&source)) {
      if (topic.source && topic.source->recording_id == transcript->recording_id) {
        run.keys.insert_or_assign(topic.source->import_key, topic.id);
      }
    } else if (topic.document_source) {
      run.keys.insert_or_assign(topic.document_source->import_key, topic.id);
    }
  }

  // Comes first because every other topic hangs below it and needs its id, whether it was found or
  // newly made.
  ZV_TRY_ASSIGN(const Uuid root, run.add("root", notes.title, std::nullopt, {}, {}));
  for (const note_record::OutlineTopic& topic : notes.outline) {
    ZV_TRY_ASSIGN(const Uuid parent,
                  run.add("outline:" + normalize(topic.text), topic.text, root, topic.evidence, topic.other_members));
    for (const CitedText& child : topic.children) {
      // The parent's text is part of the key, so the same child text under two outline topics
      // makes two topics.
      ZV_TRY(run.add(array_key({Value("outline-child"), Value(normalize(topic.text)), Value(normalize(child.text))}),
                     child.text, parent, child.evidence, child.other_members));
    }
  }
  ZV_TRY(run.add_section("summary", "Summary", question_import_items(notes.summary), root));
  ZV_TRY(run.add_section("decisions", "Decisions", question_import_items(notes.decisions), root));
  ZV_TRY(run.add_section("actions", "Actions", action_import_items(notes.actions), root));
  // The first word goes into the keys and the second is the visible title. Changing the word would
  // make topics from earlier imports unrecognizable.
  ZV_TRY(run.add_section("unstructured", "Draft", question_import_items(notes.unstructured), root));
  ZV_TRY(run.add_section("questions", "Open questions", question_import_items(notes.questions), root));

  // A view into run.current, so nothing may be added to the run between here and the save.
  const std::span<const MapNode> created(run.current.begin() + static_cast<std::ptrdiff_t>(run.first_created),
                                         run.current.end());
  ZV_TRY(save_records(store, created, {}, gate));
  // Counts only new topics, so importing unchanged notes a second time answers 0.
  return Value(core::json::Object{{"added", Value(static_cast<std::uint64_t>(created.size()))}});
}

}  // namespace zelvan::mindmap
