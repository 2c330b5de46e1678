/*
 * Sends "direct" commands as JSON text through decode_command and dispatch_command against the
 * fixture's notebook, and checks the answer's data or its error code. envelope wraps an action
 * with the ids of the asking peer, call runs the text, and data and code each take one half of the
 * Answer. Tests that expect service approve kPeer first, because trust is looked up in the same
 * store the command runs on. Queue state is read through dirty(), and some rows are written by SQL
 * where a test needs an exact log.
 */
#include "peer_requests/commands.h"

#include <gtest/gtest.h>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "command/decode.h"
#include "command/dispatch.h"
#include "direct/formats.h"
#include "direct/testing/direct_fixture.h"
#include "json/write.h"
#include "recordings/capture_journal.h"
#include "recordings/notes.h"
#include "recordings/testing/capture_fixture.h"
#include "text/base64.h"
#include "trust/testing/peer_rows.h"

namespace zelvan::direct {
namespace {

using core::json::Value;
using test_support::kColumn;

const peers::PeerScope kPeer = test_support::desk_peer();

std::string envelope(std::string_view command, const peers::PeerScope& peer = kPeer) {
  // The ids and the command are pasted in unescaped, so both must already be valid inside JSON
  // text.
  return R"({"op":"direct","peer":{"account_id":")" + peer.account_id + R"(","device_id":")" + peer.device_id +
         R"(","endpoint_id":")" + peer.endpoint_id + R"("},"command":)" + std::string(command) + "}";
}

class DirectCommandTest : public test_support::DirectFixture {
 protected:
  // The engine's answer to a command text: its data, or the error code.
  struct Answer {
    // One of the two members is meaningful: data is set on success with an empty code, and is none
    // when code names the error.
    std::optional<Value> data;
    std::string code;
  };
  // A text that does not decode never reaches dispatch_command and is given the code
  // "invalid_request" here; a failure of the handler brings its own code from error_code.
  Answer call(const std::string& text) {
    auto command = decode_command(text);
    if (!command) return {std::nullopt, "invalid_request"};
    auto result = dispatch_command(*store_, std::move(*command));
    if (!result) return {std::nullopt, std::string(error_code(result.error()))};
    return {std::move(*result), ""};
  }
  // EXPECT_TRUE records a failure without ending the test, so a refused command leaves the caller
  // with a default Value.
  Value data(std::string_view command) {
    Answer answer = call(envelope(command));
    EXPECT_TRUE(answer.data) << command << ": " << answer.code;
    return answer.data.value_or(Value());
  }
  std::string code(std::string_view command) { return call(envelope(command)).code; }
  // What a peer does: flush while the flush has more or the hint says work is pending.
  void flush_while_pending() {
    // The bound of 200 rounds turns a flush that never settles into a failed test instead of an
    // endless loop. The hint is asked after the flush of the same round, so a change still queued
    // starts another round even when the flush itself had no more.
    for (int i = 0; i < 200; ++i) {
      const bool more = data(R"({"action":"flush"})").find("more")->as_bool();
      const bool pending = data(R"({"action":"change_hint"})").find("hint")->find("pending")->as_bool();
      if (!more && !pending) return;
    }
    ADD_FAILURE() << "the flush did not settle";
  }
};

TEST_F(DirectCommandTest, AnUntrustedPeerIsRefusedEveryAction) {
  // A trusted peer gets "invalid_config" for an advance with a malformed id, as the cursor test
  // shows, so the refusal expected here also tells that trust is checked before the arguments.
  const std::string_view commands[] = {
      R"({"action":"change_hint"})", R"({"action":"cloud","command":{"action":"links"}})", R"({"action":"flush"})",
      R"({"action":"project"})", R"({"action":"inventory","after":0})", R"({"action":"part","id":"x","part":0})",
      R"({"action":"begin","id":"x","bytes":1})", R"({"action":"receive","id":"x","offset":0,"data":"!"})",
      R"({"action":"finish","id":"x"})", R"({"action":"cursor"})", R"({"action":"advance","sequence":1,"id":"x"})"};
  // The changed column gives the queue something to lose: a refused flush that still did work
  // would show in dirty().
  put_column(kColumn, "Later");
  const std::string before = dirty();
  for (const std::string_view command : commands) EXPECT_EQ(code(command), "authentication_failed") << command;
  EXPECT_EQ(dirty(), before);
}

