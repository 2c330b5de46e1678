// Runs the built bridge against a scripted endpoint and checks what the
// client and the endpoint each received.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "json/parse.h"
#include "json/write.h"
#include "testing/bridge_process.h"
#include "testing/stub_endpoint.h"

namespace quadrel {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using testing::BridgeProcess;
using testing::StubEndpoint;
using testing::StubReply;

// Compared as the whole of standard error, final newline included, so a further diagnostic line
// would fail the tests.
const std::string kStartFailure =
    "quadrel MCP bridge could not start. Open the desktop and check its assistant profile.\n";
// Has the exact length a profile needs and is distinctive enough for TearDown to search the
// outputs for it.
const std::string kToken = "SeCrEt-ToKeN-0123456789abcdefghijklmnopqrst";  // 43 bytes
// Has no line break of its own: callers add one, and the bad start test cuts the text to 40
// characters to get an unfinished line.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";

// Sorted members give one spelling per value, which lets the tests compare text byte for byte.
std::string sorted(const Value& v) { return core::json::write(v, core::json::MemberOrder::Sorted).value(); }
// A parse failure is recorded but does not stop the test; the caller gets a default value and must
// check its kind before using it.
Value parse(const std::string& text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Gives each test its own directory, a valid profile and a scripted endpoint that the profile
// points to. Tests start bridges through launch or serve, talk to them line by line and compare
// the answers with texts built by the helpers below. The processes are kept until the end, so
// TearDown can search what they wrote for the token, whatever the test was about.
class BridgeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run in parallel apart.
    dir_ = fs::temp_directory_path() / ("bridge_program_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    profile_ = (dir_ / "client.json").string();
    write_profile(stub_.port(), kToken);
  }
  void TearDown() override {
    for (const auto& p : processes_) {
      EXPECT_EQ(p->everything().find(kToken), std::string::npos) << "the token reached an output";
    }
    fs::remove_all(dir_);
  }

  // Replaces the whole file, so a test can change the endpoint or token under a running bridge.
  // The token goes through the JSON writer, which escapes control characters such as a line break.
  void write_profile(std::uint16_t port, const std::string& token) {
    Value profile = Value::object();
    profile.set("endpoint", "http://127.0.0.1:" + std::to_string(port) + "/assistant");
    profile.set("token", token);
    std::ofstream(profile_, std::ios::binary | std::ios::trunc) << sorted(profile);
  }

  // The reference stays valid when later launches grow the vector, because each process is its own
  // heap object.
  BridgeProcess& launch(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    processes_.push_back(std::make_unique<BridgeProcess>(QUADREL_MCP_PROGRAM, args, env));
    return *processes_.back();
  }
  // A bridge past its initialisation exchange.
  BridgeProcess& serve(const std::vector<std::string>& env = {}) {
    BridgeProcess& bridge = launch({"--profile", profile_}, env);
    bridge.write(kInitialize + "\n");
    // Consumes the initialisation answer; otherwise the first exchange of the test would read it
    // in place of its own.
    EXPECT_TRUE(bridge.read_line().has_value());
    return bridge;
  }
  // Takes the next output line as the answer without looking at its id, so it suits one request at
  // a time. If no line comes, the placeholder text makes the comparison fail readably.
  static std::string exchange(BridgeProcess& bridge, const std::string& line) {
    bridge.write(line + "\n");
    return bridge.read_line().value_or("<no answer>");
  }
  // The id 7 is also fixed in tool_result, so the two must change together.
  static std::string call(BridgeProcess& bridge, const std::string& params) {
    return exchange(bridge, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)" + params + "}");
  }
  // Sends a cursor although the endpoint is expected to receive a body without one.
  static std::string list(BridgeProcess& bridge) {
    return exchange(bridge, R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"cursor":"c"}})");
  }
  // The expected answer carries the same data twice: as an escaped string in the text content and
  // as plain JSON in structuredContent. The argument must therefore already be in the bridge's own
  // form, with sorted members and no spaces. For null the text is the word null.
  static std::string tool_result(const std::string& structured, bool error) {
    Value text = Value::object();
    text.set("type", "text");
    text.set("text", structured);
    return R"({"id":7,"jsonrpc":"2.0","result":{"content":[)" + sorted(text) +
           R"(],"isError":)" + (error ? "true" : "false") + R"(,"structuredContent":)" + structured + "}}";
  }
  // Both arguments are pasted into JSON unescaped, so they must not contain quotes or backslashes.
  static std::string failed_call(const std::string& code, const std::string& text) {
    return tool_result(R"({"error":")" + code + R"(","message":")" + text + R"("})", true);
  }
  // The status appears as text and as a number: 401 gives "(401 Reply)" in the message and
  // "status":401 beside it. Reply stands where the reason phrase of the HTTP answer goes.
  static std::string refused_call(int status) {
    const std::string code = std::to_string(status);
    return tool_result(R"({"error":"desktop_refused","message":"The quadrel desktop refused this request ()" + code +
                           R"( Reply).","status":)" + code + "}",
                       true);
  }

  StubEndpoint stub_;
  fs::path dir_;
  std::string profile_;
  // Declared last, so the bridges are destroyed before the endpoint they talk to.
  std::vector<std::unique_ptr<BridgeProcess>> processes_;
};

