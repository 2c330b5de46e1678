/*
 * Sends frames between two endpoints on the loopback address and checks what each side gets for
 * whole, oversized, malformed, late and cut-off traffic. The fixture authorizes the two to each
 * other, connects them and opens one session per end. A test completes one side with run and,
 * where the other must be waiting meanwhile, spawns that one first. Limits and leases follow a
 * clock that the tests move by hand, while the short waits on futures take real time. The codec
 * tests need no connection and call the frame functions directly.
 */
#include "lib/peer_frames.h"

#include <gtest/gtest.h>

#include "lib/peer_test_support.h"

#include <asio/io_context.hpp>
#include <atomic>
#include <future>
#include <thread>

#include <limits>
#include <string>

#include "json/write.h"
#include "lib/peer_transport.h"
#include "platform/clock.h"
#include "testing/wait.h"

namespace quadrel::lib {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using Bytes = quic::StreamBytes;

constexpr std::uint32_t kSyncAllowed = 1U << 8;

// Two bound transports on 127.0.0.1 with one proven connection between them
// and a sync session on each end whose lease lasts while the clock stays.
class PeerFramesTest : public ::testing::Test {
 protected:
  PeerFramesTest() {
    // Both transports are bound first because each side authorizes the other by its endpoint id.
    left_ = runtime_.bind(1);
    right_ = runtime_.bind(2);
    for (auto* t : {&left_, &right_}) set_network_flags(**t, kSyncAllowed);
    authorize_endpoint(*left_, right_->endpoint->id());
    authorize_endpoint(*right_, left_->endpoint->id());

    auto [dialled, accepted] = connect_pair();
    sender_ = session(*left_, dialled);
    receiver_ = session(*right_, accepted);
  }

  ~PeerFramesTest() override {
    // The sessions are let go before the endpoints under them. The shutdown test has already shut
    // left_ down, so there it is shut down twice.
    sender_.reset();
    receiver_.reset();
    runtime_.run(shutdown_endpoint(left_));
    runtime_.run(shutdown_endpoint(right_));
  }

  // A new connection from left to right, both handshakes done.
  std::pair<std::shared_ptr<quic::Connection>, std::shared_ptr<quic::Connection>> connect_pair() {
    return runtime_.connect(*left_, *right_);
  }

  // Opens a session on an existing connection, with a 5000 ms lease that starts at the pinned
  // clock's present time. No keeper is started, so nothing renews the lease, and a test that needs
  // the session to end brings that about itself.
  std::shared_ptr<PeerSession> session(PeerTransport& transport, std::shared_ptr<quic::Connection> connection) {
    LeaseTracker tracker(LeaseIdentity{"account", "intro", "here", "there", Purpose::Sync});
    Lease lease;
    lease.ready = true;
    lease.valid_for_ms = 5000;
    lease.account_id = "account";
    lease.introduction_id = "intro";
    lease.local_device_id = "here";
    lease.peer_device_id = "there";
    EXPECT_TRUE(tracker.accept(lease, 0, 0));
    // Read first, because the constructor call below moves the connection away and the order in
    // which arguments are evaluated is not fixed.
    const EndpointId peer = connection->peer_id();
    auto s = std::make_shared<PeerSession>(peer, std::move(connection), std::nullopt, core::platform::monotonic_ms(),
                                           transport.authorization, std::move(tracker));
    register_session(transport, s);
    return s;
  }


  // Writes straight to the connection, past the size check of send_frame, to play a peer that does
  // not keep the limit.
  static asio::awaitable<Outcome> send_raw(std::shared_ptr<quic::Connection> connection, Bytes bytes) {
    auto stream = co_await connection->open_uni();
    if (!stream) co_return refuse(stream.error());
    co_return co_await connection->write_all(*stream, std::move(bytes));
  }

