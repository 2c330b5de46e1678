/*
 * Builds the schema as a tree of JSON values, afresh on each call. The shapes for cited texts and
 * actions are put under "$defs" and reached by reference, while the outline topic is written in
 * place at its single use. The schema asks for more than the draft reader in note_record.cpp
 * insists on, since that reader requires just the title.
 */
#include "note_record/note_content_schema.h"

#include <utility>

namespace zelvan::note_record {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

// The reference resolves against the root of the finished schema, so the "CitedText" key under
// "$defs" in note_content_schema must keep this exact name.
Value cited_list(const char* title) {
  return Value(Object{{"type", "array"}, {"items", Value(Object{{"$ref", "#/$defs/CitedText"}})}, {"title", title}});
}

}  // namespace

Value note_content_schema() {
  // Closing the object to other properties also shuts out "evidence", which the CitedText record
  // can read but an answer under this schema may not carry.
  const Value cited_text = Value(Object{
      {"type", "object"},
      {"title", "CitedText"},
      {"additionalProperties", false},
      {"required", Value(Array{"text"})},
      {"properties",
       Value(Object{
           {"text",
            Value(Object{{"type", "string"},
                         {"minLength", 1},
                         {"title", "Text"},
                         {"description",
                          "A fact supported by the supplied transcript; preserve uncertainty and negation."}})}})}});
  // owner and due_date are required yet may be null, so an answer has to state that a value is
  // absent: {"task":"Call","owner":null,"due_date":null} fits, and the same object without "owner"
  // does not.
  const Value action = Value(Object{
      {"type", "object"},
      {"title", "Action"},
      {"additionalProperties", false},
      {"required", Value(Array{"task", "owner", "due_date"})},
      {"properties",
       Value(Object{
           {"task", Value(Object{{"type", "string"}, {"minLength", 1}, {"title", "Task"}})},
           {"owner",
            Value(Object{{"anyOf", Value(Array{Value(Object{{"type", "string"}}), Value(Object{{"type", "null"}})})},
                         {"title", "Owner"},
                         {"description", "An explicitly named owner, otherwise null."}})},
           {"due_date",
            Value(Object{{"anyOf", Value(Array{Value(Object{{"type", "string"}, {"format", "date"}}),
                                               Value(Object{{"type", "null"}})})},
                         {"title", "Due Date"},
                         {"description",
                          "Explicit calendar date in YYYY-MM-DD, otherwise null. Do not infer relative dates."}})}})}});
  // Children are cited texts and not topics, which limits the outline to one level below each
  // topic. This object is not closed to other properties, unlike the two above.
  const Value outline_topic = Value(Object{
      {"type", "object"},
      {"properties",
       Value(Object{
           {"text", Value(Object{{"type", "string"}})},
           {"children", Value(Object{{"type", "array"}, {"items", Value(Object{{"$ref", "#/$defs/CitedText"}})}})}})},
      {"required", Value(Array{"text"})}});
  // "outline" is missing from the required list and may hold up to four topics. Since the root is
  // closed, a member such as "unstructured", which the draft record knows, does not fit the
  // schema.
  return Value(Object{
      {"type", "object"},
      {"title", "NoteContent"},
      {"additionalProperties", false},
      {"required", Value(Array{"title", "summary", "decisions", "actions", "questions"})},
      {"properties",
       Value(Object{
           {"title",
            Value(Object{
                {"type", "string"},
                {"minLength", 1},
                {"title", "Title"},
                {"description", "A short descriptive title, not a factual conclusion unsupported by the recording."}})},
           {"summary", cited_list("Summary")},
           {"decisions", cited_list("Decisions")},
           {"actions",
            Value(
                Object{{"type", "array"}, {"items", Value(Object{{"$ref", "#/$defs/Action"}})}, {"title", "Actions"}})},
           {"questions", cited_list("Questions")},
           {"outline",
            Value(Object{{"type", "array"},
                         {"description", "Optional topic groups, only when useful. No IDs or source metadata."},
                         {"maxItems", 4},
                         {"items", outline_topic}})}})},
      {"$defs", Value(Object{{"CitedText", cited_text}, {"Action", action}})}});
}

}  // namespace zelvan::note_record