// The one accepted form is exactly --profile and a path: a different case, a missing value, an
// extra argument and other options are all refused. The failure goes to standard error and
// standard output stays empty, so a client never reads it as a protocol message.
TEST_F(BridgeProgram, BadStartsWriteTheOneMessageAndExit1) {
  const std::vector<std::vector<std::string>> command_lines = {
      {}, {"--Profile", profile_}, {"--profile"}, {"--profile", profile_, "x"},
      {"--codex-config", "x"}, {"--codex-config=1"}, {"-p", profile_}};
  for (const auto& args : command_lines) {
    BridgeProcess& bridge = launch(args);
    EXPECT_EQ(bridge.finish(), 1) << args.size();
    EXPECT_EQ(bridge.error_output(), kStartFailure);
    EXPECT_EQ(bridge.rest_of_output(), "");
  }
  // Input that ends before a valid initialisation request.
  const std::vector<std::string> inputs = {
      "", "\n\n", R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + std::string("\n"),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n",
      R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"a","version":"1"}}})" "\n",
      "not json\n", kInitialize.substr(0, 40)};
  // Each input leaves the bridge uninitialised: nothing, blank lines, a ping sent first, an
  // initialize without its required members or without an id, text that is not JSON, and a line
  // cut short. None gets an answer, not even the well-formed ping, and the end of input then
  // counts as a failed start.
  for (const std::string& input : inputs) {
    BridgeProcess& bridge = launch({"--profile", profile_});
    bridge.write(input);
    EXPECT_EQ(bridge.finish(), 1) << input;
    EXPECT_EQ(bridge.error_output(), kStartFailure) << input;
    EXPECT_EQ(bridge.rest_of_output(), "") << input;
  }
  // Neither group of failed starts contacts the desktop.
  EXPECT_TRUE(stub_.requests().empty());
}

// A version asked for is echoed up to 2025-11-25. Anything else gets 2025-11-25, including
// 2026-07-28, which the bridge supports through request metadata but does not agree to in this
// exchange. Unknown, empty and non-date strings are not errors.
TEST_F(BridgeProgram, InitializeChoosesTheVersionAndEndOfInputExits0) {
  const std::pair<std::string, std::string> versions[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-11-25", "2025-11-25"},
      {"2026-07-28", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {"latest", "2025-11-25"},
      {"", "2025-11-25"}};
  for (const auto& [asked, answered] : versions) {
    // A new process for each version, because the version is settled once, at the start of a
    // connection.
    BridgeProcess& bridge = launch({"--profile", profile_});
    EXPECT_EQ(exchange(bridge, R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":")" +
                                       asked + R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"),
              R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":")" +
                  answered + R"(","serverInfo":{"name":"quadrel","version":"0.1.0"}}})");
    // After a completed initialisation the end of input is a normal exit, unlike in the test
    // above.
    EXPECT_EQ(bridge.finish(), 0);
    EXPECT_EQ(bridge.error_output(), "");
  }
}