  // The clock stands still unless a test moves it: the leases never run
  // out on their own.
  std::atomic<std::int64_t> now_{7000000};
  // Declared before the runtime and the sessions so that it outlasts them: members are destroyed
  // in reverse order.
  core::platform::testing::ScopedMonotonicClock clock_{[this] { return now_.load(); }};
  testing::PeerRuntime runtime_;
  std::shared_ptr<PeerTransport> left_;
  std::shared_ptr<PeerTransport> right_;
  std::shared_ptr<PeerSession> sender_;
  std::shared_ptr<PeerSession> receiver_;
};

TEST_F(PeerFramesTest, MessagesUpToTheLimitTravelWhole) {
  // Size 0 matters: an empty stream is a received frame with no bytes, not a failure.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kMaxFrameBytes}) {
    Bytes bytes(size, 0x5A);
    auto receiving = runtime_.spawn(recv_frame(receiver_, 20s));
    EXPECT_TRUE(runtime_.run(send_frame(sender_, bytes))) << size;
    auto received = receiving.get();
    ASSERT_TRUE(received) << size;
    EXPECT_EQ(*received, bytes);
  }
  const Outcome refused = runtime_.run(send_frame(sender_, Bytes(kMaxFrameBytes + 1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FailureKind::Protocol);
}

Bytes peer_frame_text(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(PeerFrameCodec, AFrameIsOneObjectWithOnlyWhiteSpaceAfterIt) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  // Form feed and no-break space count as white space elsewhere but not in JSON. The sv suffix
  // keeps the zero byte in its text, which would otherwise end at it and pass as a plain object.
  const Case cases[] = {
      {R"({"type":"Done"})", true},
      {"{\"type\":\"Done\"} \t\r\n", true},
      {"{}", true},
      {" {\"type\":\"Done\"}", false},
      {"\n{}", false},
      {"{} x", false},
      {"{}\f", false},
      {"{}\u00a0", false},
      {"{}{}", false},
      {"{}\0"sv, false},
      {"[]", false},
      {"\"Done\"", false},
      {"null", false},
      {"", false},
      {"{\"type\":\"Do", false},
      {"{\"type\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_frame(peer_frame_text(c.text));
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.text;
    if (!decoded) {
      EXPECT_EQ(decoded.error(), FailureKind::Protocol) << c.text;
    }
  }
}

TEST(PeerFrameCodec, MessagesAreWrittenCompactInABufferOfAtLeast128Bytes) {
  core::json::Value message = core::json::Value::object();
  message.append("type", "Done");
  message.append("list", core::json::Value::array());
  auto encoded = encode_frame(message);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, peer_frame_text(R"({"type":"Done","list":[]})"));
  // The text is 25 bytes long, so this capacity comes from the reserve of 128 and not from the
  // length.
  EXPECT_GE(encoded->capacity(), 128U);

  // JSON has no infinity, so the writer fails and no bytes come out.
  core::json::Value unwritable = core::json::Value::object();
  unwritable.append("value", core::json::Value::float64(std::numeric_limits<double>::infinity()));
  auto refused = encode_frame(unwritable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FailureKind::Protocol);
}

// A message whose compact text is `size` bytes long.
core::json::Value peer_message_of_size(std::size_t size) {
  core::json::Value message = core::json::Value::object();
  // The empty shell is 11 bytes, so a message of 65536 carries 65525 letters. A size under 11
  // would wrap the subtraction below.
  const std::size_t frame = std::string_view(R"({"data":""})").size();
  message.append("data", std::string(size - frame, 'a'));
  EXPECT_EQ(core::json::write(message)->size(), size);
  return message;
}

TEST_F(PeerFramesTest, MessagesTravelUpToTheLimitAndLongerOnesOpenNoStream) {
  const auto message = peer_message_of_size(kMaxFrameBytes);
  auto receiving = runtime_.spawn(recv_message(receiver_, 20s));
  EXPECT_TRUE(runtime_.run(send_message(sender_, message)));
  auto received = receiving.get();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, message);

  // The credit for the stream just read comes back on its own time: the
  // count is taken once it is back.
  const std::uint64_t credit = quic::TransportSettings{}.max_uni_streams;
  // The result of the wait is not looked at; the comparison after it fails if the credit has not
  // come back.
  quadrel::testing::wait_until([&] { return sender_->connection()->uni_streams_left() == credit; });
  const std::uint64_t streams = sender_->connection()->uni_streams_left();
  EXPECT_EQ(streams, credit);
  // The first is refused for its length by send_frame, the second by encode_frame because NaN
  // cannot be written.
  for (const auto& refused : {peer_message_of_size(kMaxFrameBytes + 1), [] {
         core::json::Value nan = core::json::Value::object();
         nan.append("value", core::json::Value::float64(std::numeric_limits<double>::quiet_NaN()));
         return nan;
       }()}) {
    const Outcome sent = runtime_.run(send_message(sender_, refused));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), FailureKind::Protocol);
  }
  // An opened stream would have used up a credit, so an equal count shows that neither message got
  // that far.
  EXPECT_EQ(sender_->connection()->uni_streams_left(), streams);
}

