/*
 * Puts together the GBNF text for each answer format from shared rule strings and rules of its
 * own, and picks one text for a chunk. output_grammar tests the contract and the purpose in a
 * fixed order and calls the builder of the first match. Each builder keeps its text in a
 * function-local static, made on first use, so the views handed out stay valid after the call.
 * Rules find each other by name, so a builder's list must define, once, each name that its rules
 * reach; their order is free.
 */
#include "local_llm/grammars.h"

#include <initializer_list>
#include <string>

#include "local_llm/prompt.h"

namespace zelvan::local_llm {
namespace {

// Rules that several grammars share word for word.
constexpr std::string_view kChar =
    R"g(char ::= [^"\\\x00-\x1F] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]))g";
// Whitespace is taken after a token, not before it, so a rule that ends in ws can be followed
// directly by a comma or a bracket.
constexpr std::string_view kWs = R"g(ws ::= [ \t\n\r]*)g";
// Defines the same name as kStringNonEmpty, so a grammar lists one of the two. This one also
// admits an empty pair of quotes.
constexpr std::string_view kStringAny = R"g(string ::= "\"" char* "\"" ws)g";
constexpr std::string_view kStringNonEmpty = R"g(string ::= "\"" char+ "\"" ws)g";
constexpr std::string_view kDate =
    R"g(date ::= "\"" [0-9] [0-9] [0-9] [0-9] "-" [0-9] [0-9] "-" [0-9] [0-9] "\"" ws)g";
// No leading zeros: 0 and 10 match, while 01 is cut off after the 0.
constexpr std::string_view kIndex = R"g(index ::= ("0" | [1-9] [0-9]*) ws)g";
constexpr std::string_view kRef = R"g(ref ::= "\"" [sdaq] ("0" | [1-9] [0-9]*) "\"" ws)g";
constexpr std::string_view kTitle = R"g(title ::= "\"title\":" ws string)g";
// content-list is left open here: the same grammar must list kContentListOfContent or
// kContentListOfStrings, and that choice decides what decisions and questions may hold.
constexpr std::string_view kDecisions = R"g(decisions ::= "\"decisions\":" ws content-list)g";
constexpr std::string_view kQuestions = R"g(questions ::= "\"questions\":" ws content-list)g";
// Needs an action rule from the grammar that lists it. The delta versions differ in that rule, not
// in this list, which may be empty.
constexpr std::string_view kActions = R"g(actions ::= "\"actions\":" ws "[" ws (action ("," ws action)*)? "]" ws)g";
constexpr std::string_view kOutline = R"g(outline ::= "\"outline\":" ws "[" ws (topic ("," ws topic)*)? "]" ws)g";
// An alternative to kTopicChildren under the same rule name: a topic here holds ref strings, there
// it holds cited objects.
constexpr std::string_view kTopicItems =
    R"g(topic ::= "{" ws "\"text\":" ws string "," ws "\"items\":" ws "[" ws (ref ("," ws ref)*)? "]" ws "}" ws)g";
constexpr std::string_view kContentListOfContent = R"g(content-list ::= "[" ws (content ("," ws content)*)? "]" ws)g";
constexpr std::string_view kContentListOfStrings = R"g(content-list ::= "[" ws (string ("," ws string)*)? "]" ws)g";
constexpr std::string_view kSummaryString = R"g(summary ::= "\"summary\":" ws string)g";
constexpr std::string_view kContentIndex = R"g(content ::= index)g";
// Unknown fields are left out, not written as null, since owner takes a string and due_date a
// date. The order is fixed: due_date may follow task directly, but owner cannot follow due_date.
constexpr std::string_view kActionOptionalFields =
    R"g(action ::= "{" ws "\"task\":" ws content ("," ws "\"owner\":" ws string)? ("," ws "\"due_date\":" ws date)? "}" ws)g";
constexpr std::string_view kCited = R"g(cited ::= "{" ws "\"text\":" ws string "}" ws)g";
constexpr std::string_view kCitedList = R"g(cited-list ::= "[" ws (cited ("," ws cited)*)? "]" ws)g";
constexpr std::string_view kTopicChildren =
    R"g(topic ::= "{" ws "\"text\":" ws string "," ws "\"children\":" ws cited-list "}" ws)g";