// An empty path is still a path, so the command line is accepted. The profile is first read when a
// request needs it, and only that request fails. For a listing the failure is a JSON-RPC error
// carrying the bare code, not a tool result.
TEST_F(BridgeProgram, EmptyProfilePathStartsAndFailsEachRequest) {
  BridgeProcess& bridge = launch({"--profile", ""});
  bridge.write(kInitialize + "\n");
  EXPECT_TRUE(bridge.read_line().has_value());
  EXPECT_EQ(list(bridge), R"({"error":{"code":-32603,"message":"profile_unavailable"},"id":5,"jsonrpc":"2.0"})");
  EXPECT_EQ(bridge.finish(), 0);
  EXPECT_EQ(bridge.error_output(), "");
}

// These requests are answered by the bridge itself. An unknown method is -32601 with its name as
// the message, and names are case-sensitive, so Tools/List is unknown. The metadata is checked
// first: an unsupported version is -32022, and 2026-07-28 without client capabilities is -32602.
// With complete 2026-07-28 metadata ping is an unknown method, while server/discover needs the
// metadata to be there at all.
TEST_F(BridgeProgram, AnswersTheMethodsItDoesNotForward) {
  BridgeProcess& bridge = serve();
  // A notification gets no answer. If one came, the first exchange below would read it and each
  // later comparison would be off by one line.
  bridge.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})", R"({"id":2,"jsonrpc":"2.0","result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", R"({"id":3,"jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/templates/list"})",
       R"({"id":4,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"completion/complete","params":{}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"completion":{"values":[]}}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"prompts/get","params":{"name":"x"}})",
       R"({"error":{"code":-32601,"message":"prompts/get"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"Tools/List"})",
       R"({"error":{"code":-32601,"message":"Tools/List"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2024-01-01"}}})",
       R"({"error":{"code":-32022,"data":{"requested":"2024-01-01","supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"]},"message":"Unsupported protocol version"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"error":{"code":-32601,"message":"ping"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       R"({"error":{"code":-32602,"message":"request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities"},"id":10,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"server/discover"})",
       R"({"error":{"code":-32602,"message":"request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"},"id":11,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"id":12,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"serverInfo":{"name":"quadrel","version":"0.1.0"},"supportedVersions":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"]}})"},
      {"{not json", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":13})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":13,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":1}})",
       R"({"error":{"code":-32602,"message":"Invalid params"},"id":14,"jsonrpc":"2.0"})"},
  };
  // One bridge takes the whole list, so this also shows that an error answer, even for unparsable
  // text, does not end the connection.
  for (const auto& [request, answer] : cases) EXPECT_EQ(exchange(bridge, request), answer) << request;
  EXPECT_EQ(bridge.finish(), 0);
  EXPECT_EQ(bridge.rest_of_output(), "");
  EXPECT_TRUE(stub_.requests().empty());
}

