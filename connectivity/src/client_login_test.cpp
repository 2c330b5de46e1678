// Sign-in, resume and the session's account checks through the exports,
// against the scripted account service.
#include "client_login.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <future>
#include <set>
#include <span>
#include <sstream>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "ffi/testing_exports.h"
#include "ffi/transports.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "testing/account_fixture.h"
#include "testing/session_fixture.h"
#include "testing/wait.h"

namespace quadrel {
namespace {

using core::json::Value;
using namespace quadrel::testing;

// Follows one login from the command to the logout. run_login binds the endpoint, gets the token
// from v1/login, enrolls the device under it, and lets start_session install the session together
// with the record offered to the host. The session's own round then fetches the roster, which has
// to be approved before the account and the clock show, so the test waits for one stage before it
// looks at the next.
TEST_F(SignIn, ALoginRegistersTheDeviceOffersTheSessionAndComesOnline) {
  ASSERT_EQ(command(handle_, login_command()), kOk);
  // Read without waiting, so the test relies on the phase being set by the time the command
  // returns.
  EXPECT_EQ(status().find("phase")->as_string(), "signing_in");
  ASSERT_TRUE(until([](const Value& s) { return !s.find("session")->is_null(); }));

  const Value offered = *snapshot().find("session");
  const Value& record = *offered.find("value");
  // The exact count matters: a password login brings no refresh grant, so the record must not
  // carry a seventh member for one.
  ASSERT_EQ(record.as_object().size(), 6u);
  EXPECT_EQ(record.find("url")->as_string(), service_.url());
  EXPECT_EQ(record.find("certificate")->as_string(), service_.ca_pem());
  EXPECT_EQ(record.find("token")->as_string(), kToken);
  EXPECT_EQ(record.find("account_id")->as_string(), kAccountId);
  EXPECT_EQ(record.find("device_id")->as_string(), device_uuid(1));
  EXPECT_EQ(record.find("endpoint_id")->as_string(), own_endpoint());

  const auto login = service_.requests_to("/v1/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].method, "POST");
  EXPECT_EQ(login[0].body, R"({"login":"someone@example.com","password":"correct horse"})");
  // The login is sent before there is a token, so the header holds the bare scheme.
  // find_first_not_of takes its argument as a set of characters: no match means that nothing but
  // those letters and spaces follows, whether or not a trailing space is kept.
  EXPECT_EQ(login[0].headers.at("authorization").substr(0, 6), "Bearer");
  EXPECT_EQ(login[0].headers.at("authorization").find_first_not_of("Bearer "), std::string::npos);
  const auto registration = service_.requests_to("/v1/devices").at(0);
  EXPECT_EQ(registration.method, "POST");
  // The enrollment already carries the token the login has just returned; take_login puts it into
  // the account client before enroll_device runs.
  EXPECT_EQ(registration.headers.at("authorization"), "Bearer " + kToken);
  const Value body = parsed(registration.body);
  EXPECT_EQ(body.find("endpoint_id")->as_string(), own_endpoint());
  EXPECT_EQ(body.find("name")->as_string(), "Laptop");
  EXPECT_EQ(body.find("platform")->as_string(), "linux");
  EXPECT_EQ(body.find("protocol_version")->as_string(), "1");
  EXPECT_EQ(body.find("app_version")->as_string(), "0.1.0");

  // The roster the host is asked to trust, exactly.
  ASSERT_TRUE(until([](const Value& s) { return !s.find("trust")->is_null(); }));
  // The snapshot is compared as text, so the order of the members counts as well as their values;
  // at every level here they run alphabetically.
  const Value trust = *snapshot().find("trust");
  EXPECT_EQ(text_of(*trust.find("snapshot")),
            R"({"account_id":")" + std::string(kAccountId) + R"(","devices":[{"binding":{"device_id":")" +
                device_uuid(1) + R"(","endpoint_id":")" + own_endpoint() +
                R"(","generation":2},"revoked":false},{"binding":{"device_id":")" + device_uuid(2) +
                R"(","endpoint_id":")" + endpoint_of(2) + R"(","generation":0},"revoked":false}],)" +
                R"("own":{"account_id":")" + kAccountId + R"(","device_id":")" + device_uuid(1) +
                R"(","endpoint_id":")" + own_endpoint() + R"("},"service":")" + service_.url() + R"(","version":1})");
  EXPECT_TRUE(status().find("account_clock")->is_null());  // not active while the host decides
  approve_trust();

  ASSERT_TRUE(until([](const Value& s) { return s.find("status")->find("account") != nullptr; }));
  // Taken once and read from this copy, so that phase, account, devices and clock belong to the
  // same moment.
  const Value online = status();
  EXPECT_EQ(online.find("phase")->as_string(), "online");
  EXPECT_EQ(text_of(*online.find("account")), R"({"email_masked":"a***@example.com"})");
  ASSERT_EQ(online.find("devices")->as_array().size(), 2u);
  // The clock is a range, not an instant: the present time has to lie between earliest_ms and
  // latest_ms. A second of slack is allowed on both sides, as the test reads its own time only
  // after the status was taken.
  const Value& clock = *online.find("account_clock");
  ASSERT_TRUE(clock.is_object()) << text_of(online);
  const auto now = static_cast<std::uint64_t>(core::platform::now_unix_ms());
  EXPECT_LE(*clock.find("earliest_ms")->to_u64(), now + 1000);
  EXPECT_GE(*clock.find("latest_ms")->to_u64(), now - 1000);
  EXPECT_GT(*clock.find("valid_for_ms")->to_u64(), 50000u);

  // The host confirms the storing by the id that came with the offer; the offer is gone from the
  // snapshot right after that command.
  const auto save_id = offered.find("id")->to_u64();
  EXPECT_EQ(command(handle_, R"({"action":"session_saved","id":)" + std::to_string(*save_id) + "}"), kOk);
  EXPECT_TRUE(snapshot().find("session")->is_null());

  EXPECT_EQ(command(handle_, R"({"action":"logout"})"), kOk);
  EXPECT_EQ(status().find("phase")->as_string(), "signed_out");
  // The phase has changed with the command, but the request to the service goes out from a task of
  // its own and has to be waited for.
  ASSERT_TRUE(until([&](const Value&) { return !service_.requests_to("/v1/logout").empty(); }));
  EXPECT_EQ(service_.requests_to("/v1/logout").at(0).body, "{}");
  EXPECT_EQ(service_.requests_to("/v1/logout").at(0).headers.at("authorization"), "Bearer " + kToken);
}

