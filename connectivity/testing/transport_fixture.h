// What the tests that drive a transport through the exports against the
// scripted account service share: the handle, the service, the poll read
// back as JSON and a bounded wait on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "ffi/testing_exports.h"
#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"
#include "testing/account_fixture.h"
#include "testing/wait.h"

namespace quadrel::testing {

inline core::json::Value parsed(const std::string& text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : core::json::Value();
}

inline std::string text_of(const core::json::Value& value) { return core::json::write(value).value_or(""); }

// The endpoint id of the transports `create()` makes.
inline const std::string& own_endpoint() {
  static const std::string endpoint = endpoint_of(7);
  return endpoint;
}

class TransportFixture : public ::testing::Test {
 protected:
  TransportFixture() : handle_(create()) {}
  ~TransportFixture() override { close_transport(); }
  // The transport and then the service stop while the test's own fixture,
  // whose members the service's handlers may use, is still whole.
  void TearDown() override {
    close_transport();
    service_.stop();
  }
  void close_transport() {
    if (handle_ != 0) quadrel_transport_close(std::exchange(handle_, 0));
  }

  core::json::Value snapshot() const { return parsed(poll(handle_)); }
  core::json::Value status() const { return *snapshot().find("status"); }

  // Polls until `done` holds, at most `limit`.
  bool until(const std::function<bool(const core::json::Value&)>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_until_snapshot([&] { return done(snapshot()); }, limit);
  }
  static std::string phase_of(const core::json::Value& snap) {
    return snap.find("status")->find("phase")->as_string();
  }
  static std::string error_of(const core::json::Value& snap) {
    const core::json::Value* error = snap.find("status")->find("error");
    return error != nullptr && error->is_string() ? error->as_string() : "";
  }
  bool signed_out_with(const std::string& code) const {
    return until([&](const core::json::Value& s) { return phase_of(s) == "signed_out" && error_of(s) == code; });
  }

  AccountService service_;
  std::uint64_t handle_;
};

}  // namespace quadrel::testing
