/*
 * Checks the configuration editor from outside, by sending whole JSON requests to `handle` and
 * comparing whole replies as text, so member order, spacing and line endings all count. `request`
 * builds the input and `edited` the reply of a successful edit; the tables then pair documents
 * before and after. Describing, setting, removing and refusing have a test each, and the last test
 * runs the built program to cover reading from and writing to its standard streams.
 */
#include "codex_config.h"

#include <gtest/gtest.h>

#include "json/value.h"
#include "json/write.h"
#include "testing/bridge_process.h"

namespace quadrel::codex_config {
namespace {

using core::json::Value;

// Every refusal gives this same text whatever the cause, so a refusal test cannot tell which rule
// was hit.
const std::string kFailure = R"({"code":"invalid_configuration","ok":false})";
const std::string kSetEntry = R"({"command":"/opt/q/quadrel-mcp","args":["--profile","/home/u/p.json"]})";
// The same entry as kSetEntry with "args" before "command": replies list members in sorted order,
// not in the order they were given.
const std::string kSetDescription = R"({"args":["--profile","/home/u/p.json"],"command":"/opt/q/quadrel-mcp"})";
const std::string kSection =
    "[mcp_servers.quadrel]\ncommand = \"/opt/q/quadrel-mcp\"\nargs = [\"--profile\", \"/home/u/p.json\"]\n";

// `document` is escaped by the JSON writer, while `edit` and `entry` are pasted in as raw JSON.
// That lets a case pass null, a number or a wrongly typed flag, but a caller must quote strings
// itself.
std::string request(const std::string& document, const std::string& edit, const std::string& entry) {
  return R"({"document":)" + core::json::write(Value(document)).value() + R"(,"edit":)" + edit +
         R"(,"entry":)" + entry + "}";
}
// `description` is raw JSON too: "null" after a removal, the args and command after an entry was
// set.
std::string edited(const std::string& document, const std::string& description) {
  return R"({"document":)" + core::json::write(Value(document)).value() + R"(,"entry":)" + description +
         R"(,"ok":true})";
}

// Three answers are possible: null without an entry, args and command when the entry holds exactly
// those two with the right types, and "unmanaged" for any other shape. An extra `env = {}` or a
// single number among the args is enough for the last.
TEST(CodexConfig, DescribesTheEntry) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "null"},
      {"[mcp_servers.other]\ncommand = \"o\"\n", "null"},
      {"[mcp_servers.quadrel]\ncommand = \"q\"\nargs = [\"a\", \"b\", \"c\"]\n", R"({"args":["a","b","c"],"command":"q"})"},
      {"mcp_servers = { quadrel = { args = [], command = \"q\" } }", R"({"args":[],"command":"q"})"},
      {"[mcp_servers]\nquadrel = \"q\"\n", R"({"unmanaged":true})"},
      {"[mcp_servers.quadrel]\ncommand = \"q\"\nargs = []\nenv = {}\n", R"({"unmanaged":true})"},
      {"[mcp_servers.quadrel]\ncommand = 1\nargs = []\n", R"({"unmanaged":true})"},
      {"[mcp_servers.quadrel]\ncommand = \"q\"\nargs = [\"a\", 1]\n", R"({"unmanaged":true})"},
  };
  for (const auto& [document, description] : cases) {
    EXPECT_EQ(handle(request(document, "false", "null")), R"({"entry":)" + description + R"(,"ok":true})") << document;
    // Describing ignores whatever the entry member holds.
    EXPECT_EQ(handle(request(document, "false", "7")), R"({"entry":)" + description + R"(,"ok":true})") << document;
  }
}