// A recording or a spell in the background forgets the clock sample taken
// before it: back in the foreground the session shows no clock until a
// roster answered after the change gives a new one.
TEST_F(SignIn, APauseForgetsTheAccountClockSample) {
  sign_in();
  const auto clock_shown = [](const Value& s) { return s.find("status")->find("account_clock")->is_object(); };
  ASSERT_TRUE(until(clock_shown));

  // Roster answers wait until the pauses are over (or the test ends).
  struct Gate {
    // The promise has to be declared before the future, whose initialiser uses it. The flag makes
    // release harmless when called twice: a second set_value on the same promise would throw, and
    // both the test and the destructor call release.
    std::promise<void> promise;
    std::shared_future<void> opened = promise.get_future().share();
    bool open = false;
    void release() {
      if (!std::exchange(open, true)) promise.set_value();
    }
    // A failed assertion leaves the test early; the destructor then still opens the gate, so that
    // no roster answer stays held while the fixture is taken down.
    ~Gate() { release(); }
  } gate;
  // The handler keeps its own copy of the shared future, so it can outlive the gate. The wait is
  // capped at 10 seconds, and the roster is built only after it, not when the request came in.
  service_.on("GET", "/v1/devices", [opened = gate.opened](const ServiceRequest&) {
    opened.wait_for(std::chrono::seconds(10));
    return roster_now();
  });

  // The members are put into an otherwise empty preferences object. Passing none therefore sends
  // an empty object, which is how a pause is ended below.
  const auto preferences = [&](const std::string& members) {
    return command(handle_, R"({"action":"preferences","preferences":{)" + members + "}}");
  };
  // Each pause is entered and left while roster answers are held back. A clock still shown
  // afterwards could only be the old sample, so the status must have none; after the gate opens, a
  // new answer brings it back.
  for (const std::string pause : {R"("capturing":true)", R"("foreground":false)"}) {
    ASSERT_EQ(preferences(pause), kOk) << pause;
    ASSERT_EQ(preferences(""), kOk) << pause;
    EXPECT_TRUE(status().find("account_clock")->is_null()) << pause;
  }
  gate.release();
  EXPECT_TRUE(until(clock_shown));
}

// A logout while the registration is under way: the login finishes its
// exchanges, installs nothing and signs its new token out; the status keeps
// what the logout set.
// Whether a UDP socket can be bound to the port on every interface.
bool port_free(std::uint16_t port) {
  // The socket is bound without a reuse option, so a port held by another socket makes the bind
  // fail. An error while opening also counts as not free. The probe socket closes on return and
  // does not keep the port itself.
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  asio::error_code error;
  socket.open(asio::ip::udp::v4(), error);
  if (!error) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), error);
  return !error;
}

// Gives the transport of the session now installed, or null for an unknown handle or a client
// without a session. The session is read under the client's lock, as the tasks on the runtime
// change it; the returned shared pointer stays usable after the lock is released and after the
// session has ended.
std::shared_ptr<lib::PeerTransport> session_transport(std::uint64_t handle) {
  const auto client = ffi::find_transport(handle);
  if (!client) return nullptr;
  const std::lock_guard lock(client->main);
  return client->state.session ? client->state.session->transport : nullptr;
}

// A session binds the device's peer endpoint, named by the device key's
// public key; a logout, and the close of the transport, release its socket.
TEST_F(SignIn, ASessionHoldsItsPeerEndpointUntilItEnds) {
  // The logout goes first because the close ends the handle that both rounds use.
  for (const bool by_close : {false, true}) {
    ASSERT_EQ(command(handle_, resume_command(kToken, own_endpoint())), kOk);
    ASSERT_TRUE(until([](const Value& s) { return phase_of(s) == "online"; }));
    // The test's own reference keeps the transport alive past the session. The port can therefore
    // come free only because the endpoint is shut down, not because the last owner went away.
    const auto transport = session_transport(handle_);
    ASSERT_TRUE(transport);
    EXPECT_EQ(lib::endpoint_id_text(transport->endpoint->id()), own_endpoint());
    const std::uint16_t port = transport->endpoint->local_address().port();
    EXPECT_FALSE(port_free(port));
    if (by_close) {
      quadrel_transport_close(handle_);
    } else {
      ASSERT_EQ(command(handle_, R"({"action":"logout"})"), kOk);
    }
    // The closed flag and the port are awaited one after the other, so the test does not assume
    // that the socket is gone the moment the endpoint reports itself closed.
    ASSERT_TRUE(until([&](const Value&) { return transport->endpoint->is_closed(); }));
    ASSERT_TRUE(until([&](const Value&) { return port_free(port); }));
  }
}

// The inodes of the UDP sockets this process holds.
std::set<std::string> udp_sockets() {
  // The kernel's tables list the UDP sockets of the whole network namespace, other processes'
  // included. Their inodes are collected first and then matched against the sockets among this
  // process's own descriptors, which leaves the ones held here.
  std::set<std::string> udp;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string field;
      // The inode is the tenth field of a row, so the empty loop reads ten times and leaves the
      // last one in `field`. A row that is too short puts the stream into a failed state and is
      // passed over by the check below.
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      if (fields) udp.insert(field);
    }
  }
  std::set<std::string> ours;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Other threads may close a descriptor between the listing and this read; the error code form
    // turns that into a skipped entry instead of an exception.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || target.rfind("socket:[", 0) != 0) continue;
    // A socket's link reads like "socket:[12345]": 8 characters before the number and one bracket
    // after it. Of the 14 characters here, 14 - 9 = 5 are taken from position 8, which gives
    // "12345".
    const std::string inode = target.substr(8, target.size() - 9);
    if (udp.count(inode) != 0) ours.insert(inode);
  }
  return ours;
}

