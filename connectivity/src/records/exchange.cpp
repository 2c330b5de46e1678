// Coroutine bodies here hold no lambda, no structured binding and no
// braced list: GCC 12 cannot build those with optimisation and debug
// information.
#include "records/exchange.h"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "direct_records/revision_info.h"
#include "lib/branch_race.h"
#include "records/cloud_control.h"

namespace quadrel::records {

namespace {

namespace actions = core::direct_records::actions;
using core::direct_records::RecordCommand;
using core::direct_records::RevisionInfo;
using core::json::Value;

// The unsigned member of a reply with the given result; none otherwise.
std::optional<std::uint64_t> reply_number(const Value& reply, std::string_view result, std::string_view member) {
  // The result is compared first, so a number under the same member name in another kind of answer
  // is not taken. Callers report none as "protocol".
  if (reply_result(reply) != result) return std::nullopt;
  const Value* value = reply.find(member);
  if (value == nullptr) return std::nullopt;
  auto number = core::json::read_u64(*value);
  if (!number) return std::nullopt;
  return *number;
}

// The revisions of an inventory answer, the whole page or nothing.
std::optional<std::vector<RevisionInfo>> inventory_page(const Value& reply) {
  const Value* revisions = reply.find("revisions");
  if (reply_result(reply) != "inventory" || revisions == nullptr || !revisions->is_array()) return std::nullopt;
  // The count is checked before the entries are decoded: a page of 33 is refused whole, its
  // well-formed entries included.
  if (revisions->as_array().size() > kMaxInventoryRevisions) return std::nullopt;
  auto page = core::direct_records::read_revision_infos(*revisions);
  if (!page) return std::nullopt;
  return std::move(*page);
}

// `after` is the sequence of the revision pulled last, so sequences must rise strictly: after 2,
// another 2 is refused and 3 passes. This also keeps a peer from listing the same page without
// end.
bool revision_fits(const RevisionInfo& revision, std::uint64_t after) {
  return revision.sequence <= kMaxSequence && revision.sequence > after && revision.bytes > 0;
}

// What the host holds of a record it begins: all of it, or whole parts.
bool held_fits(std::uint64_t held, std::uint64_t bytes) {
  // For 100000 bytes the host may hold 0, 32768, 65536, 98304 or 100000, but not 1000:
  // `fetch_parts` turns the held count into a part number, which works only on a part boundary.
  return held <= bytes && (held == bytes || held % kPartBytes == 0);
}

// A part answer's data, when it is not over a part's text length.
std::optional<std::string> part_data(Value& reply) {
  Value* data = reply.find("data");
  if (reply_result(reply) != "part" || data == nullptr || !data->is_string()) return std::nullopt;
  // The length is checked before the text is moved out of the reply; the base64 itself is left to
  // the host to decode.
  if (data->as_string().size() > kMaxPartCharacters) return std::nullopt;
  return std::move(data->as_string());
}

// Id and size must both be those the peer listed, so a host that finished another record, or fewer
// bytes, is caught before the cursor moves.
bool stored_matches(const Value& reply, const RevisionInfo& revision) {
  const Value* stored = reply.find("revision");
  if (reply_result(reply) != "stored" || stored == nullptr) return false;
  auto info = core::direct_records::read_revision_info(*stored);
  // The host's own sequence is not compared.
  return info && info->id == revision.id && info->bytes == revision.bytes;
}

// `more` is written only when the answer is a well-formed "step"; on false the caller must not
// read it.
bool step_more(const Value& reply, bool& more) {
  const Value* flag = reply.find("more");
  if (reply_result(reply) != "step" || flag == nullptr || !flag->is_bool()) return false;
  more = flag->as_bool();
  return true;
}

// Every page request carries the version, because each inventory answer decides anew whether cloud
// control is agreed.
Message inventory_request(std::uint64_t after) {
  messages::Inventory inventory;
  inventory.after = after;
  inventory.cloud_control_version = kCloudControlVersion;
  return Message(std::move(inventory));
}

Message part_request(const std::string& id, std::uint64_t part) {
  messages::Part request;
  request.id = id;
  request.part = part;
  return Message(std::move(request));
}

// `offset` counts bytes of the record, while `data` is still the base64 text the peer sent.
RecordCommand receive_command(const std::string& id, std::uint64_t offset, std::string data) {
  actions::Receive receive;
  receive.id = id;
  receive.offset = offset;
  receive.data = std::move(data);
  return RecordCommand(std::move(receive));
}

Message reply_message(Value reply, std::optional<std::uint32_t> version) {
  messages::Reply out;
  out.reply = std::move(reply);
  out.cloud_control_version = version;
  return Message(std::move(out));
}

Value ack_reply() {
  Value ack = Value::object();
  ack.append("result", Value("ack"));
  return ack;
}

// The parts the host lacks, from `held` on.
asio::awaitable<Outcome> fetch_parts(ExchangeContext& context, const RevisionInfo& revision, std::uint64_t held) {
  // With 32768 of 100000 bytes held this asks for parts 1, 2 and 3, expecting 32768, 32768 and
  // 1696 bytes. A record held whole asks for nothing.
  while (held < revision.bytes) {
    Message request = part_request(revision.id, held / kPartBytes);
    auto answer = co_await exchange_request(context, std::move(request));
    if (!answer) co_return refuse(answer.error());
    auto data = part_data(*answer);
    if (!data) co_return refuse(FailureKind::Protocol);
    const std::uint64_t expected = std::min(revision.bytes - held, kPartBytes);
    RecordCommand receive = receive_command(revision.id, held, std::move(*data));
    const HostReply received = co_await ask_record_host(context, std::move(receive));
    if (!received) co_return refuse(received.error());
    // The host's new total is the check on the part's real length: a short or undecodable part
    // leaves a different offset. An answer of another kind gives none, which is unequal too.
    if (reply_number(*received, "offset", "bytes") != held + expected) co_return refuse(FailureKind::Protocol);
    // Counted only once the host has confirmed the part, so bytes held from an earlier exchange
    // are left out.
    context.progress.bytes_received += expected;
    held += expected;
  }
  co_return Outcome();
}

// At most four "project" calls, a yield after every "more".
asio::awaitable<Outcome> project_received(ExchangeContext& context) {
  for (std::uint32_t calls = 1;; ++calls) {
    RecordCommand project = actions::Project();
    const HostReply answer = co_await ask_record_host(context, std::move(project));
    if (!answer) co_return refuse(answer.error());
    bool more = false;
    if (!step_more(*answer, more)) co_return refuse(FailureKind::Protocol);
    if (!more) co_return Outcome();
    co_await lib::yield_turn();
    // Work left after the fourth "more" is no failure here; the settle at the end of the exchange
    // goes on with it.
    if (calls == kMaxProjectCalls) co_return Outcome();
  }
}

// The order is begin, missing parts, finish, advance, project. Advance comes only after a matching
// "stored", so a failure before it does not move the host's cursor past a record it lacks.
asio::awaitable<Outcome> pull_revision(ExchangeContext& context, const RevisionInfo& revision) {
  actions::Begin begin_action;
  begin_action.id = revision.id;
  begin_action.bytes = revision.bytes;
  RecordCommand begin(std::move(begin_action));
  const HostReply begun = co_await ask_record_host(context, std::move(begin));
  if (!begun) co_return refuse(begun.error());
  const auto held = reply_number(*begun, "offset", "bytes");
  if (!held || !held_fits(*held, revision.bytes)) co_return refuse(FailureKind::Protocol);
  const Outcome fetched = co_await fetch_parts(context, revision, *held);
  if (!fetched) co_return fetched;

  actions::Finish finish_action;
  finish_action.id = revision.id;
  RecordCommand finish(std::move(finish_action));
  const HostReply stored = co_await ask_record_host(context, std::move(finish));
  if (!stored) co_return refuse(stored.error());
  if (!stored_matches(*stored, revision)) co_return refuse(FailureKind::Protocol);

  actions::Advance advance_action;
  // This is the peer's sequence from the listing, since the next inventory request is measured
  // against the peer's numbering, not the host's own.
  advance_action.sequence = revision.sequence;
  advance_action.id = revision.id;
  RecordCommand advance(std::move(advance_action));
  const HostReply advanced = co_await ask_record_host(context, std::move(advance));
  if (!advanced) co_return refuse(advanced.error());
  if (reply_result(*advanced) != "ack") co_return refuse(FailureKind::Protocol);
  // The record counts from here on, even when the projecting that follows fails.
  ++context.progress.records_committed;
  co_return co_await project_received(context);
}

// The host's answer to a peer request, or the failure that ends serving.
asio::awaitable<Outcome> answer_from_host(ExchangeContext& context, RecordCommand command,
                                          std::optional<std::uint32_t> version) {
  HostReply answer = co_await ask_record_host(context, std::move(command));
  if (!answer) co_return refuse(answer.error());
  // Passed on as it came: the requester checks the variant.
  const Message reply = reply_message(std::move(*answer), version);
  co_return co_await send_message(context.session, reply);
}

// One served message: none to go on serving, else how serving ends.
asio::awaitable<std::optional<Outcome>> serve_one(ExchangeContext& context, Message request, bool is_final) {
  if (auto* inventory = std::get_if<messages::Inventory>(&request)) {
    // Set by each inventory request, so the latest one counts. A request without a version
    // compares unequal and clears the flag.
    context.cloud_control = inventory->cloud_control_version == kCloudControlVersion;
    std::optional<std::uint32_t> version;
    if (context.cloud_control) version = kCloudControlVersion;
    actions::Inventory inventory_action;
    inventory_action.after = inventory->after;
    RecordCommand command(inventory_action);
    const Outcome answered = co_await answer_from_host(context, std::move(command), version);
    if (!answered) co_return answered;
    co_return std::nullopt;
  }
  if (auto* part = std::get_if<messages::Part>(&request)) {
    actions::Part part_action;
    part_action.id = std::move(part->id);
    part_action.part = part->part;
    RecordCommand command(std::move(part_action));
    // Only an inventory answer speaks about cloud control, so a part's answer carries no version.
    const std::optional<std::uint32_t> no_version;
    const Outcome answered = co_await answer_from_host(context, std::move(command), no_version);
    if (!answered) co_return answered;
    co_return std::nullopt;
  }
  if (auto* control = std::get_if<messages::CloudControl>(&request)) {
    if (!context.cloud_control) co_return Outcome(refuse(FailureKind::Protocol));
    // `fetch_add` gives the count before this request: the 256th sees 255 and is served, the 257th
    // sees 256 and is refused.
    if (context.cloud_control_count.fetch_add(1) >= kMaxCloudControlRequests) {
      co_return Outcome(refuse(FailureKind::Protocol));
    }
    const Outcome served = co_await serve_cloud_control(context, std::move(control->command));
    if (!served) co_return served;
    co_return std::nullopt;
  }
  if (std::holds_alternative<messages::Turn>(request)) {
    if (is_final) co_return Outcome(refuse(FailureKind::Protocol));
    // A success inside the optional ends the serving loop; `std::nullopt` would keep it waiting
    // for another request.
    co_return Outcome();
  }
  if (std::holds_alternative<messages::Done>(request)) {
    if (!is_final) co_return Outcome(refuse(FailureKind::Protocol));
    const Message ack = reply_message(ack_reply(), std::nullopt);
    co_return co_await send_message(context.session, ack);
  }
  // What is left are answers, which have no place where a request is due.
  co_return Outcome(refuse(FailureKind::Protocol));
}

// After its own pull the side that pulls second hands cloud links over,
// ends the exchange and waits for the acknowledgement.
asio::awaitable<Outcome> finish_exchange(ExchangeContext& context) {
  // Serving set this flag first, then the answers to this side's own inventory requests; the last
  // of those decides.
  if (context.cloud_control) {
    const Outcome handed = co_await run_cloud_control(context);
    if (!handed) co_return handed;
  }
  const Message done = messages::Done();
  const Outcome sent = co_await send_message(context.session, done);
  // The peer acknowledges and ends the session at once: its close may come
  // before this end has seen the delivery confirmed, while the answer that
  // proves it is already here.
  if (!sent && !context.session->connection()->close_info()) co_return sent;
  auto answer = co_await recv_message(context.session);
  // When the send was not confirmed either, its error is reported, being the earlier cause.
  if (!answer) co_return refuse(sent ? answer.error() : sent.error());
  const auto* reply = std::get_if<messages::Reply>(&*answer);
  if (reply == nullptr || reply_result(reply->reply) != "ack") co_return refuse(FailureKind::Protocol);
  co_return Outcome();
}

// The two sides must be started with opposite `pulls_first`, so that one serves while the other
// pulls; the `Turn` swaps the roles and `Done` ends them.
asio::awaitable<Outcome> exchange_steps(ExchangeContext& context, bool pulls_first) {
  const auto settled = co_await settle_host(context);
  if (!settled) co_return refuse(settled.error());
  context.progress.host_work_left = *settled;
  if (pulls_first) {
    const Outcome pulled = co_await pull_records(context);
    if (!pulled) co_return pulled;
    const Message turn = messages::Turn();
    const Outcome turned = co_await send_message(context.session, turn);
    if (!turned) co_return turned;
    const Outcome served = co_await serve_records(context, true);
    if (!served) co_return served;
  } else {
    const Outcome served = co_await serve_records(context, false);
    if (!served) co_return served;
    const Outcome pulled = co_await pull_records(context);
    if (!pulled) co_return pulled;
    const Outcome finished = co_await finish_exchange(context);
    if (!finished) co_return finished;
  }
  // From here the peer owes nothing and may end the session at once, which must not fail the
  // closing settle below.
  context.peer_done = true;
  const auto again = co_await settle_host(context);
  if (!again) co_return refuse(again.error());
  // Work left over by the first settle stays reported even if the second finds none.
  context.progress.host_work_left = context.progress.host_work_left || *again;
  co_return Outcome();
}

}  // namespace

asio::awaitable<Outcome> pull_records(ExchangeContext& context) {
  RecordCommand cursor_command = actions::Cursor();
  const HostReply cursor = co_await ask_record_host(context, std::move(cursor_command));
  if (!cursor) co_return refuse(cursor.error());
  const auto start = reply_number(*cursor, "cursor", "sequence");
  if (!start) co_return refuse(FailureKind::Protocol);
  std::uint64_t after = *start;
  for (;;) {
    Message request = inventory_request(after);
    auto answer = co_await exchange_request(context, std::move(request));
    if (!answer) co_return refuse(answer.error());
    const auto page = inventory_page(*answer);
    if (!page) co_return refuse(FailureKind::Protocol);
    // Only an empty page ends the pull; a short one is followed by another request. 40 records
    // come as 32, 8 and an empty page.
    if (page->empty()) co_return Outcome();
    for (const RevisionInfo& revision : *page) {
      // Each revision is checked just before it is pulled, so the good ones ahead of a bad one are
      // already committed when the pull fails.
      if (!revision_fits(revision, after)) co_return refuse(FailureKind::Protocol);
      const Outcome pulled = co_await pull_revision(context, revision);
      if (!pulled) co_return pulled;
      after = revision.sequence;
    }
  }
}

asio::awaitable<Outcome> serve_records(ExchangeContext& context, bool is_final) {
  for (;;) {
    auto request = co_await recv_message(context.session);
    if (!request) co_return refuse(request.error());
    const std::optional<Outcome> ended = co_await serve_one(context, std::move(*request), is_final);
    if (ended) co_return *ended;
  }
}

asio::awaitable<core::Expected<ExchangeProgress, FailureKind>> run_sync_exchange(
    std::shared_ptr<lib::PeerSession> session, RecordHost host, bool pulls_first) {
  // This comes before the context is made, so a session that is no longer valid is left as it
  // ended and the host is asked nothing.
  if (!lib::check_connection_valid(*session)) co_return refuse(FailureKind::Authorization);
  ExchangeContext context(session, std::move(host));
  const Outcome run = co_await exchange_steps(context, pulls_first);
  if (!run) {
    // Ending the session also releases the peer, which may be waiting for a request or an answer.
    // After a success the session stays open.
    lib::end_session(*session, lib::kEndedUnauthorized);
    co_return refuse(run.error());
  }
  co_return context.progress;
}

}  // namespace quadrel::records
