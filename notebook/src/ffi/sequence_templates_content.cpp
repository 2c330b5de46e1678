// The templates of what documents hold and what is made of them: tasks,
// mind maps, task columns, note operations, document outputs, notebook
// folders; generation jobs and the assistant.
#include "ffi/sequence_fields.h"

namespace zelvan::sequence_fuzz {
namespace {

// A token a grant answered (the latest, or another), or a text that is none.
std::string assistant_token(Fields& f) {
  // The list may well be empty, as it is when no grant has answered yet, and the empty() test
  // below covers that. The byte is read before the test, so the helper uses up that byte whether
  // or not a token was recorded.
  const auto& tokens = f.seq().texts["token"];
  const std::uint8_t b = f.byte();
  // This return has to come before the modulo below, which would divide by zero on an empty list.
  // A byte of 0xC0 or more, 64 of the 256 values, also lands here when tokens exist, so a text
  // that no grant gave keeps being tried late in a sequence.
  if (tokens.empty() || b >= 0xC0) return f.text("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  // Counts back from the newest token. With three recorded, byte 0 takes index 2, byte 1 index 1,
  // byte 2 index 0 and byte 3 index 2 again. The low bytes therefore favour the latest grant, and
  // older ones stay within reach.
  return json_text(tokens[tokens.size() - 1 - b % tokens.size()]);
}
// ',"tool":name,"arguments":...' for one of the seven tools.
std::string assistant_tool(Fields& f) {
  // The switch below goes by position in this list, so the order of the names and the case numbers
  // belong together: 0 is search_notes and 5 is create_task. The last, update_task, has no case of
  // its own and falls to default. A name added at the end would also land in default and get the
  // arguments of update_task until it has its own case.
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
      // The patch gives the owner before the change as null, so it describes a task that has no
      // owner yet. The three closing braces end the owner entry, the patch and the arguments.
      arguments = R"({"id":)" + f.id("id") + R"(,"patch":{"owner":{"before":null,"value":)" + f.text("Ana") + "}}}";
  }
  // From 0xF0 up the name is a free text, while the arguments still follow the remainder. For
  // 0xF0, which is 240, the remainder by 7 is 2: the arguments are those of read_transcript, but
  // the name offered is read_note. This is how a name gets paired with arguments shaped for
  // another tool.
  const std::string tool = which >= 0xF0 ? f.text("read_note") : json_text(kTools[which % std::size(kTools)]);
  // One byte value in 256 replaces the arguments with null. They are already built by then, so the
  // fields they used stay consumed. The result starts with a comma and leaves the object open, so
  // it can only follow another key.
  return R"(,"tool":)" + tool + R"(,"arguments":)" + (f.byte() == 0xFF ? std::string("null") : arguments);
}
// A page of a generation listing: the first page, or the one before a row id.
std::string generation_page(Fields& f) {
  // One byte picks among three forms: no key below 0x80, an explicit null up to 0xBF, and a row id
  // above that. A missing key and a null are different inputs to a parser, which is why both are
  // sent. Callers append the result directly, so it has to be empty or begin with a comma.
  const std::uint8_t b = f.byte();
  if (b < 0x80) return "";
  if (b < 0xC0) return R"(,"before":null)";
  return R"(,"before":)" + f.signed_number(21);
}

// Each entry joins a name, a kind and a function that builds one request. The functions capture
// nothing, so what varies in a request comes from the Fields passed in and the sequence state
// behind it. The family and action in the request are written inside the function and not taken
// from the entry name, so renaming an entry does not change what is sent. Pieces handed to family
// leave the JSON object open, so an optional piece must carry its own leading comma.
const Template kContentTemplates[] = {
    // tasks
    {"tasks.list", Kind::Call, [](Fields& f) {
       // Half of the byte values leave document_id out, which asks for the list without tying it
       // to a document.
       const std::uint8_t scoped = f.byte();
       return family("tasks", action("list") +
                                  (scoped >= 0x80 ? R"(,"document_id":)" + f.id("document_id") : std::string()));
     }},
    {"tasks.query", Kind::Call, [](Fields& f) {
       static constexpr std::string_view dues[] = {"any", "overdue", "today", "next_7_days", "no_date"};
       static constexpr std::string_view statuses[] = {"todo", "in_progress", "done"};
       const std::uint8_t shape = f.byte();
       // The tasks of the latest notebook a document was filed in, when one was.
       const auto notebooks = f.seq().ids.find("notebook_id");
       // The lowest quarter of the byte values sends the short form, with a notebook or nothing
       // but the action. The other values go on to the full form below, which reuses the low bits
       // of this same byte.
       if (shape < 0x40) {
         // Both tests are needed: the name may be absent from the map, or present with an empty
         // list. Looking it up with find adds no entry, so asking does not change the state of the
         // sequence.
         const bool filed = notebooks != f.seq().ids.end() && !notebooks->second.empty();
         return family("tasks", action("query") +
                                    (filed ? R"(,"notebook_id":)" + f.id("notebook_id") : std::string()));
       }
       // Cursors that earlier pages answered, the newest last. The newest goes into the request
       // exactly as stored, with no quoting added, so the stored text has to be a JSON value
       // already.
       const auto& cursors = f.seq().texts["next"];
       // Bit 0 of shape decides between a status and null, and bit 1 forces a null cursor. Only
       // values from 0x40 up get here: 0x40 sends no status and the latest cursor, 0x41 a status
       // and the cursor, 0x42 neither. Without a recorded cursor, after is null whatever bit 1
       // says.
       return family("tasks", action("query") + R"(,"text":)" + f.text("call") + R"(,"status":)" +
                                  (shape & 1 ? f.choice(statuses) : std::string("null")) + R"(,"archived":)" +
                                  f.boolean() + R"(,"due":)" + f.choice(dues) + R"(,"today":)" +
                                  f.text("2024-03-10") + R"(,"limit":)" + f.number(2) + R"(,"after":)" +
                                  (cursors.empty() || shape & 2 ? std::string("null") : cursors.back()));
     }},
    {"tasks.create", Kind::Call, [](Fields& f) {
       // Three independent bits each add an optional part. For example, 5 has bits 0 and 2 set, so
       // it adds column_id, owner and due_date but no document_id. The owner and the due date
       // share one bit and always come together.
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
       // The title before the change, "Call Ana", is the one tasks.create offers, so an edit of a
       // freshly created task can match it. The two statuses are chosen separately: they may be
       // equal, and the one before may differ from what the task holds. The owner entry has a
       // value but no before at all, a third shape of patch entry next to those that carry both.
       return family("tasks", action("edit") + R"(,"id":)" + f.id("moved", "id") + R"(,"patch":{"status":{"before":)" +
                                  f.choice(statuses) + R"(,"value":)" + f.choice(statuses) +
                                  R"(},"title":{"before":)" + f.text("Call Ana") + R"(,"value":)" +
                                  f.text("Call Bo") + R"(},"owner":{"value":)" + f.text("Bo") + R"(}},"now_ms":)" +
                                  f.signed_number(1'700'000'000'000));
     }},
    {"tasks.move", Kind::Call, [](Fields& f) {
       static constexpr std::string_view statuses[] = {"done", "todo", "in_progress"};
       // From 0x80 up, the task to place this one before is named too. It is looked up under the
       // same names as the moved task, so both may turn out to be the same row.
       const std::uint8_t before = f.byte();
       return family("tasks", action("move") + R"(,"id":)" + f.id("moved", "id") + R"(,"status":)" +
                                  f.choice(statuses) +
                                  (before >= 0x80 ? R"(,"before_id":)" + f.id("moved", "id") : std::string()) +
                                  R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"tasks.move_to_column", Kind::Call, [](Fields& f) {
       static constexpr std::string_view statuses[] = {"todo", "in_progress", "done"};
       // The expected state is a list read by position: the status, a null, then the position. The
       // position comes from the state of the sequence and not from a constant, so it can agree
       // with what an earlier answer reported. The cast is there because the recorded number is
       // unsigned and signed_number takes a signed one.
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
       // Three bits choose the optional parts, so 0 asks for the map with its document alone and 7
       // sends everything. Width and height of the viewport share bit 1 and never come singly. Bit
       // 2 adds one entry to node_sizes, a list of a node id followed by two numbers, not an
       // object with keys.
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
       // The text offered has a space at each end, while mind_map.edit_node gives "Budget" without
       // them as the text before its change. The two agree only when the stored text has been
       // trimmed.
       return family("mind_map", action("add_node") + R"(,"document_id":)" + f.id("document_id", "id") +
                                     (shape >= 0x80 ? R"(,"parent_id":)" + f.id("id") : std::string()) +
                                     R"(,"text":)" + f.text(" Budget ") + R"(,"now_ms":)" +
                                     f.signed_number(1'700'000'000'000));
     }},
    {"mind_map.edit_node", Kind::Call, [](Fields& f) {
       // The node is looked up under the plain name "id", which the templates for columns, folders
       // and grants use as well. Nothing in the name ties it to a mind map node, so a request may
       // carry the id of some other kind of row.
       return family("mind_map", action("edit_node") + R"(,"id":)" + f.id("id") + R"(,"before_text":)" +
                                     f.text("Budget") + R"(,"text":)" + f.text("Budget 2025") + R"(,"now_ms":)" +
                                     f.signed_number(1'700'000'000'000));
     }},
    {"mind_map.position", Kind::Call, [](Fields& f) {
       const std::uint8_t shape = f.byte();
       // Sends either a pair of numbers or null, and the key is present in both cases. Half of the
       // byte values give null, so a position can be set by one call and cleared by another.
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
       // Bits 0 and 1 add the parent and the following sibling independently. That covers all four
       // forms: neither (0), a parent only (1), a sibling only (2) and both (3). The ids are drawn
       // one by one, so a node may be offered as its own parent.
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
       // Both ends of the edge are drawn separately under the same name, so they may be one and
       // the same node. The label "depends on" is what mind_map.edit_edge gives as the label
       // before its change; keep the two alike, or an edit right after a connect stops matching.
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
       // Without before_id the request names no column to stand in front of. The title "Review" is
       // the one task_columns.rename expects to find.
       return family("task_columns", action("create") + R"(,"title":)" + f.text("Review") + R"(,"status":)" +
                                         f.choice(statuses) +
                                         (before >= 0x80 ? R"(,"before_id":)" + f.id("id") : std::string()) +
                                         R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"task_columns.rename", Kind::Call, [](Fields& f) {
       // The title before the change fits a column as task_columns.create makes it. A second
       // rename of the same column with the offered texts names "Review" again although the title
       // is then "Checks", so it tests an outdated value.
       return family("task_columns", action("rename") + R"(,"id":)" + f.id("id") + R"(,"before":)" +
                                         f.text("Review") + R"(,"value":)" + f.text("Checks") + R"(,"now_ms":)" +
                                         f.signed_number(1'700'000'000'000));
     }},
    {"task_columns.move", Kind::Call, [](Fields& f) {
       // The test runs the other way from task_columns.create: here a low byte adds before_id,
       // there a high one does. A zero byte therefore moves a column in front of another.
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
       // This request is written out whole, with its own op key and closing brace, instead of
       // going through family. The two segments have different shapes on purpose of coverage: the
       // first is an object with named times, the second a bare list of start, end and text. With
       // the offered numbers they meet without a gap, the first running from 0 to 20 and the
       // second from 20 to 40.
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
       // Drawn once and used in both drafts, so the two cite the same segment as evidence. Two
       // separate draws could name different ones.
       const std::string segment = f.id("segment_id", "id");
       // Each draft is JSON text carried inside a JSON string, so it is built first and then
       // passed through f.text as a whole. The closing run after the segment ends the evidence
       // list, the item, the list of items and the draft, in that order. One draft fills summary
       // and the other decisions, which gives the receiver two drafts with different sections to
       // combine.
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
       // A null revision is a request of its own, not a missing key. Half of the byte values send
       // it, and the other half name a revision.
       return family("output", action("select") + R"(,"document_id":)" + f.id("document_id", "id") +
                                   R"(,"revision_id":)" + (b < 0x80 ? std::string("null") : f.id("id")));
     }},
    {"output.edit", Kind::Call, [](Fields& f) {
       // The title before the change, "Notes", is the title inside the draft that
       // generation_job.checkpoint offers, so an edit can match an output made from that draft.
       // The actions go from an empty list to a list of one item.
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
       // The expected version of 1 here and of 2 in notebooks.delete fit a folder that starts at 1
       // and goes up by one with a rename. The offered times also rise by one millisecond from
       // create to rename to delete to assign.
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
       // The lowest quarter of the byte values assigns to no folder at all. The id is drawn only
       // in the other case, so the two forms use up different amounts of input.
       const std::string target = shape < 0x40 ? std::string("null") : f.id("id");
       // The folder before the change is a fixed null, which describes a document that is in no
       // folder yet. For one that is already filed, the same request carries an outdated value.
       return family("notebooks", action("assign") + R"(,"notebook_id":)" + target +
                                      R"(,"changes":[{"document_id":)" + f.id("document_id", "id") +
                                      R"(,"before":null}],"now_ms":)" + f.signed_number(1'700'000'000'003));
     }},
};

// The job templates lean on each other through recorded ids: a begin leads to a job_id, which
// attempt, rebudget and finish look up, and checkpoint looks up an attempt_id. They do not enforce
// that order, so a job can be finished before it was attempted.
const Template kGenerationTemplates[] = {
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
       // Three entries send this same begin_document action and differ in their model id and
       // options. Only this one has events_text. Its chunk_bytes of 2000 is ten times the 200 that
       // begin_desktop and begin_local offer.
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
       // The ticket is looked up by that name alone, and search.semantic_commit uses the same name
       // for its own. A ticket from one of the two may therefore be offered to the other.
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
       // The raw draft is JSON text inside a JSON string, so the text itself may be varied into
       // something that no longer parses while the request around it stays well formed.
       return family("generation_job", action("checkpoint") + R"(,"attempt_id":)" + f.id("attempt_id") +
                                            R"(,"raw":)" + f.text(R"({"title":"Notes"})") + R"(,"complete":)" +
                                            f.boolean(true));
     }},
    {"generation_job.rebudget", Kind::Call, [](Fields& f) {
       const std::uint8_t groups = f.byte();
       // The offered budget doubles that of generation_job.begin_document: 8192 tokens against
       // 4096, and 4000 bytes against 2000. In the optional group only the bounds vary. Its token
       // counts are written in as 900 and 300, together 1200, well below the offered context.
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
       // Here notes_model is written in as a constant, while the model id beside it can vary, so
       // the two may disagree.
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
       // One byte holds both choices: bits 0 to 4 pick the permissions and bit 7 picks the scope.
       // For example, 0x85 grants read and personal on a single document. A sixth or seventh flag
       // would still fit, but an eighth would share bit 7 with the scope.
       const std::uint8_t shape = f.byte();
       static constexpr std::string_view kFlags[] = {"read", "transcript", "personal", "write", "create_notes"};
       std::string permissions;
       for (std::size_t i = 0; i < std::size(kFlags); ++i) {
         // Zero is a special case that names all five flags, so the plainest input gives the
         // widest grant. A value such as 0x80 is not zero but has none of the five bits set, and
         // leaves the permissions object empty. A flag that is named may still be false, as its
         // value is drawn too.
         if (shape == 0 || (shape >> i) & 1) {
           // The comma depends on whether anything was written before and not on i, because the
           // first flag to be named need not be the first in the list.
           permissions += (permissions.empty() ? "\"" : ",\"") + std::string(kFlags[i]) + "\":" + f.boolean(true);
         }
       }
       const std::string scope = shape & 0x80 ? R"({"kind":"documents","ids":[)" + f.id("document_id", "id") + "]}"
                                              : R"({"kind":"all_notes"})";
       return family("assistant", action("grant") + R"(,"name":)" + f.text("Desk") + R"(,"scope":)" + scope +
                                      R"(,"permissions":{)" + permissions + R"(},"enabled":)" + f.boolean(true));
     }},
    {"assistant.update", Kind::Call, [](Fields& f) {
       // Unlike a grant, an update always names the scope of all notes and just two permissions,
       // so it can narrow or widen what an earlier grant gave.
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
       // The token is drawn in a statement of its own, so its bytes are read before those of the
       // tool. Operands of + have no fixed order of evaluation, and both helpers read from the
       // same Fields.
       const std::string token = assistant_token(f);
       return family("assistant", action("authorize") + R"(,"token":)" + token + assistant_tool(f));
     }},
    {"assistant.call", Kind::Call, [](Fields& f) {
       const std::string token = assistant_token(f);
       return family("assistant", action("call") + R"(,"token":)" + token + R"(,"request_id":)" +
                                      f.id("request_id") + assistant_tool(f) + R"(,"now_ms":)" +
                                      f.number(1'700'000'000'000));
     }},
    {"notes_contract", Kind::Call, [](Fields&) { return std::string(R"({"op":"notes_contract"})"); }},
};

}  // namespace

// The tables are private to this file and reached only through these two functions. The spans
// point at arrays that last as long as the program, and their length follows from the array, so a
// new entry needs no count changed.
std::span<const Template> content_templates() { return kContentTemplates; }
std::span<const Template> generation_templates() { return kGenerationTemplates; }

}  // namespace zelvan::sequence_fuzz