// A logout that lands once the session's endpoint is bound but before the
// session goes online: nothing is installed and the endpoint is let go.
TEST_F(SignIn, ALogoutBetweenTheBindAndGoingOnlineLetsTheEndpointGo) {
  // Signed out, the transport's runtime running.
  ASSERT_EQ(command(handle_, R"({"action":"logout"})"), kOk);
  const auto client = ffi::find_transport(handle_);
  ASSERT_TRUE(client);
  const auto executor = client::runtime_executor();
  ASSERT_TRUE(executor);
  // start_signed_in_session does no login of its own, so the test builds the account client and
  // fills in the token and the ids that a login would have left in it.
  auto account = account::build_client(service_.url(), service_.ca_pem(), own_endpoint(), *executor);
  ASSERT_TRUE(account);
  account->token = kToken;
  account->account_id = kAccountId;
  account->device_id = device_uuid(1);
  // The process may hold other UDP sockets already, so the bind is recognised by one more than
  // before, and its release by the same set of inodes as before.
  const std::set<std::string> before = udp_sockets();
  // The lock is taken before the task is spawned; otherwise the session could be installed before
  // the test moves the generation on.
  std::unique_lock held(client->main);
  std::future<Outcome> started =
      asio::co_spawn(asio::make_strand(*executor),
                     client::start_signed_in_session(client, client->generation.load(), *account, std::nullopt),
                     asio::use_future);
  // The bind takes no lock of the client; going online waits for the one
  // held here, under which the logout's reset moves the generation on.
  ASSERT_TRUE(wait_until([&] { return udp_sockets().size() > before.size(); }));
  // Raised by hand, because this thread holds the very lock under which a logout's reset would
  // run.
  client->generation += 1;
  held.unlock();
  // Waiting with a limit before get makes a stuck task fail the test after 10 seconds instead of
  // hanging it.
  ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Outcome outcome = started.get();
  ASSERT_FALSE(outcome);
  // Closed is what start_session returns when mark_session_online turns the session down, after it
  // has awaited the shutdown of the endpoint.
  EXPECT_EQ(outcome.error(), FailureKind::Closed);
  EXPECT_EQ(session_transport(handle_), nullptr);
  EXPECT_EQ(phase_of(snapshot()), "signed_out");
  EXPECT_TRUE(wait_until([&] { return udp_sockets() == before; }));
}

// No random bytes can be drawn while it lives, so no peer endpoint can be
// bound (the endpoint draws its reset secret).
bool no_random_bytes(std::span<std::uint8_t>) { return false; }

// The login binds the peer endpoint before it signs in: when the bind
// fails, the login ends signed out and the service has heard nothing.
TEST_F(SignIn, ALoginWhoseEndpointCannotBeBoundSendsNothing) {
  {
    // The replaced source has to live until the login has ended, not just until the command
    // returns, since the bind runs in a task. The wait for the signed-out status therefore stands
    // inside this block.
    const core::platform::testing::ScopedRandomSource no_random(no_random_bytes);
    ASSERT_EQ(command(handle_, login_command()), kOk);
    EXPECT_TRUE(signed_out_with("connection_unavailable"));
  }
  // That nothing is sent cannot be waited for, so a request sent by mistake gets 200 ms to arrive
  // before the list is looked at.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(snapshot().find("session")->is_null());
  EXPECT_EQ(session_transport(handle_), nullptr);
}

// A resume whose endpoint cannot be bound after the session check waits
// and tries again, signing nobody out, and comes online once it can.
TEST_F(SignIn, AResumeWhoseEndpointCannotBeBoundWaitsAndTriesAgain) {
  // Held in an optional so that the normal source can be restored in the middle of the test,
  // between the first attempt and the second.
  std::optional<core::platform::testing::ScopedRandomSource> no_random;
  no_random.emplace(no_random_bytes);
  ASSERT_EQ(command(handle_, resume_command(kToken, own_endpoint())), kOk);
  // run_resume calls set_waiting both for a service that does not answer and for an endpoint that
  // cannot be bound. The status therefore names the service here, although its check went through.
  ASSERT_TRUE(until([](const Value& s) { return phase_of(s) == "waiting" && error_of(s) == "service_unavailable"; }));
  EXPECT_EQ(service_.requests_to("/v1/session").size(), 1u);
  EXPECT_EQ(session_transport(handle_), nullptr);
  no_random.reset();
  // The next attempt comes 4 seconds after the failed one, so the wait gets 8 instead of the usual
  // limit.
  ASSERT_TRUE(until([](const Value& s) { return phase_of(s) == "online"; }, std::chrono::seconds(8)));
  // The retry runs the whole loop again, session check included, and not just the bind: one check
  // for the failed attempt and one for the successful attempt.
  EXPECT_EQ(service_.requests_to("/v1/session").size(), 2u);
  EXPECT_TRUE(service_.requests_to("/v1/logout").empty());
  EXPECT_NE(session_transport(handle_), nullptr);
}

TEST_F(SignIn, ALoginOvertakenByALogoutLeavesNoTrace) {
  // The enrollment answer is held for 500 ms, which leaves room for the logout after the login has
  // its token and before the session is installed. The login then goes on to start_session, finds
  // the generation changed and gets Closed, upon which run_login signs the new token out.
  service_.queue("POST", "/v1/devices",
                 ServiceReply(200, R"({"device_id":")" + device_uuid(1) + R"(","endpoint_id":")" + own_endpoint() + "\"}")
                     .delayed(std::chrono::milliseconds(500)));
  ASSERT_EQ(command(handle_, login_command()), kOk);
  ASSERT_TRUE(until([&](const Value&) { return !service_.requests_to("/v1/devices").empty(); }));
  ASSERT_EQ(command(handle_, R"({"action":"logout"})"), kOk);
  // The logout command found no installed session, so this request comes from the overtaken login
  // and carries the token that login was given.
  ASSERT_TRUE(until([&](const Value&) { return !service_.requests_to("/v1/logout").empty(); }));
  EXPECT_EQ(service_.requests_to("/v1/logout").at(0).headers.at("authorization"), "Bearer " + kToken);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Value after = snapshot();
  EXPECT_EQ(text_of(*after.find("status")->find("phase")), "\"signed_out\"");
  // run_login sets no status when start_session refuses, so the signed-out state left by the
  // logout stays without an error.
  EXPECT_EQ(after.find("status")->find("error"), nullptr);
  EXPECT_TRUE(after.find("session")->is_null());
  EXPECT_TRUE(after.find("trust")->is_null());
  // No account request means that the session loop was not started for the dropped session.
  EXPECT_TRUE(service_.requests_to("/v1/account").empty());
}