// A request whose parameters nest deeper than the bridge reads is valid
// JSON-RPC all the same: it is answered under its id, and only text that is
// not JSON gets the parse error without one.
TEST_F(BridgeProgram, RequestsNestedTooDeepAreAnsweredUnderTheirIds) {
  BridgeProcess& bridge = serve();
  // Builds objects nested inside each other: two levels give {"a":{"a":1}}.
  const auto nested = [](int levels) {
    std::string value;
    for (int i = 0; i < levels; ++i) value += R"({"a":)";
    value += "1";
    for (int i = 0; i < levels; ++i) value += "}";
    return value;
  };
  const std::string invalid_params = R"({"error":{"code":-32602,"message":"Invalid params"},"id":7,"jsonrpc":"2.0"})";
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  // Depths of 2000 and 200 are both beyond what the bridge keeps and get the same answer, under
  // the id of the request.
  EXPECT_EQ(call(bridge, R"({"name":"t","arguments":)" + nested(2000) + "}"), invalid_params);
  EXPECT_EQ(call(bridge, R"({"name":"t","arguments":)" + nested(200) + "}"), invalid_params);
  // The depth counts wherever it occurs in the parameters, not just in tool arguments, and a
  // string id comes back as a string.
  EXPECT_EQ(exchange(bridge, R"({"jsonrpc":"2.0","id":"deep","method":"ping","params":{"_meta":)" + nested(300) + "}}"),
            R"({"error":{"code":-32602,"message":"Invalid params"},"id":"deep","jsonrpc":"2.0"})");
  // A notification too deep is not acted on, and needs no answer.
  bridge.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"x":)" + nested(300) +
               "}}\n");
  // Deep text that is not JSON, cut short or broken inside the depth
  // the bridge does not keep.
  EXPECT_EQ(exchange(bridge, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"arguments":)" +
                                 nested(2000).substr(0, 9000) + "}}"),
            parse_error);
  // The text is 12001 bytes: 2000 openings of five bytes, the 1 and 2000 closing braces. Its
  // middle, byte 6000, is the opening brace of level 1201, so the error sits far below the depth
  // that is kept. Finding it means the syntax is still checked down there.
  std::string broken = nested(2000);
  broken[broken.size() / 2] = ']';
  EXPECT_EQ(call(bridge, R"({"name":"t","arguments":)" + broken + "}"), parse_error);
  // Checked before the call that succeeds, so it covers the refused ones: none was forwarded in
  // part.
  EXPECT_TRUE(stub_.requests().empty());
  // Within the depth the call is forwarded and its reply passed on.
  stub_.script({{200, R"({"ok":true,"data":{"done":true}})"}});
  EXPECT_EQ(call(bridge, R"({"name":"t","arguments":)" + nested(100) + "}"), tool_result(R"({"done":true})", false));
  // One request in total, so the notification and the refused calls above still have not reached
  // the endpoint.
  EXPECT_EQ(stub_.requests().size(), 1u);
  EXPECT_EQ(bridge.finish(), 0);
  EXPECT_EQ(bridge.rest_of_output(), "");
}

// Members the bridge does not know are dropped at three levels: more beside the list, extra in the
// tool and other in its annotations. The input schema is passed on whole, so x-own survives.
TEST_F(BridgeProgram, ToolListIsForwardedWithTheGrantAndFiltered) {
  stub_.script({{200, R"({"ok":true,"data":{"tools":[{"name":"notes.read","description":"d","extra":1,)"
                      R"("inputSchema":{"type":"object","x-own":true},"annotations":{"readOnlyHint":true,"other":2}}],"more":3}})"}});
  BridgeProcess& bridge = serve();
  EXPECT_EQ(list(bridge),
            R"({"id":5,"jsonrpc":"2.0","result":{"tools":[{"annotations":{"readOnlyHint":true},"description":"d",)"
            R"("inputSchema":{"type":"object","x-own":true},"name":"notes.read"}]}})");
  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "POST /assistant HTTP/1.1");
  // The client's cursor is not forwarded.
  EXPECT_EQ(requests[0].body, R"({"method":"tools/list"})");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + kToken);
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("host"), "127.0.0.1:" + std::to_string(stub_.port()));
  // The request carries no Origin header and is sent plainly, without Expect or a chunked body.
  EXPECT_EQ(requests[0].headers.count("origin"), 0u);
  EXPECT_EQ(requests[0].headers.count("expect"), 0u);
  EXPECT_EQ(requests[0].headers.count("transfer-encoding"), 0u);
}

