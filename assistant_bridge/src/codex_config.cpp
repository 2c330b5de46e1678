/*
 * Reads or edits one server entry in a TOML configuration that arrives inside a JSON request, and
 * answers in JSON. run collects the request up to the end of input, handle turns each refusal into
 * one fixed failure reply, and reply_to does the work between. An edit does not write the parsed
 * tree out again: it uses the tree to find byte ranges, then cuts or replaces those in the text,
 * which leaves comments and layout elsewhere as they were. The result is parsed again and must
 * describe exactly the wanted entry before it is returned.
 */
#include "codex_config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <toml++/toml.h>

#include "json/parse.h"
#include "json/write.h"

namespace quadrel::codex_config {
namespace {

using core::json::Value;

constexpr std::string_view kServers = "mcp_servers";
constexpr std::string_view kEntry = "quadrel";
const std::string kFailure = R"({"code":"invalid_configuration","ok":false})";

struct Entry {
  std::string command;
  std::string profile_option;
  std::string profile_path;
};

// A byte range of the document, replaced by `text`.
struct Splice {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

std::optional<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Maps the parser's line and column (both from 1, columns in code points)
// to byte offsets of the document.
class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text) {
    // The parser counts from after a byte order mark.
    starts_.push_back(text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
    // starts_[n - 1] holds where line n begins. For "a\nb" it is {0, 2}; a text that ends in a
    // break gets a last, empty line.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  std::size_t line_start(std::size_t line) const {
    return line == 0 ? 0 : line - 1 < starts_.size() ? starts_[line - 1] : text_.size();
  }
  // Just past the line's break, or the end of the text.
  std::size_t line_end(std::size_t line) const { return line < starts_.size() ? starts_[line] : text_.size(); }
  // Steps over one code point at a time by skipping UTF-8 continuation bytes (10xxxxxx). In "é=1"
  // column 2 is offset 2, as é takes two bytes. The result stops at the end of the text.
  std::size_t offset(const toml::source_position& p) const {
    std::size_t at = line_start(p.line);
    for (std::size_t column = 1; column < p.column && at < text_.size(); ++column) {
      ++at;
      while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  }
  std::string_view line(std::size_t line) const {
    return text_.substr(line_start(line), line_end(line) - line_start(line));
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// Null means no entry. An entry that is anything but a command string and an args array of
// strings, with no further member, is reported as unmanaged, and its contents are not passed on.
Value describe_entry(const toml::table& root) {
  const toml::table* servers = root.get_as<toml::table>(kServers);
  const toml::node* entry = servers != nullptr ? servers->get(kEntry) : nullptr;
  if (entry == nullptr) return Value();
  Value unmanaged = Value::object();
  unmanaged.set("unmanaged", true);
  const toml::table* table = entry->as_table();
  if (table == nullptr || table->size() != 2) return unmanaged;
  const toml::value<std::string>* command = table->get_as<std::string>("command");
  const toml::array* args = table->get_as<toml::array>("args");
  if (command == nullptr || args == nullptr) return unmanaged;
  Value list = Value::array();
  for (const toml::node& arg : *args) {
    if (!arg.is_string()) return unmanaged;
    list.push(Value(arg.as_string()->get()));
  }
  Value description = Value::object();
  description.set("args", std::move(list));
  description.set("command", command->get());
  return description;
}

std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed; a UTF-8 byte would then be negative and fall below 0x20.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

bool is_inline_table(const toml::node& node) {
  return node.is_table() && node.as_table()->is_inline();
}

// A table opened by a [header] of its own rather than by dotted keys.
bool has_header_region(const toml::node& node, const toml::key& key) {
  // For [a] the table begins at the bracket and its key one column later; a table made by a.b = 1
  // begins where its key does.
  return node.is_table() && !node.as_table()->is_inline() && node.source().begin != key.source().begin;
}

bool is_array_of_tables(const toml::node& node) {
  const toml::array* array = node.as_array();
  // all_of is true for an empty range, so x = [] has to be ruled out here and counts as an
  // ordinary value.
  if (array == nullptr || array->empty()) return false;
  return std::all_of(array->begin(), array->end(),
                     [](const toml::node& n) { return n.is_table() && !n.as_table()->is_inline(); });
}

// Whether a header line names exactly `path` (as a table, or as an element
// of an array of tables): an implicitly made table shares the header line
// of the sub-table that made it.
bool header_names(std::string_view line, const std::vector<std::string>& path, bool array_element) {
  // Parsing the line alone gives a small tree to walk. For the path mcp_servers, quadrel the line
  // [mcp_servers.quadrel] ends in an empty table and matches, while [mcp_servers.quadrel.env]
  // leaves env inside it and does not.
  const auto parsed = parse_toml(line);
  if (!parsed) return false;
  const toml::table* table = &*parsed;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (table->size() != 1) return false;
    const toml::node* child = table->get(path[i]);
    if (child == nullptr) return false;
    if (i + 1 == path.size() && array_element) {
      const toml::array* array = child->as_array();
      if (array == nullptr || array->size() != 1) return false;
      child = array->get(0);
    }
    table = child->as_table();
    if (table == nullptr) return false;
  }
  return table->empty();
}

// Collects the byte ranges that hold one node of the document and all it
// contains. Whole lines at line level; inside an inline table, the key and
// value alone.
class EntryText {
 public:
  explicit EntryText(const Positions& positions) : positions_(positions) {}

  // Chooses by how the node is written: inline member, [header] section, array of tables, dotted
  // keys, or a plain key with its value. False means the text cannot be cut in place and ends the
  // edit. Ranges are appended in tree order, which need not be document order.
  bool collect(const toml::node& node, const toml::key& key, std::vector<std::string> path,
               bool in_inline, std::vector<Splice>& out) const {
    if (in_inline) {
      if (node.is_table() && !is_inline_table(node)) return false;  // dotted keys inside braces
      out.push_back({positions_.offset(key.source().begin), positions_.offset(node.source().end), {}});
      return true;
    }
    if (has_header_region(node, key)) return collect_section(*node.as_table(), path, false, out);
    if (is_array_of_tables(node)) {
      for (const toml::node& element : *node.as_array()) {
        if (!collect_section(*element.as_table(), path, true, out)) return false;
      }
      return true;
    }
    if (node.is_table() && !is_inline_table(node)) {  // made by dotted keys
      for (const auto& [k, v] : *node.as_table()) {
        path.push_back(std::string(k.str()));
        if (!collect(v, k, path, false, out)) return false;
        path.pop_back();
      }
      return true;
    }
    out.push_back({positions_.line_start(key.source().begin.line),
                   positions_.line_end(node.source().end.line), {}});
    return true;
  }

  // A [header] section: its header line through its last own key, then
  // the sections of its sub-tables wherever they are.
  bool collect_section(const toml::table& table, std::vector<std::string>& path, bool array_element,
                       std::vector<Splice>& out) const {
    const std::size_t header = table.source().begin.line;
    const bool own_header = header_names(positions_.line(header), path, array_element);
    std::vector<Splice> lines;
    for (const auto& [k, v] : table) {
      path.push_back(std::string(k.str()));
      const bool nested_section = has_header_region(v, k) || is_array_of_tables(v);
      // Nested sections may stand anywhere and go straight to out; plain keys go to lines, to be
      // joined with the header below or passed on singly.
      if (!collect(v, k, path, false, nested_section ? out : lines)) return false;
      path.pop_back();
    }
    // Without a header of its own the table was only implied, and the line at its position belongs
    // to something else, so only the collected key lines are taken.
    if (!own_header) {
      out.insert(out.end(), lines.begin(), lines.end());
      return true;
    }
    // One range from the header to the last own key also takes blank lines and comments in
    // between; those after the last key stay.
    std::size_t end = positions_.line_end(header);
    for (const Splice& s : lines) end = std::max(end, s.end);
    out.push_back({positions_.line_start(header), end, {}});
    return true;
  }

 private:
  const Positions& positions_;
};

// Ranges are half-open and may be empty, which makes a pure insertion. On "abcdef" the splice {1,
// 3, "X"} gives "aXdef". Overlapping or out-of-range splices yield nothing.
std::optional<std::string> apply(std::string_view document, std::vector<Splice> splices) {
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t at = 0;
  for (const Splice& s : splices) {
    if (s.begin < at || s.end < s.begin || s.end > document.size()) return std::nullopt;
    out.append(document.substr(at, s.begin - at));
    out += s.text;
    at = s.end;
  }
  out.append(document.substr(at));
  return out;
}

// The edited document, or nothing when the entry cannot be edited in place.
std::optional<std::string> edit(std::string_view document, const toml::table& root,
                                const std::optional<Entry>& entry) {
  const Positions positions(document);
  const EntryText entry_text(positions);
  const std::string eol = document.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const toml::table* servers = root.get_as<toml::table>(kServers);
  const auto servers_it = root.find(kServers);
  const bool servers_inline = servers != nullptr && servers->is_inline();

  std::vector<Splice> splices;
  const auto entry_it = servers != nullptr ? servers->find(kEntry) : toml::table::const_iterator{};
  const bool exists = servers != nullptr && entry_it != servers->end();
  if (exists && !entry_text.collect(entry_it->second, entry_it->first,
                                    {std::string(kServers), std::string(kEntry)}, servers_inline, splices)) {
    return std::nullopt;
  }

  if (servers_inline) {
    if (!entry) {
      if (!exists) return std::string(document);
      // Take a comma with the entry: the one after it, else the one before.
      Splice& s = splices.front();
      std::size_t after = s.end;
      while (after < document.size() && (document[after] == ' ' || document[after] == '\t')) ++after;
      if (after < document.size() && document[after] == ',') {
        ++after;
        while (after < document.size() && (document[after] == ' ' || document[after] == '\t')) ++after;
        s.end = after;
      } else {
        std::size_t before = s.begin;
        while (before > 0 && (document[before - 1] == ' ' || document[before - 1] == '\t')) --before;
        if (before > 0 && document[before - 1] == ',') s.begin = before - 1;
      }
      return apply(document, splices);
    }
    const std::string text = std::string(kEntry) + " = { command = " + quote(entry->command) + ", args = [" +
                             quote(entry->profile_option) + ", " + quote(entry->profile_path) + "] }";
    if (exists) {
      splices.front().text = text;
      return apply(document, splices);
    }
    // Before the closing brace of the servers' table.
    std::size_t close = positions.offset(servers->source().end);
    while (close > 0 && document[close - 1] != '}') --close;
    if (close == 0) return std::nullopt;
    std::size_t last = close - 1;
    while (last > 0 && (document[last - 1] == ' ' || document[last - 1] == '\t')) --last;
    const bool empty = last > 0 && document[last - 1] == '{';
    // The blanks before the brace belong to the replaced range: { a = 1 } becomes { a = 1, quadrel
    // = { ... } }, and { } becomes { quadrel = { ... } } without a leading comma.
    return apply(document, {{last, close - 1, empty ? " " + text + " " : ", " + text + " "}});
  }

  if (!entry) {
    if (!exists) return std::string(document);
    // The servers' table stays, empty, when the entry alone made it.
    if (servers->size() == 1) {
      const bool servers_section = has_header_region(*servers, servers_it->first);
      const bool servers_header =
          servers_section && header_names(positions.line(servers->source().begin.line), {std::string(kServers)}, false);
      // Cutting the entry would also lose the table it implied, so an empty one goes in at the
      // first cut. Where a section stood it is a header, since a key there would fall into the
      // section above; where dotted keys stood it is a key, since a header would take in the root
      // keys that follow.
      if (!servers_header) {
        // Tree order can put a sub-table's range first, so sorting is needed for front to be the
        // earliest cut.
        std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
        splices.front().text = servers_section ? "[" + std::string(kServers) + "]" + eol
                                               : std::string(kServers) + " = {}" + eol;
      }
    }
    return apply(document, splices);
  }

  const std::string section = "[" + std::string(kServers) + "." + std::string(kEntry) + "]" + eol +
                              "command = " + quote(entry->command) + eol + "args = [" +
                              quote(entry->profile_option) + ", " + quote(entry->profile_path) + "]" + eol;
  // In place of an old section of its own; otherwise at the end, where no
  // key that follows can fall into it.
  if (exists && has_header_region(entry_it->second, entry_it->first) &&
      header_names(positions.line(entry_it->second.source().begin.line),
                   {std::string(kServers), std::string(kEntry)}, false)) {
    const std::size_t header = positions.line_start(entry_it->second.source().begin.line);
    // Only the range that starts at the header gets the new text; ranges of sub-tables such as env
    // keep an empty text and vanish.
    for (Splice& s : splices) {
      if (s.begin == header) s.text = section;
    }
    return apply(document, splices);
  }
  std::string lead;
  if (!document.empty()) {
    // A last line without a break is ended first, then one blank line follows: "a = 1" gets two
    // breaks, "a = 1\n" one.
    if (document.back() != '\n') lead += eol;
    lead += eol;
  }
  // An empty range at the end inserts. Ranges collected from an old entry are still in splices, so
  // that entry is cut in the same pass.
  splices.push_back({document.size(), document.size(), lead + section});
  return apply(document, splices);
}

// The entry object of a request: exactly a command and the profile option
// with its path.
std::optional<Entry> read_entry(const Value& value) {
  if (!value.is_object() || value.as_object().size() != 2) return std::nullopt;
  const Value* command = value.find("command");
  const Value* args = value.find("args");
  if (command == nullptr || !command->is_string() || args == nullptr || !args->is_array()) return std::nullopt;
  const auto fits = [](const std::string& s) { return !s.empty() && s.size() <= kEntryTextMaxBytes; };
  const core::json::Array& list = args->as_array();
  if (!fits(command->as_string()) || list.size() != 2 || !list[0].is_string() || !list[1].is_string() ||
      list[0].as_string() != "--profile" || !fits(list[1].as_string())) {
    return std::nullopt;
  }
  return Entry{command->as_string(), list[0].as_string(), list[1].as_string()};
}

// Has the shape describe_entry gives for a managed entry, as reply_to compares the two for
// equality.
Value described(const Entry& entry) {
  Value args = Value::array();
  args.push(Value(entry.profile_option));
  args.push(Value(entry.profile_path));
  Value description = Value::object();
  description.set("args", std::move(args));
  description.set("command", entry.command);
  return description;
}

std::optional<std::string> reply_to(std::string_view request) {
  const auto parsed = core::json::parse(request);
  if (!parsed || !parsed->is_object() || parsed->as_object().size() != 3) return std::nullopt;
  const Value* document = nullptr;
  const Value* edit_flag = nullptr;
  const Value* entry = nullptr;
  for (const core::json::Member& member : parsed->as_object()) {
    // A name other than document and edit takes the entry slot. A slot filled twice refuses the
    // request, so a duplicate cannot override an earlier value.
    const Value** slot = member.name == "document" ? &document : member.name == "edit" ? &edit_flag : &entry;
    if (*slot != nullptr) return std::nullopt;
    *slot = &member.value;
  }
  if (document == nullptr || !document->is_string() || document->as_string().size() > kDocumentMaxBytes ||
      edit_flag == nullptr || !edit_flag->is_bool()) {
    return std::nullopt;
  }
  // A third member of another name counts as no entry.
  if (entry != nullptr && parsed->find("entry") == nullptr) entry = nullptr;

  const std::string& text = document->as_string();
  const auto root = parse_toml(text);
  if (!root) return std::nullopt;
  const toml::node* servers = root->get(kServers);
  if (servers != nullptr && !servers->is_table()) return std::nullopt;

  Value reply = Value::object();
  reply.set("ok", true);
  if (!edit_flag->as_bool()) {
    reply.set("entry", describe_entry(*root));
    return core::json::write(reply, core::json::MemberOrder::Sorted);
  }

  std::optional<Entry> wanted;
  // With edit set, a missing or null entry asks for removal.
  if (entry != nullptr && !entry->is_null()) {
    wanted = read_entry(*entry);
    if (!wanted) return std::nullopt;
  }
  const auto edited = edit(text, *root, wanted);
  // The size is checked again because an insertion can push a document that was within the limit
  // over it.
  if (!edited || edited->size() > kDocumentMaxBytes) return std::nullopt;
  // The edited text must read back with exactly the entry asked for.
  const Value expected = wanted ? described(*wanted) : Value();
  const auto reread = parse_toml(*edited);
  if (!reread || !(describe_entry(*reread) == expected)) return std::nullopt;
  reply.set("document", *edited);
  reply.set("entry", expected);
  return core::json::write(reply, core::json::MemberOrder::Sorted);
}

}  // namespace

std::string handle(std::string_view request) { return reply_to(request).value_or(kFailure); }

void run(int in_fd, int out_fd) {
  std::string request;
  bool failed = false;
  char buffer[65536];
  // Reading ends only at end of input, on an error or past the limit, so the sender has to close
  // its end before a reply comes.
  while (request.size() <= kRequestMaxBytes) {
    // At most one byte over the limit is read: a size of kRequestMaxBytes + 1 shows that the
    // request is too long without taking in the rest.
    const std::size_t want = std::min(sizeof buffer, kRequestMaxBytes + 1 - request.size());
    const ssize_t n = ::read(in_fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string reply = failed || request.size() > kRequestMaxBytes ? kFailure : handle(request);
  std::size_t written = 0;
  while (written < reply.size()) {
    // write may take only a part, so the loop goes on from written; an error other than EINTR, or
    // zero, gives up without telling the caller.
    const ssize_t n = ::write(out_fd, reply.data() + written, reply.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace quadrel::codex_config