// A logout while a resume waits for its session check: the resume starts
// nothing once the check answers, binds no endpoint and signs nobody out
// (the record it resumed is not its own to end).
TEST_F(SignIn, AResumeOvertakenByALogoutSendsNoLogout) {
  // The delay keeps the check unanswered while the logout moves the generation on. After the
  // answer run_resume looks at the generation again before it binds, and returns without touching
  // the status.
  service_.queue("GET", "/v1/session",
                 ServiceReply(200, R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" +
                                       device_uuid(1) + R"(","endpoint_id":")" + own_endpoint() + "\"}")
                     .delayed(std::chrono::milliseconds(500)));
  ASSERT_EQ(command(handle_, resume_command(kToken, own_endpoint())), kOk);
  ASSERT_TRUE(until([&](const Value&) { return !service_.requests_to("/v1/session").empty(); }));
  ASSERT_EQ(command(handle_, R"({"action":"logout"})"), kOk);
  // Nothing visible marks the end of an overtaken resume, so the test sleeps well past the 500 ms
  // of the delayed answer, with 700 ms to spare.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const Value after = snapshot();
  EXPECT_EQ(text_of(*after.find("status")->find("phase")), "\"signed_out\"");
  EXPECT_TRUE(after.find("session")->is_null());
  EXPECT_EQ(session_transport(handle_), nullptr);
  EXPECT_TRUE(service_.requests_to("/v1/logout").empty());
  EXPECT_TRUE(service_.requests_to("/v1/devices").empty());
}

// Runs failing logins one by one, each with its own address, certificate or scripted answer, and
// checks the error code the status ends with. The codes fall into groups: settings that cannot be
// used, a service that cannot be reached, a refusal by the service, and an answer that is
// malformed or does not match what was asked.
TEST_F(SignIn, AFailedLoginEndsSignedOutOfferingNothing) {
  // Opens a login answer up to the quote before the token. A case appends the token and its own
  // ending, so it departs from a good answer only in the part it is about.
  const std::string login_answer_head = R"({"account_id":")" + std::string(kAccountId) + R"(","token":")";
  const struct {
    std::string label;
    std::string url;  // empty: the service's
    std::string certificate;  // "ca": the service's authority
    std::function<void(AccountService&)> script;
    std::string code;
  } cases[] = {
      {"http", "http://127.0.0.1:1/", "", nullptr, "invalid_config"},
      {"no PEM", "", "not a certificate", nullptr, "invalid_config"},
      {"503", "", "ca", [](AccountService& s) { s.queue("POST", "/v1/login", ServiceReply(503, "")); },
       "service_unavailable"},
      {"untrusted", "", "", nullptr, "service_unavailable"},
      {"401", "", "ca", [](AccountService& s) { s.queue("POST", "/v1/login", ServiceReply(401, "")); }, "not_authorized"},
      {"302", "", "ca",
       [](AccountService& s) {
         // The redirect leads back to the login path itself. The expected code shows that the 302
         // is taken as the final answer and not followed.
         s.queue("POST", "/v1/login", ServiceReply(302, "").with_header("Location", s.url() + "v1/login"));
       },
       "not_authorized"},
      {"capitals", "", "ca", [](AccountService& s) { s.queue("POST", "/v1/login", ServiceReply(403, "ACCOUNT_INACTIVE")); },
       "not_authorized"},
      {"600 bytes", "", "ca",
       [](AccountService& s) { s.queue("POST", "/v1/login", ServiceReply(403, "account_inactive" + std::string(584, ' '))); },
       "not_authorized"},
      {"inactive", "", "ca", [](AccountService& s) { s.queue("POST", "/v1/login", ServiceReply(403, "account_inactive")); },
       "account_inactive"},
      {"inactive detail", "", "ca",
       [](AccountService& s) { s.queue("POST", "/v1/login", ServiceReply(403, R"({"detail":"account_inactive"})")); },
       "account_inactive"},
      {"identity taken", "", "ca",
       [](AccountService& s) { s.queue("POST", "/v1/devices", ServiceReply(409, "identity_unavailable")); },
       "device_identity_unavailable"},
      {"enrollment device id twice", "", "ca",
       [](AccountService& s) {
         // Both members hold the same correct id, so the refusal can come only from the
         // repetition, not from a conflict between values.
         s.queue("POST", "/v1/devices",
                 ServiceReply(200, R"({"device_id":")" + device_uuid(1) + R"(","device_id":")" + device_uuid(1) +
                                       R"(","endpoint_id":")" + own_endpoint() + "\"}"));
       },
       "connection_unavailable"},
      {"enrollment trailing text", "", "ca",
       [](AccountService& s) {
         // The first object is complete and correct; the second one after it is what makes the
         // answer unusable.
         s.queue("POST", "/v1/devices",
                 ServiceReply(200, R"({"device_id":")" + device_uuid(1) + R"(","endpoint_id":")" + own_endpoint() +
                                       "\"} {}"));
       },
       "connection_unavailable"},
      {"misplaced hyphen", "", "ca",
       [](AccountService& s) {
         // The id has the usual 36 characters and four hyphens, with groups of 7, 5, 4, 4 and 12
         // digits instead of 8, 4, 4, 4 and 12. Counting length or hyphens would let it pass; only
         // the positions tell.
         s.queue("POST", "/v1/login",
                 ServiceReply(200, R"({"account_id":"7d44484-09dc0-11d1-b245-5ffdce74fad2","token":")" + kToken + "\"}"));
       },
       "connection_unavailable"},
      {"token with a line break", "", "ca",
       [&](AccountService& s) {
         // In the raw string \r\n stays as JSON escapes, so the parsed token contains a real line
         // break. take_login refuses it because the token is put as it is into a header of every
         // later request, where a line break would start another header.
         s.queue("POST", "/v1/login", ServiceReply(200, login_answer_head + kToken + R"(\r\nx-injected: 1"})"));
       },
       "connection_unavailable"},
      {"short token", "", "ca",
       [&](AccountService& s) { s.queue("POST", "/v1/login", ServiceReply(200, login_answer_head + "abc\"}")); },
       "connection_unavailable"},
      {"endpoint case", "", "ca",
       [](AccountService& s) {
         // The same endpoint id in capitals. It is the same number, but ids are compared as text,
         // so the enrollment does not count as this device's.
         std::string upper = own_endpoint();
         // The cast to unsigned char is needed since toupper is undefined for negative values,
         // which a plain char can hold.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         s.queue("POST", "/v1/devices",
                 ServiceReply(200, R"({"device_id":")" + device_uuid(1) + R"(","endpoint_id":")" + upper + "\"}"));
       },
       "connection_unavailable"},
      {"65537 bytes", "", "ca",
       [&](AccountService& s) {
         const std::string answer = login_answer_head + kToken + "\"}";
         // Trailing spaces keep the answer valid JSON, so only its length, 65,536 bytes and one
         // more, is left as a reason to refuse it.
         s.queue("POST", "/v1/login", ServiceReply(200, answer + std::string(65537 - answer.size(), ' ')));
       },
       "connection_unavailable"},
      {"trailing text", "", "ca",
       [&](AccountService& s) { s.queue("POST", "/v1/login", ServiceReply(200, login_answer_head + kToken + "\"} x")); },
       "connection_unavailable"},
      {"repeated member", "", "ca",
       [&](AccountService& s) {
         // The token is repeated with an equal value: as with the device id above, the repetition
         // alone is enough.
         s.queue("POST", "/v1/login",
                 ServiceReply(200, login_answer_head + kToken + R"(","token":")" + kToken + "\"}"));
       },
       "connection_unavailable"},
  };
  for (const auto& c : cases) {
    service_.clear_requests();
    if (c.script) c.script(service_);
    // Each case gets a transport of its own, so no phase or error of the case before can be taken
    // for its result. The requests are cleared for the same reason, as two cases count them.
    const std::uint64_t handle = create();
    const std::string url = c.url.empty() ? service_.url() : c.url;
    const std::string certificate = c.certificate == "ca" ? service_.ca_pem() : c.certificate;
    ASSERT_EQ(command(handle, login_command(url, certificate)), kOk) << c.label;
    // The snapshot that ended the wait is kept, and the checks below read it, so they speak of the
    // same moment in which signed_out was seen.
    Value last;
    const bool ended = wait_until_snapshot([&] {
      last = parsed(poll(handle));
      return phase_of(last) == "signed_out";
    });
    EXPECT_TRUE(ended) << c.label;
    EXPECT_EQ(error_of(last), c.code) << c.label;
    EXPECT_TRUE(last.find("session")->is_null()) << c.label;
    EXPECT_TRUE(last.find("trust")->is_null()) << c.label;
    // Unlike a resume, a login is not tried again when the service is unavailable: one request,
    // then signed out.
    if (c.label == "503") {
      EXPECT_EQ(service_.requests_to("/v1/login").size(), 1u);
    }
    // Here the enrollment fails after the login has given a token, and login_exchanges signs that
    // token out before it returns. That makes three requests: login, enrollment and logout.
    if (c.label == "identity taken") {
      // The login's token goes at once.
      EXPECT_TRUE(service_.wait_for_requests(3));
      EXPECT_EQ(service_.requests_to("/v1/logout").size(), 1u);
    }
    quadrel_transport_close(handle);
  }
}