// One malformed tool, lacking its schema or having a title that is not a string, fails the whole
// listing instead of being left out. Empty replies are judged by status: 503 means paused, 401 is
// a refusal and 200 is an invalid response.
TEST_F(BridgeProgram, ToolListFailuresAreInternalErrors) {
  const std::pair<StubReply, std::string> cases[] = {
      {{200, R"({"ok":true,"data":{"tools":[]}})"}, R"({"id":5,"jsonrpc":"2.0","result":{"tools":[]}})"},
      {{200, R"({"ok":true,"data":null})"}, "invalid_desktop_response"},
      {{200, R"({"ok":true,"data":"tools"})"}, "invalid_desktop_response"},
      {{200, R"({"ok":true,"data":{"tools":[{"name":"a"}]}})"}, "invalid_desktop_response"},
      {{200, R"({"ok":true,"data":{"tools":[{"name":"a","inputSchema":{},"title":3}]}})"}, "invalid_desktop_response"},
      {{401, ""}, "desktop_refused (401 Reply)"},
      {{503, ""}, "paused"},
      {{200, ""}, "invalid_desktop_response"},
  };
  BridgeProcess& bridge = serve();
  for (const auto& [reply, expected] : cases) {
    stub_.script({reply});
    const std::string answer = list(bridge);
    // An expected text that starts with a brace is a whole answer; otherwise it is just the
    // message of a -32603 error.
    if (expected.front() == '{') {
      EXPECT_EQ(answer, expected);
    } else {
      EXPECT_EQ(answer, R"({"error":{"code":-32603,"message":")" + expected + R"("},"id":5,"jsonrpc":"2.0"})");
    }
  }
}

// The second scripted reply has no data member, which is a success with a null result.
TEST_F(BridgeProgram, ToolCallsCarryAFreshRequestIdAndSortedArguments) {
  stub_.script({{200, R"({"ok":true,"data":{"b":1,"a":[true,null]}})"}, {200, R"({"ok":true})"}});
  BridgeProcess& bridge = serve();
  // Members are sorted at each depth, while the order inside arrays is kept.
  EXPECT_EQ(call(bridge, R"({"name":"notes.find","arguments":{"z":{"y":1,"x":[2]},"a":"é"}})"),
            tool_result(R"({"a":[true,null],"b":1})", false));
  EXPECT_EQ(call(bridge, R"({"name":"notes.find"})"), tool_result("null", false));
  const auto requests = stub_.requests();
  // Asserted before the loop, which indexes both requests.
  ASSERT_EQ(requests.size(), 2u);
  std::string ids[2];
  for (int i = 0; i < 2; ++i) {
    const Value body = parse(requests[i].body);
    ASSERT_TRUE(body.is_object());
    ids[i] = body.find("request_id")->as_string();
    ASSERT_EQ(ids[i].size(), 36u);
    // In the 36-character form of a version 4 UUID, position 14 holds the version digit and
    // position 19 one of 8, 9, a or b.
    EXPECT_EQ(ids[i][14], '4');
    EXPECT_NE(std::string("89ab").find(ids[i][19]), std::string::npos);
    // Writing the id as JSON and skipping the opening quote must give the same 36 characters back,
    // so none of them needed escaping.
    EXPECT_EQ(ids[i], core::json::write(Value(ids[i])).value().substr(1, 36));
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(requests[0].body, R"({"arguments":{"a":"é","z":{"x":[2],"y":1}},"method":"tools/call","name":"notes.find","request_id":")" +
                                  ids[0] + "\"}");
  // A call without arguments is sent with an empty object, so the member is present in both
  // bodies.
  EXPECT_EQ(requests[1].body, R"({"arguments":{},"method":"tools/call","name":"notes.find","request_id":")" + ids[1] + "\"}");
}