TEST_F(DirectCommandTest, CommandsThatDoNotReadAreInvalidRequests) {
  // With the peer approved, a refusal below cannot come from missing trust.
  test_support::approve_peer(*store_, kPeer);
  // The number 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, and
  // 1.0 is refused although it is whole. The last case inserts its extra member right after the
  // first brace, so it lands in the envelope, which is strict, and not in the action, which passes
  // over unknown members.
  const std::string cases[] = {
      envelope(R"({"action":"Flush"})"),
      envelope(R"({"action":"inventory","after":-1})"),
      envelope(R"({"action":"inventory","after":1.0})"),
      envelope(R"({"action":"inventory","after":18446744073709551616})"),
      envelope(R"({"action":"inventory"})"),
      envelope(R"({"action":"part","id":"x","part":0,"part":1})"),
      envelope(R"({"action":"flush"})").insert(1, R"("extra":1,)"),
  };
  for (const std::string& text : cases) EXPECT_EQ(call(text).code, "invalid_request") << text;
  // Members an action does not use are passed over.
  EXPECT_EQ(data(R"({"action":"flush","id":"ignored"})").find("result")->as_string(), "step");
}

TEST_F(DirectCommandTest, APeerFetchesWhatTheFlushMade) {
  test_support::approve_peer(*store_, kPeer);
  // Set before the first flush, since the inventory below counts on the changed column being the
  // single revision made.
  exec(sql::Sql("UPDATE direct_scan SET complete=1"));
  put_column(kColumn, "Later");
  Value step = data(R"({"action":"flush"})");
  while (step.find("more")->as_bool()) step = data(R"({"action":"flush"})");

  const Value inventory = data(R"({"action":"inventory","after":0})");
  ASSERT_EQ(inventory.find("revisions")->as_array().size(), 1u);
  const Value& entry = inventory.find("revisions")->as_array()[0];
  const std::string id = entry.find("id")->as_string();
  // 9223372036854775808 is 2^63, one above the largest signed integer SQLite stores. As a position
  // to read after it is accepted and finds nothing, while "advance" refuses the same number.
  EXPECT_EQ(*core::json::write(data(R"({"action":"inventory","after":9223372036854775808})")),
            R"({"result":"inventory","revisions":[]})");

  const Value part = data(R"({"action":"part","id":")" + id + R"(","part":0})");
  const auto bytes = core::text::decode_base64(part.find("data")->as_string());
  ASSERT_TRUE(bytes);
  // The id is the SHA-256 of the whole revision, so this holds because part 0 carries all its
  // bytes; part 1 is then "not_found".
  EXPECT_EQ(sha256_hex(*bytes), id);
  EXPECT_EQ(bytes->size(), entry.find("bytes")->to_u64());
  EXPECT_EQ(code(R"({"action":"part","id":")" + id + R"(","part":1})"), "not_found");
}

TEST_F(DirectCommandTest, AFinishedRecordingTravelsWithItsAudio) {
  test_support::approve_peer(*store_, kPeer);
  exec(sql::Sql("UPDATE direct_scan SET complete=1"));
  const std::string note = create_recording();
  const auto pcm = test_support::pcm_part(640, 3);
  ASSERT_TRUE(capture_journal::append_command(*store_, note, 0, 0, core::text::encode_base64(pcm)));
  // Still recording: the note waits, whatever the flush does.
  for (int i = 0; i < 3; ++i) data(R"({"action":"flush"})");
  // dirty() names a waiting row by its kind and its key as a JSON array, hence the brackets and
  // quotes around the note id.
  EXPECT_NE(dirty().find("notes [\"" + note + "\"]"), std::string::npos);
  ASSERT_TRUE(recordings::finish_command(*store_, note));
  flush_while_pending();
  EXPECT_EQ(dirty(), "--\n");

  // Every revision joins to bytes that hash to its id; the audio one carries the PCM.
  bool audio_found = false;
  const Value inventory = data(R"({"action":"inventory","after":0})");
  for (const Value& entry : inventory.find("revisions")->as_array()) {
    const std::string id = entry.find("id")->as_string();
    const Value part = data(R"({"action":"part","id":")" + id + R"(","part":0})");
    const auto bytes = core::text::decode_base64(part.find("data")->as_string());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(sha256_hex(*bytes), id);
    // The part's bytes are a signed wrapper, and its body is the text that read_revision parses.
    auto revision = read_revision(read_signed(*bytes)->body);
    ASSERT_TRUE(revision);
    if (revision->kind != "audio") continue;
    audio_found = true;
    ASSERT_TRUE(revision->row && revision->row->payload);
    EXPECT_EQ(core::text::decode_base64(*revision->row->payload), pcm);
  }
  EXPECT_TRUE(audio_found);

  // A deleted note gets a revision without a row over its head.
  ASSERT_TRUE(recordings::delete_command(*store_, note));
  // The number of revisions seen serves as the sequence to read after: with 3 revisions numbered 1
  // to 3, asking after 3 answers just the later ones. This needs a log numbered from 1 without
  // gaps.
  const std::uint64_t before = inventory.find("revisions")->as_array().size();
  flush_while_pending();
  const Value later = data(R"({"action":"inventory","after":)" + std::to_string(before) + "}");
  bool deletion_found = false;
  for (const Value& entry : later.find("revisions")->as_array()) {
    const std::string id = entry.find("id")->as_string();
    const auto bytes = core::text::decode_base64(data(R"({"action":"part","id":")" + id + R"(","part":0})")
                                                     .find("data")
                                                     ->as_string());
    auto revision = read_revision(read_signed(*bytes)->body);
    // A deletion is a "notes" revision without a row, and its single parent is the head it
    // replaces. The flag is assigned, not accumulated, so with several matches the last one
    // decides.
    if (revision->kind == "notes" && !revision->row) deletion_found = revision->parents.size() == 1;
  }
  EXPECT_TRUE(deletion_found);
}

