// The templates of the library: attachments, notebook overview, search,
// exports, automations.
#include "ffi/sequence_fields.h"

#include "search/index_status.h"
#include "text/base64.h"
#include "text/digest.h"

namespace fs = std::filesystem;

namespace zelvan::sequence_fuzz {
namespace {

// A 1 x 1 PNG: the attachment the import templates send.
constexpr std::string_view kTinyPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
std::string tiny_png_base64() { return std::string(kTinyPng); }
// The digest covers the decoded bytes and not the base64 text, and is worked out from the constant
// on each call. A different picture therefore needs a change in one place only. The result of
// decoding is used without a test, so the constant has to stay valid base64.
std::string tiny_png_sha256() {
  const auto bytes = core::text::decode_base64(kTinyPng);
  return core::text::sha256_hex(std::span<const std::uint8_t>(*bytes));
}

// A search filter with a few of its narrowing keys.
std::string search_filter_json(Fields& f) {
  static constexpr std::string_view scopes[] = {"library", "archived", "trash", "all"};
  static constexpr std::string_view kinds[] = {"title", "text", "transcript", "summary", "personal",
                                               "task",  "file", "mind_map",   "speaker"};
  // One kind and one tag are drawn, each wrapped in a list, so the filter never has an empty list
  // or several entries. The closing brace is included: unlike the pieces that start with a comma,
  // this is a complete value to put after a key.
  return R"({"group_documents":)" + f.boolean() + R"(,"scope":)" + f.choice(scopes) + R"(,"kinds":[)" +
         f.choice(kinds) + R"(],"tags":[)" + f.text("plan") + R"(],"created_from_ms":)" + f.signed_number(0) + "}";
}

// The first axis, its first value varied: a unit embedding vector at its
// sensible value.
std::string embedding_json(Fields& f) {
  // The first component is written here, so the loop starts at 1 and adds 383 zeros, for 384
  // components in all. With the offered 1 the vector has length one; if the number drawn is 0,
  // every component is zero and the vector has no direction.
  std::string vector = "[" + f.number(1);
  for (int i = 1; i < 384; ++i) vector += ",0";
  return vector + "]";
}

// The attachment entries form a chain through the asset_id that a begin leads to: append, finish
// or abort, then the thumbnail and the text extraction. As the entries are independent functions,
// a sequence may also skip a link or repeat one.
const Template kLibraryTemplates[] = {
    // attachments: import, thumbnail, extracted text
    {"documents.begin_attachment", Kind::Call, [](Fields& f) {
       static constexpr std::string_view media[] = {"image/png", "application/pdf", "image/jpeg", "text/plain"};
       static constexpr std::string_view kinds[] = {"image", "file"};
       const std::uint8_t known_length = f.byte();
       // Media type and kind are chosen separately, so a PDF may be announced as an image. The
       // length is that of the decoded picture, the bytes that documents.append_attachment
       // delivers, and not of its longer base64 form. A quarter of the byte values leave the
       // length out.
       return doc(R"("op":"begin_attachment","id":)" + f.id("document_id", "id") + R"(,"file_name":)" +
                  f.text("dot.png") + R"(,"media_type":)" + f.choice(media) + R"(,"kind":)" + f.choice(kinds) +
                  (known_length < 0xC0 ? R"(,"byte_length":)" + f.number(core::text::decode_base64(kTinyPng)->size()) : std::string()));
     }},
    {"documents.append_attachment", Kind::Call, [](Fields& f) {
       // The number of chunks recorded so far serves as the number of the next one, counting from
       // zero: after two chunks this sends 2. The offered data is the whole picture, so a single
       // append already delivers the length that the begin announced.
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
       // Three quarters of the byte values pass the resources along, and the rest leave the key
       // out.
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
       // The page after the last recorded one, so repeated calls walk through the document. With
       // two pages in total, a recorded 1 gives 2, while a recorded 2 gives 3, which is past the
       // end and turns back to 1 below. The bound in that test and the offered total_pages must
       // change together.
       const std::uint64_t next = f.seq().number_of("page") + 1;
       // The digest is that of the picture the append template offers. It fits an asset that
       // received exactly those bytes and disagrees with one whose data was varied.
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
       // The summary before the change is an empty list, so the patch fits a revision without one.
       // The new entry has a space at each end, which shows whether the text is trimmed on the way
       // in.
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
       // The command is an object nested in the request, closed by the last piece. Both actions
       // get the same keys, so sources is also sent a node width and collapsed ids. The id asked
       // for and the collapsed one are drawn separately and may be the same.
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
       // Three quarters of the byte values export a document and the rest a notebook. The
       // appendices belong to the notebook form alone, which is why they are part of this piece
       // and not of the common options below.
       const std::string target = scope < 0xC0 ? R"("document_id":)" + f.id("document_id", "id")
                                               : R"("notebook_id":)" + f.id("notebook_id", "id") +
                                                     R"(,"note_appendices":)" + f.boolean(true);
       // The two sections are drawn separately, so the list may name one section twice. The
       // recording has a byte of its own and is null for three quarters of its values, independent
       // of whether a document or a notebook was chosen.
       return family("export", action("render") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000) +
                                   R"(,"selection":{)" + target + R"(,"format":)" + f.choice(formats) +
                                   R"(,"sections":[)" + f.choice(sections) + "," + f.choice(sections) +
                                   R"(],"recording_id":)" + (f.byte() < 0xC0 ? std::string("null") : f.id("recording_id")) +
                                   R"(,"timestamps":)" + f.boolean(true) + R"(,"speakers":)" + f.boolean(true) +
                                   R"(,"source_links":)" + f.boolean() + "}");
     }},
    {"export.finish", Kind::Call, [](Fields& f) {
       static constexpr std::string_view outcomes[] = {"saved", "shared", "unknown", "cancelled", "failed"};
       // The offered time is 100 milliseconds after the one in export.render, so a finish that
       // follows a render is later than it. The outcome is drawn freely, so an export may also be
       // reported as failed or cancelled.
       return family("export", action("finish") + R"(,"id":)" + f.id("id") + R"(,"outcome":)" + f.choice(outcomes) +
                                   R"(,"destination":)" + f.text("Downloads") + R"(,"now_ms":)" +
                                   f.signed_number(1'700'000'000'100));
     }},
    {"export.release", Kind::Call, [](Fields& f) {
       return family("export", action("release") + R"(,"id":)" + f.id("id"));
     }},
    {"export.history", Kind::Call, [](Fields& f) {
       const std::uint8_t b = f.byte();
       // One byte with two thresholds gives three forms: below 0x80 neither key, up to 0xBF the
       // document alone, and from 0xC0 both. A before without a document is never sent.
       return family("export", action("history") +
                                   (b < 0x80 ? std::string() : R"(,"document_id":)" + f.id("document_id", "id")) +
                                   (b < 0xC0 ? std::string() : R"(,"before":)" + f.signed_number(51)));
     }},
    {"export.cleanup", Kind::Call, [](Fields& f) {
       // The offered limit in time lies well after the 1'700'000'000'000 that the other templates
       // use as now, so records made with the offered times fall before it and can be cleaned up.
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
       // The model id comes from the constant in the index header, which the commit and query
       // templates use too. Replacing it by a text in one of them would make their offered ids
       // disagree.
       return family("search", action("semantic_next") + R"(,"model_id":)" + f.text(zelvan::semantic::kModelId) +
                                   R"(,"resources":)" + resources_json(f));
     }},
    {"search.semantic_commit", Kind::Call, [](Fields& f) {
       const std::uint8_t shape = f.byte();
       // The payload is either a failure or a list with one embedded chunk, never both. It has no
       // leading comma, so the return below adds one. The chunk starts at a fixed 0 and only its
       // end varies, which allows an empty range when 0 is drawn.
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
       // The snapshot goes along for half of the byte values. Together with an offset, it lets a
       // query refer to the result of an earlier one, while without it each query stands alone.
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
       // The braces matter here: name, trigger, formats, scope and sections are inside config,
       // while expected_revision and enabled stand beside it. Below 0x80 no revision is given. The
       // three choices are independent, so a folder may be paired with any of the formats.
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
       // The expected revision of 1 fits a rule that has been saved once, if revisions count from
       // 1. After further saves, the same offered number is outdated.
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
       // The offered times of the delivery steps rise in the order next, part or publish_folder,
       // complete and retry, from 0 to 3 milliseconds past the same base. Run in that order, no
       // step appears to happen before the one it follows.
       return family("automation", action("next") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"automation.part", Kind::Call, [](Fields& f) {
       return family("automation", action("part") + R"(,"id":)" + f.id("id") + R"(,"attempt_id":)" +
                                       f.id("attempt_id") + R"(,"sequence":)" + f.number(0) + R"(,"now_ms":)" +
                                       f.signed_number(1'700'000'000'001));
     }},
    {"automation.publish_folder", Kind::Call, [](Fields& f) {
       const fs::path folder = private_folder() / "automation";
       std::error_code ignored;
       // Building this request has a side effect on disk: the folder is made first, so the offered
       // path can exist when the request arrives. This overload reports through the error code
       // instead of throwing, and a folder that is already there is no error. If it cannot be
       // made, the request is still sent and names a folder that may be missing.
       fs::create_directories(folder, ignored);
       return family("automation", action("publish_folder") + R"(,"id":)" + f.id("id") + R"(,"attempt_id":)" +
                                       f.id("attempt_id") + R"(,"directory":)" + f.text(folder.string()) +
                                       R"(,"now_ms":)" + f.signed_number(1'700'000'000'001));
     }},
    {"automation.complete", Kind::Call, [](Fields& f) {
       // Each entry is a complete JSON object, so it goes into the request without quoting. They
       // cover a folder saved, an HTTP success, two HTTP errors and two failures with a code. The
       // 429 entry also asks for a wait of 120000 milliseconds, which is two minutes.
       static constexpr std::string_view results[] = {
           R"({"kind":"saved"})", R"({"kind":"http","status":204})", R"({"kind":"http","status":503})",
           R"({"kind":"http","status":429,"retry_after_ms":120000})", R"({"kind":"failed","code":"network"})",
           R"({"kind":"failed","code":"paused"})"};
       // The remainder keeps the index inside the list: with six results, bytes 3 and 9 both pick
       // the 429 answer. The explicit std::string is needed because a string and a string_view
       // cannot be joined with + in C++20.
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
};

}  // namespace

// The array lasts as long as the program, so the span stays valid for callers, and its length
// follows the table when entries are added.
std::span<const Template> library_templates() { return kLibraryTemplates; }

}  // namespace zelvan::sequence_fuzz