// The code shown to the client depends on the status as well as the body. A 403 with
// authentication_failed becomes access_denied, while a 400 that claims paused or access_denied
// becomes invalid_request. Conflict is kept with 400 and with 200. Success needs a boolean true
// under a success status: the string "true", or true with status 500, is invalid_request. A field
// value that is not a plain member name is left out of the answer.
TEST_F(BridgeProgram, ReplyCodesBecomeToolErrors) {
  const std::string paused = "Assistant access is paused. Retry after recording stops or the app allows access again.";
  const std::string denied = "This assistant is disabled or the note/tool is outside its chosen access.";
  const std::string other = "The desktop could not complete this request. Check the local connection and selected access.";
  const struct {
    StubReply reply;
    std::string code;
    std::string text;
  } cases[] = {
      {{503, ""}, "paused", paused},
      {{200, ""}, "invalid_desktop_response", other},
      {{503, R"({"ok":false,"code":"capture_priority"})"}, "capture_priority", paused},
      {{403, R"({"ok":false,"code":"authentication_failed"})"}, "access_denied", denied},
      {{403, R"({"ok":false,"code":"local_only"})"}, "local_only", "Keep notes on this device is enabled."},
      {{400, R"({"ok":false,"code":"conflict"})"}, "conflict",
       "A field changed. Read its current value before editing it; the user correction was preserved."},
      {{400, R"({"ok":false,"code":"paused"})"}, "invalid_request", other},
      {{400, R"({"ok":false,"code":"access_denied"})"}, "invalid_request", other},
      {{200, R"({"ok":"true","data":1})"}, "invalid_request", other},
      {{200, R"({"ok":false,"code":"conflict"})"}, "conflict",
       "A field changed. Read its current value before editing it; the user correction was preserved."},
      {{500, R"({"ok":true,"data":1})"}, "invalid_request", other},
      {{200, "[1]"}, "invalid_request", other},
      {{400, R"({"ok":false,"code":"invalid_request","field":"Name of it"})"}, "invalid_request", other},
  };
  BridgeProcess& bridge = serve();
  for (const auto& c : cases) {
    stub_.script({c.reply});
    EXPECT_EQ(call(bridge, R"({"name":"t"})"), failed_call(c.code, c.text)) << c.reply.status << c.reply.body;
  }
}

TEST_F(BridgeProgram, RefusalsSayWhatWasRefused) {
  BridgeProcess& bridge = serve();
  // A refusal without a JSON body is its status and reason, whatever it is.
  for (const int status : {401, 302, 413, 429}) {
    // With an empty body there is no code to map, so the status itself is reported. A redirect
    // counts as a refusal like the others.
    stub_.script({{status, ""}});
    EXPECT_EQ(call(bridge, R"({"name":"t"})"), refused_call(status)) << status;
  }
  // A refusal that names the member at fault passes the name on.
  stub_.script({{400, R"({"ok":false,"code":"invalid_request","field":"arguments"})"}});
  // The field appears as a member of its own and, quoted, inside the message. The quotes are
  // written as JSON escapes here because tool_result expects finished JSON.
  EXPECT_EQ(call(bridge, R"({"name":"t","arguments":{"query":3}})"),
            tool_result(R"({"error":"invalid_request","field":"arguments","message":"The desktop could not use the )"
                        R"(\"arguments\" of this call. Check it against the tool's input schema and retry."})",
                        true));
  // A tool the desktop does not have is a protocol error, not a tool result.
  stub_.script({{400, R"({"ok":false,"code":"invalid_request","field":"name"})"}});
  // The desktop reports only that the name was at fault; the tool name in the message comes from
  // the client's own request.
  EXPECT_EQ(call(bridge, R"({"name":"no_such_tool"})"),
            R"({"error":{"code":-32602,"message":"Unknown tool: no_such_tool"},"id":7,"jsonrpc":"2.0"})");
}