TEST_F(SignIn, AResumeChecksTheSessionAndOffersNothing) {
  ASSERT_EQ(command(handle_, resume_command(kToken, own_endpoint())), kOk);
  ASSERT_TRUE(until([](const Value& s) { return phase_of(s) == "online"; }));
  const auto check = service_.requests_to("/v1/session");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0].method, "GET");
  EXPECT_EQ(check[0].headers.at("authorization"), "Bearer " + kToken);
  // The host already has the record it resumed from, and run_resume passes no offer to
  // start_session.
  EXPECT_TRUE(snapshot().find("session")->is_null());

  std::string upper = own_endpoint();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Three records that must fail before the service is asked: one of another endpoint, one whose
  // endpoint is this device's in capitals, and one with a token of 39 characters.
  for (const auto& [token, endpoint] : {std::pair{kToken, endpoint_of(9)}, std::pair{kToken, upper},
                                        std::pair{std::string(39, 'T'), own_endpoint()}}) {
    service_.clear_requests();
    ASSERT_EQ(command(handle_, resume_command(token, endpoint)), kOk);
    EXPECT_TRUE(signed_out_with("not_authorized")) << endpoint << " " << token.size();
    // The refused resume sends nothing: only the ended session's requests
    // reach the service, its logout and the round it may have had in flight.
    EXPECT_TRUE(service_.requests_to("/v1/session").empty()) << endpoint;
    for (const auto& request : service_.requests()) {
      EXPECT_TRUE(request.target == "/v1/logout" || request.target == "/v1/devices" || request.target == "/v1/account")
          << request.target;
    }
  }

  // Another device's session is not this one.
  service_.queue("GET", "/v1/session",
                 ServiceReply(200, R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" +
                                       device_uuid(4) + R"(","endpoint_id":")" + own_endpoint() + "\"}"));
  // Account and endpoint match and only the device id differs, which check_identity reports as
  // Identity. run_resume tries again only after AccountUnavailable, so this ends the session at
  // once.
  ASSERT_EQ(command(handle_, resume_command(kToken, own_endpoint())), kOk);
  EXPECT_TRUE(signed_out_with("not_authorized"));
}