// summary is the one required member, and the others carry their comma on the side that faces it,
// so leaving one out leaves no stray comma. {"actions":[],"summary":"s"} and {"summary":"s"} both
// match; a title after the summary does not.
constexpr std::string_view kRootSummaryLast =
    R"g(root ::= "{" ws (title "," ws)? (actions "," ws)? (decisions "," ws)? (questions "," ws)? summary ("," ws outline)? "}" ws)g";

// The members title, actions, decisions, questions, summary and outline,
// each at most once, in this order, any of them left out.
constexpr std::string_view kRootFreeChoice =
    R"g(root ::= "{" ws (title after-title | actions after-actions | decisions after-decisions | questions after-questions | summary after-summary | outline)? "}" ws
after-title ::= ("," ws (actions after-actions | decisions after-decisions | questions after-questions | summary after-summary | outline))?
after-actions ::= ("," ws (decisions after-decisions | questions after-questions | summary after-summary | outline))?
after-decisions ::= ("," ws (questions after-questions | summary after-summary | outline))?
after-questions ::= ("," ws (summary after-summary | outline))?
after-summary ::= ("," ws outline)?)g";

// The comment must be a single line, because "# " covers only the text up to the first newline and
// the rest would be read as a rule. A rule string may itself hold several rules on separate lines,
// as kRootFreeChoice does.
std::string grammar(std::string_view comment, std::initializer_list<std::string_view> rules) {
  std::string out = "# ";
  out += comment;
  out += '\n';
  for (std::string_view rule : rules) {
    out += rule;
    out += '\n';
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, as an empty string is found at each position and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// At least one item is required, so {"items":[]} is refused, but an item may be an empty string
// and still hold its position. The grammar does not tie the number of items to the number of
// source texts.
const std::string& texts_grammar() {
  static const std::string text = grammar(
      "Translated texts: one item per source text, identified by position.",
      {R"g(root ::= "{" ws "\"items\":" ws "[" ws string ("," ws string)* "]" ws "}" ws)g", kStringAny, kChar, kWs});
  return text;
}

const std::string& translation_items_grammar() {
  static const std::string text = grammar(
      "Translated items with their ids.",
      {R"g(root ::= "{" ws "\"items\":" ws "[" ws item ("," ws item)* "]" ws "}" ws)g",
       R"g(item ::= "{" ws "\"id\":" ws string "," ws "\"text\":" ws string ("," ws "\"source_language\":" ws string)? "}" ws)g",
       kStringAny, kChar, kWs});
  return text;
}

const std::string& overview_grammar() {
  static const std::string text = grammar(
      "Notebook overview: the synthesis content only; the application fills the rest.",
      {R"g(root ::= "{" ws "\"summary\":" ws cited-list ("," ws "\"outline\":" ws outline-list)? "}" ws)g",
       R"g(outline-list ::= "[" ws (topic ("," ws topic)*)? "]" ws)g", kCitedList, kCited, kTopicChildren, kStringAny,
       kChar, kWs});
  return text;
}

// An action takes in the owner and date lines that belong to it, in either order and at most one
// of each, even when other records stand between. In "A: x", "D: y", "O: Ann", "B: 2026-01-02",
// intervening matches the D line, then owner and date follow. An owner or date line with no action
// before it is refused, and so is END without a record or NONE.
const std::string& notes_records_grammar() {
  static const std::string text = grammar(
      "Notes as line records, ending with END.",
      {R"g(root ::= title? (record+ | "NONE" newline) "END" [\r\n]*)g",
       R"g(title ::= ("T: " | "Title: ") text newline)g",
       R"g(summary ::= ("S: " | "Summary: ") text newline)g",
       R"g(record ::= action | decision | question | summary)g",
       R"g(action ::= ("A: " | "Task: ") text newline intervening ((owner intervening (date intervening)?) | (date intervening (owner intervening)?))?)g",
       R"g(intervening ::= (decision | question | summary)*)g",
       R"g(owner ::= ("O: " | "Owner: ") text newline)g",
       R"g(date ::= ("B: " | "Due: ") [0-9]{4} "-" [0-9]{2} "-" [0-9]{2} newline)g",
       R"g(decision ::= ("D: " | "Decision: ") text newline)g",
       R"g(question ::= ("Q: " | "Question: ") text newline)g",
       R"g(text ::= [^ \t\r\n] [^\r\n]*)g",
       R"g(newline ::= "\r"? "\n")g"});
  return text;
}

// The first call builds the texts of all versions, whichever is asked for. They differ mainly in
// which members are required, how an action is written and whether content is a string, an index
// or either.
const std::string& delta_grammar(unsigned version) {
  // actions, decisions and questions must be present, though their lists may be empty. An unknown
  // owner or due date can be left out or written as null.
  static const std::string v8 = grammar(
      "Notes delta, version 8.",
      {R"g(root ::= "{" ws (title "," ws)? (summary "," ws)? actions "," ws decisions "," ws questions  "}" ws)g",
       R"g(action ::= "{" ws "\"task\":" ws string ("," ws "\"owner\":" ws (string | "null" ws))? ("," ws "\"due_date\":" ws (date | "null" ws))? "}" ws)g",
       kTitle, kSummaryString, kDecisions, kActions, kQuestions, kContentListOfStrings, kDate, kStringNonEmpty, kChar,
       kWs});
  // An action is an array read by position, so null has to hold the place of an unknown owner or
  // date, as in ["t",null,"2026-01-01"].
  static const std::string v7 = grammar(
      "Notes delta, version 7.",
      {R"g(root ::= "{" ws (title "," ws)? summary "," ws actions "," ws decisions "," ws questions ("," ws outline)? "}" ws)g",
       R"g(action ::= "[" ws string "," ws (string | "null" ws) "," ws (date | "null" ws) "]" ws)g", kTitle,
       kSummaryString, kDecisions, kActions, kQuestions, kOutline, kContentListOfStrings, kDate, kTopicItems, kRef,
       kStringNonEmpty, kChar, kWs});
  // content is an index here, so a task is a number: [0,"Ann",null] matches and ["t",null,null]
  // does not. The members after summary bring their own leading comma and can each be left out.
  static const std::string v6 = grammar(
      "Notes delta, version 6.",
      {R"g(root ::= "{" ws (title "," ws)? summary ("," ws actions)? ("," ws decisions)? ("," ws questions)? ("," ws outline)? "}" ws)g",
       R"g(action ::= "[" ws content "," ws (string | "null" ws) "," ws (date | "null" ws) "]" ws)g", kTitle,
       kSummaryString, kDecisions, kActions, kQuestions, kOutline, kContentListOfContent, kContentIndex, kIndex, kDate,
       kTopicItems, kRef, kStringNonEmpty, kChar, kWs});
  static const std::string v5 = grammar(
      "Notes delta, version 5.",
      {R"g(action ::= "{" ws "\"task\":" ws content "," ws "\"owner\":" ws (string | "null" ws) "," ws "\"due_date\":" ws (date | "null" ws) "}" ws)g",
       kRootSummaryLast, kTitle, kSummaryString, kDecisions, kActions, kQuestions, kOutline, kContentListOfContent,
       kContentIndex, kIndex, kDate, kTopicItems, kRef, kStringNonEmpty, kChar, kWs});
  // Defines summary itself, as a list of at least one string, and so must not list kSummaryString
  // as well.
  static const std::string v4 = grammar(
      "Notes delta, version 4.",
      {R"g(summary ::= "\"summary\":" ws "[" ws string ("," ws string)* "]" ws)g", kRootSummaryLast, kTitle,
       kDecisions, kActions, kQuestions, kOutline, kContentListOfContent, kContentIndex, kActionOptionalFields, kIndex,
       kDate, kTopicItems, kRef, kStringNonEmpty, kChar, kWs});
  // Each after- rule of kRootFreeChoice offers only the members that come later, which keeps the
  // order and rules out repeats. {"decisions":[],"summary":[]} goes through after-decisions to
  // summary and ends with an empty after-summary; with the two swapped, after-summary offers
  // nothing but outline. {} matches too.
  static const std::string v3 = grammar(
      "Notes delta, version 3.",
      {R"g(summary ::= "\"summary\":" ws "[" ws (string ("," ws string)*)? "]" ws)g",
       R"g(content ::= index | "{" ws "\"index\":" ws index "," ws "\"text\":" ws string "}" ws)g", kRootFreeChoice,
       kTitle, kDecisions, kActions, kQuestions, kOutline, kContentListOfContent, kActionOptionalFields, kIndex, kDate,
       kTopicItems, kRef, kStringNonEmpty, kChar, kWs});
  // The summary reuses content-list, so strings and indexes can be mixed in it, as in ["s",1].
  static const std::string v2 = grammar(
      "Notes delta, version 2.",
      {R"g(summary ::= "\"summary\":" ws content-list)g", R"g(content ::= string | index)g", kRootFreeChoice, kTitle,
       kDecisions, kActions, kQuestions, kOutline, kContentListOfContent, kActionOptionalFields, kIndex, kDate,
       kTopicItems, kRef, kStringNonEmpty, kChar, kWs});
  switch (version) {
    case 2: return v2;
    case 3: return v3;
    case 4: return v4;
    case 5: return v5;
    case 6: return v6;
    case 7: return v7;
    default: return v8;
  }
}

// The companion of the NoteContent answer, kept as a template whose item
// and length limits are lifted before use.
const std::string& default_notes_grammar() {
  static const std::string text = [] {
    std::string out = grammar(
        "Notes: title, summary, decisions, actions, questions and an optional outline of at most four topics.",
        {R"g(root ::= "{" ws "\"title\":" ws string "," ws "\"summary\":" ws cited-list "," ws "\"decisions\":" ws cited-list "," ws "\"actions\":" ws action-list "," ws "\"questions\":" ws cited-list ("," ws "\"outline\":" ws outline-list)? "}" ws)g",
         R"g(action-list ::= "[" ws (action ("," ws action){0,MAX_ITEMS})? "]" ws)g",
         R"g(action ::= "{" ws "\"task\":" ws string "," ws "\"owner\":" ws nullable "," ws "\"due_date\":" ws date "}" ws)g",
         R"g(nullable ::= string | "null" ws)g",
         R"g(date ::= "null" ws | "\"" [0-9] [0-9] [0-9] [0-9] "-" [0-9] [0-9] "-" [0-9] [0-9] "\"" ws)g",
         R"g(ws ::= " "?)g", R"g(outline-list ::= "[" ws (topic ("," ws topic){0,3})? "]" ws)g",
         R"g(cited-list ::= "[" ws (cited ("," ws cited){0,MAX_ITEMS})? "]" ws)g", kCited, kTopicChildren,
         R"g(string ::= "\"" char{1,MAX_CHARS} "\"" ws)g", kChar});
    // The placeholders are no valid GBNF bounds, so both replacements must run before the text is
    // used. The {0,3} of the outline stays: one topic plus up to three more gives the limit of
    // four.
    replace_all(out, "{0,MAX_ITEMS}", "*");
    replace_all(out, "{1,MAX_CHARS}", "+");
    return out;
  }();
  return text;
}

}  // namespace

// The first match wins. The two translation contracts must be tested before the purpose, because a
// chunk may carry both and would otherwise get the grammar for items with ids.
std::optional<std::string_view> output_grammar(const core::json::Value& chunk) {
  if (chunk_says(chunk, "output_contract", "translation-plain-v1")) return std::nullopt;
  if (chunk_says(chunk, "output_contract", "translation-texts-v2")) return texts_grammar();
  if (chunk_says(chunk, "purpose", "translation")) return translation_items_grammar();
  if (chunk_says(chunk, "output_contract", "notebook-overview-content-v2")) return overview_grammar();
  if (chunk_says(chunk, "output_contract", "notes-text-v1")) return notes_records_grammar();
  for (unsigned version = 8; version >= 2; --version) {
    if (chunk_says(chunk, "output_contract", "notes-delta-v" + std::to_string(version))) return delta_grammar(version);
  }
  // Also reached by a chunk without a contract and by an unknown version: "notes-delta-v9" matches
  // no pass of the loop and ends here.
  return default_notes_grammar();
}

}  // namespace zelvan::local_llm