TEST(CodexConfig, SettingKeepsEverythingElseByteForByte) {
  // A new section is set off by one blank line, and a document without a final line break gets one
  // first: `model = "m"` gains two breaks before the header. An empty document gains none. Where
  // mcp_servers is an inline table the entry must go inside its braces, since TOML does not let a
  // section extend one. Added lines end in CRLF when the document's lines do.
  const std::pair<std::string, std::string> cases[] = {
      {"", kSection},
      {"model = \"m\" # mine\n", "model = \"m\" # mine\n\n" + kSection},
      {"model = \"m\"", "model = \"m\"\n\n" + kSection},
      // An old section is replaced where it stood; comments after its keys stay.
      {"# top\n[mcp_servers.other]\ncommand = \"o\"\n\n[mcp_servers.quadrel]\ncommand = \"old\"\nextra = 1\n# note\n\n[tui]\nx = 1\n",
       "# top\n[mcp_servers.other]\ncommand = \"o\"\n\n" + kSection + "# note\n\n[tui]\nx = 1\n"},
      // An entry of another shape inside [mcp_servers] goes; the section lands at the end.
      {"[mcp_servers]\nquadrel = \"q\" # old\n[mcp_servers.b]\ncommand = \"b\"\n",
       "[mcp_servers]\n[mcp_servers.b]\ncommand = \"b\"\n\n" + kSection},
      {"mcp_servers = {}\n",
       "mcp_servers = { quadrel = { command = \"/opt/q/quadrel-mcp\", args = [\"--profile\", \"/home/u/p.json\"] } }\n"},
      {"mcp_servers = { b = { command = \"b\" }, quadrel = \"x\" } # keep\n",
       "mcp_servers = { b = { command = \"b\" }, quadrel = { command = \"/opt/q/quadrel-mcp\", args = [\"--profile\", \"/home/u/p.json\"] } } # keep\n"},
      {"mcp_servers = { b = { command = \"b\" } }\r\nx = 1\r\n",
       "mcp_servers = { b = { command = \"b\" }, quadrel = { command = \"/opt/q/quadrel-mcp\", args = [\"--profile\", \"/home/u/p.json\"] } }\r\nx = 1\r\n"},
      {"mcp_servers.b.command = \"b\"\n", "mcp_servers.b.command = \"b\"\n\n" + kSection},
      {"[\"é\"]\n\"α\" = \"β\"\r\n", "[\"é\"]\n\"α\" = \"β\"\r\n\r\n[mcp_servers.quadrel]\r\ncommand = \"/opt/q/quadrel-mcp\"\r\nargs = [\"--profile\", \"/home/u/p.json\"]\r\n"},
  };
  for (const auto& [before, after] : cases) {
    EXPECT_EQ(handle(request(before, "true", kSetEntry)), edited(after, kSetDescription)) << before;
  }
  // Text that TOML must escape reads back as given.
  const std::string awkward = R"({"command":"C:\\Program Files\\q \"x\"\u0001\t","args":["--profile","é\n"]})";
  // The request, the TOML text and the reply each have their own escaping. The control character
  // U+0001 is written as an escape in the TOML, the tab as \t, and é stays as it is.
  EXPECT_EQ(handle(request("", "true", awkward)),
            edited("[mcp_servers.quadrel]\ncommand = \"C:\\\\Program Files\\\\q \\\"x\\\"\\u0001\\t\"\n"
                   "args = [\"--profile\", \"é\\n\"]\n",
                   R"({"args":["--profile","é\n"],"command":"C:\\Program Files\\q \"x\"\u0001\t"})"));
}

TEST(CodexConfig, RemovingLeavesTheRestAndAnEmptyServersTable) {
  // Taking out the entry must not take the servers table with it: when nothing else defines
  // mcp_servers, a bare `[mcp_servers]` or `mcp_servers = {}` takes the entry's place. With
  // `[mcp_servers.other]` still there, or no entry to begin with, nothing is added. In an inline
  // table one neighbouring comma goes along with the entry, and the spaces inside the braces stay,
  // hence the two in `{  }`.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"model = \"m\"\n# c\n", "model = \"m\"\n# c\n"},
      {"# a\n[mcp_servers.quadrel]\ncommand = \"q\"\nargs = []\n\n# b\n[mcp_servers.other]\ncommand = \"o\"\n",
       "# a\n\n# b\n[mcp_servers.other]\ncommand = \"o\"\n"},
      {"[mcp_servers.quadrel]\ncommand = \"q\"\n", "[mcp_servers]\n"},
      {"[mcp_servers]\n[mcp_servers.quadrel]\ncommand = \"q\"\n", "[mcp_servers]\n"},
      {"[mcp_servers.quadrel]\ncommand = \"q\"\n[tui]\n[mcp_servers.quadrel.env]\nA = \"1\"\n", "[mcp_servers]\n[tui]\n"},
      {"mcp_servers.quadrel.command = \"q\"\nmcp_servers.quadrel.args = []\nx = 1\n", "mcp_servers = {}\nx = 1\n"},
      {"mcp_servers = { quadrel = { command = \"q\" }, b = {} }\n", "mcp_servers = { b = {} }\n"},
      {"mcp_servers = { b = {}, quadrel = \"q\" }\n", "mcp_servers = { b = {} }\n"},
      {"mcp_servers = { quadrel = \"q\" }\n", "mcp_servers = {  }\n"},
      {"\xEF\xBB\xBFmcp_servers = { b = 1, quadrel = \"q\" }\n", "\xEF\xBB\xBFmcp_servers = { b = 1 }\n"},
      // Columns count characters, not bytes.
      {"mcp_servers = { \"éé\" = {}, quadrel = \"q\", \"ü\" = 1 } # ö\n", "mcp_servers = { \"éé\" = {}, \"ü\" = 1 } # ö\n"},
  };
  for (const auto& [before, after] : cases) {
    EXPECT_EQ(handle(request(before, "true", "null")), edited(after, "null")) << before;
    EXPECT_EQ(handle(R"({"document":)" + core::json::write(Value(before)).value() + R"(,"edit":true,"other":1})"),
              edited(after, "null"))
        << "a third member of another name removes too";
  }
}