// A record with a refresh grant is checked as it is only while its access
// token has more than a minute left, and renewed after that; a spent grant
// is never used.
TEST_F(SignIn, TheResumePathFollowsTheAccessTokensExpiry) {
  const std::int64_t now = 1800000000000;
  const core::platform::testing::ScopedClock wall([=] { return now; });
  // resume_path compares now + 60,000 with the expiry and wants it to be less. With 60,001 ms left
  // that holds and the token is checked as it is; with exactly 60,000 it does not and the renewal
  // starts. The spent grant takes the renewal path even with an hour left, and is refused there by
  // `renewable` before a request is sent.
  enum class Path { Checked, Renewed, Refused };
  const struct {
    std::int64_t access_left_ms;
    bool spent;
    Path path;
  } cases[] = {{60001, false, Path::Checked}, {60000, false, Path::Renewed}, {3600000, true, Path::Refused}};
  for (const auto& c : cases) {
    service_.clear_requests();
    std::string command_text = resume_command(kToken, own_endpoint());
    // The grant is written to fit its flag: a spent one has its token emptied, as in the record
    // that spent_copy makes, and an unspent one has 43 characters.
    const std::string refresh = R"(,"refresh":{"token":")" + (c.spent ? std::string() : std::string(43, 'R')) +
                                R"(","access_expires_at_ms":)" + std::to_string(now + c.access_left_ms) +
                                R"(,"refresh_expires_at_ms":)" + std::to_string(now + 86400000) +
                                R"(,"spent":)" + (c.spent ? "true" : "false") + "}";
    // The command ends with the closing braces of the record and of the command. Inserting before
    // the last two characters puts the grant inside the record as one more member.
    command_text.insert(command_text.size() - 2, refresh);
    ASSERT_EQ(command(handle_, command_text), kOk) << command_text;
    switch (c.path) {
      case Path::Checked:
        EXPECT_TRUE(until([](const Value& s) { return phase_of(s) == "online"; })) << c.access_left_ms;
        EXPECT_EQ(service_.requests_to("/v1/session").size(), 1u);
        break;
      case Path::Renewed:
        // The renewal's probe, then the spent copy for the host to store.
        EXPECT_TRUE(until([](const Value& s) {
          // While nothing is offered there is no value to look into, so the pointer is tested
          // before the refresh member is read.
          const Value* value = s.find("session")->find("value");
          return value != nullptr && value->find("refresh")->find("spent")->as_bool();
        })) << c.access_left_ms;
        // The renewal goes no further here: it awaits the host's answer to the spent copy, and the
        // test gives none. The single session request is thus the probe; the check of a renewed
        // token would be a second one.
        EXPECT_EQ(phase_of(snapshot()), "refreshing");
        EXPECT_EQ(service_.requests_to("/v1/session").size(), 1u);
        break;
      case Path::Refused:
        EXPECT_TRUE(signed_out_with("not_authorized")) << c.access_left_ms;
        EXPECT_TRUE(service_.requests_to("/v1/session").empty());
        break;
    }
  }
}

TEST_F(SignIn, AnUnavailableServiceKeepsTheResumeWaitingAndItTriesAgain) {
  service_.queue("GET", "/v1/session", ServiceReply(503, ""));
  ASSERT_EQ(command(handle_, resume_command(kToken, own_endpoint())), kOk);
  ASSERT_TRUE(until([](const Value& s) { return phase_of(s) == "waiting" && error_of(s) == "service_unavailable"; }));
  // Taken only after the waiting phase was seen, which is a little later than the start of the
  // 4-second pause. The lower limit is therefore 3,500 ms and not the full 4,000.
  const auto waited_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(until([](const Value& s) { return phase_of(s) == "online"; }, std::chrono::seconds(8)));
  EXPECT_GE(std::chrono::steady_clock::now() - waited_from, std::chrono::milliseconds(3500));
  // The refused check and the successful one; the resume does not ask in between while it waits.
  EXPECT_EQ(service_.requests_to("/v1/session").size(), 2u);
}

// What the session's device list check shows.
TEST_F(SignIn, TheDeviceListDecidesTheSessionsStanding) {
  // This device and 64 others make 65. The loop numbers them 2 to 65, so the endpoint numbers go
  // up to 85 and are not cut short by the cast to 8 bits.
  std::vector<RosterDevice> many{{device_uuid(1), own_endpoint()}};
  for (unsigned i = 2; many.size() < 65; ++i) many.push_back({device_uuid(i), endpoint_of(static_cast<std::uint8_t>(i + 20))});
  const std::string ok = R"("server_time_ms":1700000000000,"trust_version":1)";
  const std::string own = own_endpoint();
  // A device list the exchange refuses waits; a roster the trust step
  // cannot build leaves the session online but inactive, waiting only
  // while the service cannot give a trust roster.
  const struct {
    std::string label;
    std::string roster;
    std::string phase;
    std::string code;
  } cases[] = {
      {"65 devices", roster_text(many), "waiting", "connection_unavailable"},
      {"another account", roster_text({{device_uuid(1), own}}, device_uuid(8)), "waiting", "connection_unavailable"},
      {"a hyphenless id", roster_text({{device_uuid(1), own}, {"1b4e28ba2fa111d2883f000000000002", endpoint_of(2)}}),
       "waiting", "connection_unavailable"},
      {"trust version 256", roster_text({{device_uuid(1), own}}, kAccountId, R"("trust_version":256)"), "waiting",
       "connection_unavailable"},
      {"this device revoked", roster_text({{device_uuid(1), own, true}}), "online", "connection_unavailable"},
      {"a shared endpoint", roster_text({{device_uuid(1), own}, {device_uuid(2), endpoint_of(2)}, {device_uuid(3), endpoint_of(2)}}),
       "online", "connection_unavailable"},
      {"generation 2^53", roster_text({{device_uuid(1), own, false, "9007199254740992"}}), "online",
       "connection_unavailable"},
      {"trust version 2", roster_text({{device_uuid(1), own}}, kAccountId, R"("trust_version":2)"), "waiting",
       "service_unavailable"},
      {"no trust version", roster_text({{device_uuid(1), own}}, kAccountId, R"("server_time_ms":5)"), "waiting",
       "service_unavailable"},
  };
  for (const auto& c : cases) {
    // The roster is queued before the login, so that the round of the new session receives it as
    // its first device list.
    service_.queue("GET", "/v1/devices", ServiceReply(200, c.roster));
    ASSERT_EQ(command(handle_, login_command()), kOk);
    // Phase and code are awaited in the same snapshot. A session passes through online without an
    // error before its roster is judged, so the phase alone could be met too early.
    EXPECT_TRUE(until([&](const Value& s) { return phase_of(s) == c.phase && error_of(s) == c.code; })) << c.label;
    // Whichever way a roster fails, it must have no effect: the session is not active, the host is
    // asked to trust nothing, and the time in the answer is not used, even where it was usable.
    EXPECT_FALSE(status().find("active")->as_bool()) << c.label;
    EXPECT_TRUE(snapshot().find("trust")->is_null()) << c.label;
    EXPECT_TRUE(status().find("account_clock")->is_null()) << c.label;
  }

  // An approved roster without a usable server time shows no clock.
  for (const std::string& extra : {std::string(R"("server_time_ms":0,"trust_version":1)"), std::string(R"("trust_version":1)")}) {
    service_.queue("GET", "/v1/devices", ServiceReply(200, roster_text({{device_uuid(1), own}}, kAccountId, extra)));
    sign_in();
    // The account is waited for first, to be sure that the round after the approval has got that
    // far; a missing clock before then would prove nothing.
    ASSERT_TRUE(until([](const Value& s) { return s.find("status")->find("account") != nullptr; }));
    EXPECT_TRUE(status().find("account_clock")->is_null()) << extra;
  }
}