TEST_F(PeerFramesTest, AReceivedFrameThatIsNotOneObjectIsAProtocolFault) {
  for (const std::string_view text : {" {}", "{}[]", "[]"}) {
    auto receiving = runtime_.spawn(recv_message(receiver_, 20s));
    // send_frame does not look at the content, so the bad text travels and is refused by
    // decode_frame at the receiver. The session outlives the fault and serves the next text.
    EXPECT_TRUE(runtime_.run(send_frame(sender_, peer_frame_text(text))));
    auto received = receiving.get();
    ASSERT_FALSE(received) << text;
    EXPECT_EQ(received.error(), FailureKind::Protocol) << text;
  }
}

TEST_F(PeerFramesTest, ALongerMessageFromThePeerIsAProtocolFault) {
  auto receiving = runtime_.spawn(recv_frame(receiver_, 20s));
  auto sending = runtime_.spawn(send_raw(sender_->connection(), Bytes(kMaxFrameBytes + 1, 1)));
  auto received = receiving.get();
  ASSERT_FALSE(received);
  // The read fails while the session is still live, so it is not taken for a stream cut short by a
  // close, which would give the end reason.
  EXPECT_EQ(received.error(), FailureKind::Protocol);
  // The write may succeed or fail once the reader has given up. It is waited for so that the task
  // is over before teardown.
  static_cast<void>(sending.get());
}

TEST_F(PeerFramesTest, EachCallTakesOneStream) {
  // Both frames are sent before anything is read, and their different lengths would show them
  // joined or swapped.
  EXPECT_TRUE(runtime_.run(send_frame(sender_, Bytes{1})));
  EXPECT_TRUE(runtime_.run(send_frame(sender_, Bytes{2, 2})));
  EXPECT_EQ(*runtime_.run(recv_frame(receiver_, 20s)), Bytes{1});
  EXPECT_EQ(*runtime_.run(recv_frame(receiver_, 20s)), (Bytes{2, 2}));
}

TEST_F(PeerFramesTest, AWaitingReceiverAnswersTheEndReason) {
  struct Case {
    std::uint8_t first;
    std::uint8_t second;
    FailureKind answer;
  };
  const Case cases[] = {
      {kEndedUnauthorized, kEndedClosed, FailureKind::Authorization},
      {kEndedClosed, kEndedUnauthorized, FailureKind::Closed},
  };
  for (const auto& c : cases) {
    // A session's end closes its connection, so each case needs a new one.
    auto s = session(*right_, connect_pair().second);
    auto receiving = runtime_.spawn(recv_frame(s, 20s));
    // A renewal that keeps the session live does not end the wait.
    {
      const std::lock_guard lock(s->mutex);
      s->readiness.set(kReady);
    }
    EXPECT_EQ(receiving.wait_for(50ms), std::future_status::timeout);
    end_session(*s, c.first);
    // The second end must change nothing: the first reason is what both the waiting receive and a
    // later send answer.
    end_session(*s, c.second);
    auto received = receiving.get();
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), c.answer);
    EXPECT_EQ(runtime_.run(send_frame(s, Bytes{1})).error(), c.answer);
  }
}

TEST_F(PeerFramesTest, WhatThePeerSentBeforeItClosedIsStillReceived) {
  // The sender ends its session once its message is acknowledged; the
  // receiver's session ends with the close before it has read the message.
  struct Case {
    std::uint8_t receiver_end;
    bool received;
    FailureKind answer;  // without the message, and after it
  };
  // Only a plain close leaves sent data readable. readable_after_close turns down a session that
  // ended for want of authorization, although the peer sent the same bytes.
  const Case cases[] = {
      {kEndedClosed, true, FailureKind::Closed},
      {kEndedUnauthorized, false, FailureKind::Authorization},
  };
  for (const auto& c : cases) {
    auto [dialled, accepted] = connect_pair();
    auto sending = session(*left_, dialled);
    auto receiving = session(*right_, accepted);
    ASSERT_TRUE(runtime_.run(send_frame(sending, Bytes{4, 2})));
    end_session(*sending, kEndedClosed);
    // The receive must start after the close has arrived, since reading on is allowed only once
    // the connection holds its close info.
    const auto closed = runtime_.run(receiving->connection()->closed());
    EXPECT_EQ(closed.reason, "session ended");
    end_session(*receiving, c.receiver_end);
    auto received = runtime_.run(recv_frame(receiving, 20s));
    if (c.received) {
      ASSERT_TRUE(received) << int(c.receiver_end);
      EXPECT_EQ(*received, (Bytes{4, 2}));
      // The one stream has been taken, so the next accept fails and the end reason comes through.
      received = runtime_.run(recv_frame(receiving, 20s));
    }
    ASSERT_FALSE(received) << int(c.receiver_end);
    EXPECT_EQ(received.error(), c.answer);
  }
}