TEST_F(BridgeProgram, SizeLimitsOfCallsAndReplies) {
  BridgeProcess& bridge = serve();
  // Everything of the written body but the name: 131072 bytes in all is sent.
  const std::size_t frame = std::string(R"({"arguments":{},"method":"tools/call","name":"","request_id":""})").size() + 36;
  // The fixed part is 64 bytes plus 36 for the request id, so frame is 100 and a name of 130972
  // bytes makes the body exactly 131072.
  EXPECT_EQ(call(bridge, R"({"name":")" + std::string(131072 - frame, 'n') + "\"}"), tool_result("null", false));
  EXPECT_EQ(stub_.requests().size(), 1u);
  EXPECT_EQ(stub_.requests()[0].body.size(), 131072u);
  // One byte more is refused before sending, so the request count below stays at one. This result
  // holds just the error, with no message member.
  EXPECT_EQ(call(bridge, R"({"name":")" + std::string(131073 - frame, 'n') + "\"}"),
            tool_result(R"({"error":"request_too_large"})", true));
  EXPECT_EQ(stub_.requests().size(), 1u);

  const std::string head = R"({"ok":true,"data":")";
  // The size covers the 19 bytes of head, the filling and the two closing characters: for 2097152
  // the filling is 2097131 bytes.
  const auto reply_of = [&](std::size_t size) { return head + std::string(size - head.size() - 2, 'r') + "\"}"; };
  stub_.script({{200, reply_of(2097152)}, {200, reply_of(2097153)}});
  const std::string answer = call(bridge, R"({"name":"big"})");
  EXPECT_NE(answer.find(R"("isError":false)"), std::string::npos);
  // Compares lengths only. The data is in the answer twice, as text and as structured content, so
  // the line is over four million bytes long.
  EXPECT_EQ(answer.size(), tool_result("\"" + std::string(2097152 - head.size() - 2, 'r') + "\"", false).size());
  EXPECT_EQ(call(bridge, R"({"name":"big"})"),
            failed_call("response_too_large", "The desktop could not complete this request. Check the local connection and selected access."));
  // The first call and the two large replies make three: the oversized request never left, and an
  // oversized reply is not asked for again.
  EXPECT_EQ(stub_.requests().size(), 3u);
}

// A dropped connection is tried once more and then reported as desktop_unavailable. The request
// counts carry through the test: two after the first call, four after the second, and unchanged by
// the calls that send nothing.
TEST_F(BridgeProgram, TransportFailuresAreRetriedOnce) {
  const std::string unavailable = "The quadrel desktop is unavailable. Open it before retrying this assistant request.";
  BridgeProcess& bridge = serve();
  // Dropped once, answered the second time: the same body arrives twice.
  stub_.script({StubReply::dropped(), {200, R"({"ok":true,"data":2})"}});
  EXPECT_EQ(call(bridge, R"({"name":"t"})"), tool_result("2", false));
  auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The repeat carries the same request_id, whereas a new call gets a fresh one.
  EXPECT_EQ(requests[0].body, requests[1].body);

  // The third reply would turn a third attempt into a success, so the expected failure shows that
  // the bridge stops after two.
  stub_.script({StubReply::dropped(), StubReply::dropped(), {200, R"({"ok":true,"data":3})"}});
  EXPECT_EQ(call(bridge, R"({"name":"t"})"), failed_call("desktop_unavailable", unavailable));
  EXPECT_EQ(stub_.requests().size(), 4u);
  stub_.script({});

  // A token that would split the header is never sent.
  write_profile(stub_.port(), kToken.substr(0, 20) + "\r\nX-Evil: 1" + kToken.substr(31));
  // The inserted text is 11 bytes, so the token is still 20 + 11 + 12 = 43 bytes and the profile
  // check accepts it. The refusal comes at sending, which is why the code is desktop_unavailable
  // and not invalid_profile.
  EXPECT_EQ(call(bridge, R"({"name":"t"})"), failed_call("desktop_unavailable", unavailable));
  EXPECT_EQ(list(bridge), R"({"error":{"code":-32603,"message":"desktop_unavailable"},"id":5,"jsonrpc":"2.0"})");
  EXPECT_EQ(stub_.requests().size(), 4u);

  // Nothing listening at all.
  {
    // Lives just long enough to lend its port number. Once the block ends nothing listens there,
    // and the connection itself fails.
    StubEndpoint gone;
    write_profile(gone.port(), kToken);
  }
  EXPECT_EQ(call(bridge, R"({"name":"t"})"), failed_call("desktop_unavailable", unavailable));
}