TEST_F(DirectCommandTest, CursorsMoveForwardOnlyAndSurviveReopen) {
  test_support::approve_peer(*store_, kPeer);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    // 63 letters and one digit give the 64 lowercase hex characters an id needs.
    const std::string id = std::string(63, 'a') + static_cast<char>('0' + i);
    exec(sql::Sql("INSERT INTO direct_log(id,kind,key,bytes,content_hash) VALUES(?1,'notes','[]',1,'h')"), {id});
    ids.push_back(id);
  }
  auto cursor = [&] { return data(R"({"action":"cursor"})").find("sequence")->to_u64(); };
  EXPECT_EQ(cursor(), 0u);
  EXPECT_EQ(data(R"({"action":"advance","sequence":10,"id":")" + ids[1] + R"("})").find("result")->as_string(), "ack");
  EXPECT_EQ(cursor(), 10u);
  // data() expects success, so moving back from 10 to 5 is answered without an error and merely
  // has no effect.
  data(R"({"action":"advance","sequence":5,"id":")" + ids[0] + R"("})");
  EXPECT_EQ(cursor(), 10u);
  reopen();
  EXPECT_EQ(cursor(), 10u);

  struct Case {
    std::string command;
    std::string code;
  };
  // In turn: a sequence of 2^63, an id of 63 characters, an id in capitals, and a well-formed id
  // that is not in the log. The sequences are all above 10, so accepting one would move the cursor
  // and show in the check after the loop.
  const Case refused[] = {
      {R"({"action":"advance","sequence":9223372036854775808,"id":")" + ids[1] + R"("})", "invalid_config"},
      {R"({"action":"advance","sequence":11,"id":")" + ids[1].substr(1) + R"("})", "invalid_config"},
      {R"({"action":"advance","sequence":11,"id":")" + std::string(64, 'A') + R"("})", "invalid_config"},
      {R"({"action":"advance","sequence":11,"id":")" + std::string(64, 'c') + R"("})", "invalid_config"},
  };
  for (const Case& c : refused) EXPECT_EQ(code(c.command), c.code) << c.command;
  EXPECT_EQ(cursor(), 10u);

  // A cursor whose revision left the log counts as 0.
  exec(sql::Sql("DELETE FROM direct_log WHERE id=?1"), {ids[1]});
  EXPECT_EQ(cursor(), 0u);
}

TEST_F(DirectCommandTest, ReceivedPiecesAreBoundedBeforeDecoding) {
  test_support::approve_peer(*store_, kPeer);
  auto receive = [&](const std::string& piece) {
    return code(R"({"action":"receive","id":"x","offset":0,"data":")" + piece + R"("})");
  };
  // One character over the limit is refused for its length. At 43692 the length passes and the "!"
  // fails as base64, so the two codes show which check came first.
  EXPECT_EQ(receive(std::string(43693, 'A')), "object_too_large");
  EXPECT_EQ(receive(std::string(43692, '!')), "authentication_failed");
  // "QQ" lacks its padding, and the next piece has a newline after complete base64, since JSON
  // turns the backslash and n into one. Neither is tolerated.
  EXPECT_EQ(receive("QQ"), "authentication_failed");
  EXPECT_EQ(receive("QQ==\\n"), "authentication_failed");
}

TEST_F(DirectCommandTest, CapturePriorityAnswersAndClearsNothing) {
  test_support::approve_peer(*store_, kPeer);
  put_column(kColumn, "Later");
  const std::string before = dirty();
  // The flag belongs to the process, not to the store. Both codes are collected while it is set
  // and compared after it is cleared, so the checks below run without it.
  capture_priority::set(true);
  const std::string hint = code(R"({"action":"change_hint"})");
  const std::string flush = code(R"({"action":"flush"})");
  capture_priority::set(false);
  EXPECT_EQ(hint, "capture_priority");
  EXPECT_EQ(flush, "capture_priority");
  EXPECT_EQ(dirty(), before);
  const Value answer = data(R"({"action":"change_hint"})");
  // The column is still reported as pending, which shows that the two refused commands consumed
  // nothing.
  EXPECT_EQ(answer.find("hint")->find("pending")->as_bool(), true);
  EXPECT_EQ(answer.find("hint")->find("token")->as_string().size(), 32u);
}

}  // namespace
}  // namespace zelvan::direct