// A device of the roster the desktop tests list.
struct ListedDevice {
  unsigned n;
  std::string platform;
  bool online = true;
  bool desktop_ai = true;
  bool revoked = false;
  // Kept as text because listed_roster writes it into the JSON as it stands, without quotes, as a
  // number.
  std::string generation = "0";
};

// Device n's endpoint id (device 1 is this one).
std::string key_of(unsigned n) { return n == 1 ? own_endpoint() : endpoint_of(static_cast<std::uint8_t>(n + 20)); }

// Writes the roster by hand in the order given, with the present time as server time so that it
// can serve as a clock sample. Names and ids follow from the device number, which lets a test work
// out the expected values from the same number.
std::string listed_roster(const std::vector<ListedDevice>& devices) {
  std::string out = R"({"account_id":")" + std::string(kAccountId) + R"(","active":true,"server_time_ms":)" +
                    std::to_string(core::platform::now_unix_ms()) + R"(,"trust_version":1,"devices":[)";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const ListedDevice& d = devices[i];
    if (i > 0) out += ",";
    out += R"({"id":")" + device_uuid(d.n) + R"(","endpoint_id":")" + key_of(d.n) + R"(","name":"Device )" +
           std::to_string(d.n) + R"(","platform":")" + d.platform + R"(","revoked":)" + (d.revoked ? "true" : "false");
    // Only device 2 gets a sync token; for the others the member is left out and not set to null,
    // which the test tells by the number of members.
    out += R"(,"revocation_generation":)" + d.generation + R"(,"online":)" + std::string(d.online ? "true" : "false") + R"(,"sync_enabled":true,"desktop_ai":)" +
           (d.desktop_ai ? "true" : "false") + (d.n == 2 ? R"(,"sync_token":"0123456789abcdef0123456789abcdef")" : "") + "}";
  }
  return out + "]}";
}

// Builds the peer as approvals and processing targets name it. The account can be replaced to get
// a peer that matches a listed device in everything but its account.
std::string peer_of(unsigned n, const std::string& account = kAccountId) {
  return R"({"account_id":")" + account + R"(","device_id":")" + device_uuid(n) + R"(","endpoint_id":")" +
         key_of(n) + "\"}";
}