TEST_F(BridgeProgram, ProfileIsReadForEveryRequestAndProxiesAreIgnored) {
  StubEndpoint proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Both spellings of the proxy variables are set and the exemption lists are empty, so the
  // environment gives no reason to spare the loopback address. Going direct has to be the bridge's
  // own doing.
  BridgeProcess& bridge = serve({"http_proxy=" + proxy_url, "HTTP_PROXY=" + proxy_url, "ALL_PROXY=" + proxy_url,
                                 "all_proxy=" + proxy_url, "NO_PROXY=", "no_proxy="});
  EXPECT_EQ(call(bridge, R"({"name":"t"})"), tool_result("null", false));
  EXPECT_EQ(stub_.requests().size(), 1u);

  StubEndpoint moved;
  moved.script({{200, R"({"ok":true,"data":"moved"})"}});
  // The bridge keeps running while its profile changes, and the next call must already reach the
  // new port.
  write_profile(moved.port(), kToken);
  EXPECT_EQ(call(bridge, R"({"name":"t"})"), tool_result(R"("moved")", false));
  EXPECT_EQ(moved.requests().size(), 1u);
  // Placed after two calls that went through, so the proxy had two chances to be used.
  EXPECT_TRUE(proxy.requests().empty());

  const std::string invalid = "The assistant connection profile is invalid. Reconnect this assistant from quadrel.";
  // Port 80 is the default of http, so the parsed URL has no port and the profile is refused
  // although the text names one.
  std::ofstream(profile_, std::ios::trunc) << R"({"endpoint":"http://127.0.0.1:80/assistant","token":")" + kToken + "\"}";
  EXPECT_EQ(call(bridge, R"({"name":"t"})"), failed_call("invalid_profile", invalid));
  // A missing file and an invalid one give different codes and advice. Neither ends the bridge,
  // which still exits with 0 below.
  fs::remove(profile_);
  EXPECT_EQ(call(bridge, R"({"name":"t"})"),
            failed_call("profile_unavailable", "The assistant connection profile is unavailable. Access may have been "
                                               "removed; open quadrel to check or reconnect this assistant."));
  EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(BridgeProgram, CancelledCallsGetNoAnswer) {
  // The 400 ms delay keeps the call in flight while the cancellation arrives. The replies are
  // matched to the method because the two requests may reach the endpoint in either order.
  stub_.script({StubReply(200, R"({"ok":true,"data":1})").delayed(std::chrono::milliseconds(400)).matching("tools/call"),
                StubReply(200, R"({"ok":true,"data":{"tools":[]}})").matching("tools/list")});
  BridgeProcess& bridge = serve();
  // The three lines are written without waiting for answers, so the call, the listing and the
  // cancellation overlap.
  bridge.write(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"t"}})" "\n");
  bridge.write(R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})" "\n");
  bridge.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})" "\n");
  // The first line out belongs to the listing, although the cancelled call was sent before it.
  EXPECT_EQ(bridge.read_line(), R"({"id":"list","jsonrpc":"2.0","result":{"tools":[]}})");
  EXPECT_EQ(exchange(bridge, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // A call still running when the input ends is answered before the exit
  // (its reply matches its own tool: the cancelled call may reach the
  // endpoint late and must not take it).
  stub_.script({StubReply(200, R"({"ok":true,"data":4})").delayed(std::chrono::milliseconds(200)).matching("late")});
  bridge.write(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"late"}})" "\n");
  // Ends the input while the call still waits for its 200 ms reply. The bridge must deliver that
  // answer first and then exit normally.
  EXPECT_EQ(bridge.finish(), 0);
  // The remaining output has to be this one line, so a late answer to the cancelled call would
  // fail the comparison too.
  EXPECT_EQ(bridge.rest_of_output(), tool_result("4", false) + "\n");
}

}  // namespace
}  // namespace quadrel