TEST(CodexConfig, RefusesBadRequestsAndDocuments) {
  // One byte over the limit for a command; the matching case at exactly the limit follows the
  // refusals.
  const std::string big(kEntryTextMaxBytes + 1, 'c');
  // The cases go from the request's form (not an object, two or four members, wrong types, a
  // repeated member) through the entry's form to the document itself. The last document has
  // kDocumentMaxBytes - 3 + 4 bytes, one more than allowed, and is otherwise just a comment and
  // blank lines, so size alone can refuse it.
  const std::string cases[] = {
      "",
      "[]",
      R"({"document":"","edit":false})",
      R"({"document":"","edit":false,"entry":null,"x":1})",
      R"({"document":"","edit":"true","entry":null})",
      R"({"document":1,"edit":true,"entry":null})",
      R"({"document":"","document":"","edit":true})",
      request("", "true", "1"),
      request("", "true", "[]"),
      request("", "true", R"({"command":"q","args":["--profile","p"],"x":1})"),
      request("", "true", R"({"command":"q","args":["--profile"]})"),
      request("", "true", R"({"command":"q","args":["--profile","p","x"]})"),
      request("", "true", R"({"command":"q","args":["--config","p"]})"),
      request("", "true", R"({"command":"","args":["--profile","p"]})"),
      request("", "true", R"({"command":"q","args":["--profile",""]})"),
      request("", "true", R"({"command":")" + big + R"(","args":["--profile","p"]})"),
      request("x = ", "false", "null"),
      request("mcp_servers = \"x\"\n", "false", "null"),
      request("mcp_servers = \"x\"\n", "true", "null"),
      request("[[mcp_servers]]\n", "false", "null"),
      request(std::string(kDocumentMaxBytes - 3, '#') + "\n\n\n\n", "false", "null"),
  };
  // Some cases run to a mebibyte, so a failed check prints only their first 200 bytes.
  for (const std::string& c : cases) EXPECT_EQ(handle(c), kFailure) << c.substr(0, 200);

  // Both limits are inclusive: a command of exactly kEntryTextMaxBytes and a document of
  // kDocumentMaxBytes - 1 + 1 bytes are accepted. Only acceptance is checked here, not the reply's
  // content.
  const std::string max_command(kEntryTextMaxBytes, 'c');
  EXPECT_NE(handle(request("", "true", R"({"command":")" + max_command + R"(","args":["--profile","p"]})")), kFailure);
  EXPECT_NE(handle(request(std::string(kDocumentMaxBytes - 1, '#') + "\n", "false", "null")), kFailure);
}

TEST(CodexConfig, ProgramWritesOneReplyAndExits0) {
  // A refused request still exits with 0 and leaves standard error empty, so a caller has to read
  // "ok" in the reply. The last input is one byte over the request limit.
  const std::pair<std::string, std::string> runs[] = {
      {request("", "false", "null"), R"({"entry":null,"ok":true})"},
      {"not json", kFailure},
      {std::string(kRequestMaxBytes + 1, ' '), kFailure},
  };
  for (const auto& [input, reply] : runs) {
    testing::BridgeProcess bridge(QUADREL_MCP_PROGRAM, {"--codex-config"});
    bridge.write(input);
    EXPECT_EQ(bridge.finish(), 0);
    EXPECT_EQ(bridge.rest_of_output(), reply);
    EXPECT_EQ(bridge.error_output(), "");
  }
}

}  // namespace
}  // namespace quadrel::codex_config