TEST_F(SignIn, TheDesktopsAndTheirAvailabilityFollowTheRosterAndTheApprovals) {
  // 1 this device, 2 a ready desktop, 3 a phone, 4 a platform in capitals,
  // 5 offline, 6 revoked, 7 unapproved, 8 not sharing.
  const std::vector<ListedDevice> roster = {
      {1, "linux"},         {2, "macos"}, {3, "ios"}, {4, "Linux"}, {5, "windows", false, false, false, "3"},
      {6, "linux", true, true, true}, {7, "windows"}, {8, "linux", true, false}};
  // Set as a standing answer and not queued for one request, since the same roster has to hold for
  // every round the session makes during the test.
  service_.on("GET", "/v1/devices", ServiceReply(200, listed_roster(roster)));
  const auto target = [](const std::string& peer) { return R"({"kind":"desktop","peer":)" + peer + "}"; };
  // The flags start with a comma because they follow the target inside the object. Each command
  // states the preferences in full: a flag left out is off again, so the cases below do not affect
  // each other.
  const auto choose = [&](const std::string& chosen, const std::string& flags = "") {
    return command(handle_, R"({"action":"preferences","preferences":{"processing_target":)" + chosen + flags + "}}");
  };

  // While the host has not yet trusted the roster the session is not active.
  ASSERT_EQ(command(handle_, login_command()), kOk);
  ASSERT_TRUE(until([](const Value& s) { return !s.find("trust")->is_null(); }));
  ASSERT_EQ(choose(target(peer_of(2))), kOk);
  // Device 2 is ready in every other respect, so this shows that an account not yet active is
  // reported ahead of the state of the desktop itself.
  EXPECT_EQ(status().find("processing")->find("availability")->as_string(), "account_inactive");
  // The revoked device cannot be approved.
  approve_trust("[" + peer_of(2) + "," + peer_of(3) + "," + peer_of(4) + "," + peer_of(5) + "," + peer_of(8) + "]");
  ASSERT_TRUE(until([](const Value& s) { return s.find("status")->find("account") != nullptr; }));

  // The device list is the roster in its order; a device without a sync
  // token has no such member.
  const Value devices = *status().find("devices");
  // The device list shows the entire roster, this device, phone and revoked device included; the
  // narrowing to desktops happens only in the processing part.
  ASSERT_EQ(devices.as_array().size(), roster.size());
  for (std::size_t i = 0; i < roster.size(); ++i) {
    const Value& d = devices.as_array()[i];
    EXPECT_EQ(d.find("id")->as_string(), device_uuid(roster[i].n));
    EXPECT_EQ(d.find("revocation_generation")->to_u64(), std::stoull(roster[i].generation)) << i;
    EXPECT_EQ(d.find("sync_token") != nullptr, roster[i].n == 2) << i;
    EXPECT_EQ(d.as_object().size(), roster[i].n == 2 ? 10u : 9u) << i;
  }

  // Desktops leave out this device, the phone and the capitalised platform.
  const auto desktops = [&] {
    // Turns each desktop into one line of device id, availability and, if it applies,
    // "selectable", so that order, states and flags can be compared in a single check.
    std::vector<std::string> out;
    const Value now = status();
    for (const Value& d : now.find("processing")->find("desktops")->as_array()) {
      out.push_back(d.find("target")->find("peer")->find("device_id")->as_string() + " " +
                    d.find("availability")->as_string() + (d.find("selectable")->as_bool() ? " selectable" : ""));
    }
    return out;
  };
  // Being selectable follows the approval and not whether the desktop can be used right now: the
  // offline one and the one not sharing may be chosen, the revoked and the unapproved ones may
  // not.
  EXPECT_EQ(desktops(), (std::vector<std::string>{device_uuid(2) + " needs_connection selectable",
                                                  device_uuid(5) + " offline selectable", device_uuid(6) + " revoked",
                                                  device_uuid(7) + " unpaired",
                                                  device_uuid(8) + " not_sharing selectable"}));

  // Device 2's id paired with the endpoint of a device that is not listed. The id is found but the
  // endpoint differs, which is reported as identity_changed and not as not_listed.
  std::string changed = peer_of(2);
  changed.replace(changed.find(key_of(2)), key_of(2).size(), key_of(9));
  // The id of device 2 in capitals. Ids are matched as text, so no listed device is found for it.
  std::string upper_id = peer_of(2);
  const std::string id2 = device_uuid(2);
  std::string id2_upper = id2;
  for (char& c : id2_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper_id.replace(upper_id.find(id2), id2.size(), id2_upper);

  // Several rows have two reasons at once, to fix which one is reported: a local target is
  // on_device even with keep_on_device set, keep_on_device comes before capturing, and capturing
  // before background. The rows without flags then go through what can be wrong with the peer
  // itself, down to a desktop that lacks nothing but a connection.
  const struct {
    std::string target;
    std::string flags;  // further preference members
    std::string availability;
  } preferences[] = {
      {R"({"kind":"local"})", R"(,"keep_on_device":true)", "on_device"},
      {target(peer_of(2)), R"(,"keep_on_device":true,"capturing":true)", "keep_on_device"},
      {target(peer_of(2, device_uuid(50))), "", "different_account"},
      {target(peer_of(2)), R"(,"capturing":true,"foreground":false)", "capturing"},
      {target(peer_of(2)), R"(,"foreground":false)", "background"},
      {target(peer_of(9)), "", "not_listed"},
      {target(changed), "", "identity_changed"},
      {target(upper_id), "", "not_listed"},
      {target(peer_of(1)), "", "not_desktop"},
      {target(peer_of(3)), "", "not_desktop"},
      {target(peer_of(4)), "", "not_desktop"},
      {target(peer_of(6)), "", "revoked"},
      {target(peer_of(7)), "", "unpaired"},
      {target(peer_of(5)), "", "offline"},
      {target(peer_of(8)), "", "not_sharing"},
      {target(peer_of(2)), "", "needs_connection"},
  };
  for (const auto& p : preferences) {
    ASSERT_EQ(choose(p.target, p.flags), kOk) << p.target;
    const Value processing = *status().find("processing");
    EXPECT_EQ(processing.find("availability")->as_string(), p.availability) << p.target << p.flags;
    // The chosen target is shown unchanged even when it cannot be used. The expected text is
    // parsed and written again, so that both sides have the same form.
    EXPECT_EQ(text_of(*processing.find("target")), text_of(parsed(p.target)));
  }

  // The accepted peers are exactly those marked selectable above, devices 2, 5 and 8. An offline
  // or non-sharing desktop is thus a valid choice, while a wrong account, a changed endpoint or an
  // id in capitals is refused.
  const struct {
    std::string peer;
    bool valid;
  } validations[] = {
      {peer_of(2), true},  {peer_of(5), true},      {peer_of(8), true},
      {peer_of(6), false}, {peer_of(7), false},     {peer_of(1), false},
      {peer_of(2, device_uuid(50)), false},         {upper_id, false},
      {peer_of(3), false}, {changed, false},
  };
  for (const auto& v : validations) {
    EXPECT_EQ(command(handle_, R"({"action":"validate_processing_target","target":)" + target(v.peer) + "}"),
              v.valid ? kOk : kRefused)
        << v.peer;
  }
}

TEST_F(SignIn, OnlyAMaskedAddressOfThisAccountIsShown) {
  // 130 characters of two bytes each make 260 bytes, so the text is within the limit whether bytes
  // or characters are counted.
  std::string two_byte;
  for (int i = 0; i < 130; ++i) two_byte += "\xC3\xA9";
  // The rows mark the borders of what is shown: 260 characters pass and 261 do not; a tab and
  // U+0085 are control characters and hide the address, while U+00A0, a no-break space, is let
  // through. The literals are split before the "b" because it is a hexadecimal digit and would
  // otherwise be read as part of the escape. Where a row gives the whole answer, its first field
  // serves just as a label.
  const struct {
    std::string email;
    std::string account;
    bool shown;
    std::string answer = "";  // the whole answer, when not built of the two above
  } cases[] = {
      {"extra member", kAccountId, true,
       R"({"account_id":")" + std::string(kAccountId) + R"(","email_masked":"a***@example.com","plan":{"x":1}})"},
      {"null address", kAccountId, false, R"({"account_id":")" + std::string(kAccountId) + R"(","email_masked":null})"},
      {std::string(260, 'a'), kAccountId, true},   {std::string(261, 'a'), kAccountId, false},
      {"a\\tb", kAccountId, false},                 {"a\xC2\x85" "b", kAccountId, false},
      {"a\xC2\xA0" "b", kAccountId, true},          {"a***@example.com", device_uuid(3), false},
      {two_byte, kAccountId, true},
  };
  for (const auto& c : cases) {
    service_.queue("GET", "/v1/account",
                   ServiceReply(200, !c.answer.empty() ? c.answer
                                                       : R"({"account_id":")" + c.account + R"(","email_masked":")" +
                                                             c.email + "\"}"));
    // Cleared before the sign-in, so that the wait below is met by this case's account request and
    // not by one left from the case before.
    service_.clear_requests();
    sign_in();
    ASSERT_TRUE(until([&](const Value&) { return !service_.requests_to("/v1/account").empty(); }));
    if (c.shown) {
      EXPECT_TRUE(until([](const Value& s) { return s.find("status")->find("account") != nullptr; })) << c.email;
    } else {
      // An address that stays hidden gives no event to wait for. The request has been seen by now,
      // so 200 ms are left for its answer to be taken in before the status is read.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(status().find("account"), nullptr) << c.email;
    }
  }
}

}  // namespace
}  // namespace quadrel