TEST_F(PeerFramesTest, AWaitingSenderAnswersTheEndReason) {
  // The receiver reads nothing, so the peer's stream credit runs out and the
  // next send waits for more.
  const quic::TransportSettings settings;
  // Each unread frame keeps one stream credit in use. After max_uni_streams sends none is left,
  // and open_uni in the next send has to wait.
  for (std::uint64_t i = 0; i < settings.max_uni_streams; ++i) {
    ASSERT_TRUE(runtime_.run(send_frame(sender_, Bytes{1}))) << i;
  }
  EXPECT_EQ(sender_->connection()->uni_streams_left(), 0U);
  auto sending = runtime_.spawn(send_frame(sender_, Bytes{2}));
  EXPECT_EQ(sending.wait_for(100ms), std::future_status::timeout);
  // The end closes the connection, which wakes the waiting open_uni; send_frame then answers with
  // the session's end reason.
  end_session(*sender_, kEndedClosed);
  const Outcome sent = sending.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), FailureKind::Closed);
}

TEST_F(PeerFramesTest, AfterAPassedReceiveLimitTheNextMessageArrivesWhole) {
  auto receiving = runtime_.spawn(recv_frame(receiver_, 300ms));
  EXPECT_EQ(receiving.wait_for(100ms), std::future_status::timeout);
  // The limit counts on the pinned clock, so the 100 real milliseconds above used none of it.
  // Adding 300 reaches the deadline exactly, which already counts as passed.
  now_ += 300;
  auto received = receiving.get();
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error(), FailureKind::Unreachable);
  // The session goes on: the stopped wait took nothing with it.
  auto next = runtime_.spawn(recv_frame(receiver_, 20s));
  EXPECT_TRUE(runtime_.run(send_frame(sender_, Bytes{3})));
  EXPECT_EQ(*next.get(), Bytes{3});
}

TEST_F(PeerFramesTest, AReceiveLimitIsUnreachable) {
  auto receiving = runtime_.spawn(recv_frame(receiver_, 300ms));
  std::this_thread::sleep_for(50ms);  // the receiver has read the clock
  // The receive began at 7000000, so its deadline is 7000300. At 7000299 the limit's timer arms
  // itself again, and one millisecond more makes it cancel the receive.
  now_ += 299;
  EXPECT_EQ(receiving.wait_for(100ms), std::future_status::timeout);
  now_ += 1;
  auto received = receiving.get();
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error(), FailureKind::Unreachable);
}

TEST_F(PeerFramesTest, ARevokedPeerCannotSend) {
  revoke_endpoint(*left_, right_->endpoint->id());
  // The session has ended by the time revoke_endpoint returns, so the send is refused by its first
  // validity check and opens no stream.
  EXPECT_EQ(sender_->readiness.value(), kEndedUnauthorized);
  EXPECT_EQ(runtime_.run(send_frame(sender_, Bytes{1})).error(), FailureKind::Authorization);
  // The peer reads why.
  const auto info = runtime_.run(receiver_->connection()->closed());
  EXPECT_EQ(info.reason, "session ended");
}

TEST_F(PeerFramesTest, ShutdownEndsSessionsBeforeTheEndpointCloses) {
  auto receiving = runtime_.spawn(recv_frame(sender_, 20s));
  std::shared_ptr<rendezvous::AttemptSlot> attempt;
  {
    const std::lock_guard lock(left_->attempts_mutex);
    // The attempt has 60000 ms on a clock that stands still, so its own deadline cannot be what
    // finishes it.
    attempt = *rendezvous::register_admission(left_->admissions, "a", "account", right_->endpoint->id(),
                                              Purpose::Sync, false, core::platform::monotonic_ms() + 60000);
  }
  runtime_.run(shutdown_endpoint(left_));
  EXPECT_TRUE(attempt->finished.value());
  auto received = receiving.get();
  ASSERT_FALSE(received);
  // Had the endpoint closed first, the receive would have met a closed connection on a session
  // still live and answered Closed.
  EXPECT_EQ(received.error(), FailureKind::Authorization);
  EXPECT_EQ(sender_->readiness.value(), kEndedUnauthorized);
  EXPECT_FALSE(left_->relay_watch.value());
  EXPECT_EQ(left_->relay_generation->load(), 1U);
  EXPECT_TRUE(left_->endpoint->is_closed());
  const auto info = runtime_.run(receiver_->connection()->closed());
  EXPECT_TRUE(info.by_peer);
  // The peer sees the reason of the session's own close, so that close went out before the
  // endpoint's.
  EXPECT_EQ(info.reason, "session ended");
}

}  // namespace
}  // namespace quadrel::lib
