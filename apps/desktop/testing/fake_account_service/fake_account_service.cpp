// The account service of the desktop's end-to-end sign-in, on 127.0.0.1
// under a certificate authority made at start: it exchanges the one code
// the run's browser returns with, enrolls the one device that asks, and answers the session
// and device list with that device. It writes the authority's certificate
// to the file named by its argument, prints its port on a line of its own,
// logs each request's method and path (never a body) and runs until its
// standard input ends.
//
//     fake_account_service CERTIFICATE_FILE
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "json/parse.h"
#include "testing/account_service.h"

namespace {

using quadrel::testing::ServiceReply;
using quadrel::testing::ServiceRequest;

constexpr const char* kFakeAccount = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
constexpr const char* kFakeDevice = "1b4e28ba-2fa1-11d2-883f-000000000001";
// What the end-to-end run's browser returns with: "e2e-code-" and forty
// times "c".
constexpr const char* kBrowserCode = "e2e-code-cccccccccccccccccccccccccccccccccccccccc";

struct Enrolled {
  std::mutex mutex;
  std::string endpoint;
};

std::string enrolledEndpoint(Enrolled& enrolled) {
  const std::lock_guard<std::mutex> hold(enrolled.mutex);
  return enrolled.endpoint;
}

// Tokens of the length the library accepts.
std::string tokensAnswer() {
  const std::string access = "e2e-access-" + std::string(40, 'a');
  const std::string refresh = "e2e-refresh-" + std::string(40, 'r');
  return R"({"token":")" + access + R"(","refresh_token":")" + refresh + R"(","expires_in_ms":3600000,)" +
         R"("refresh_expires_in_ms":86400000,"account_id":")" + kFakeAccount +
         R"(","active":true,"email_verified":true})";
}

// The account's devices: none before the enrollment.
std::string rosterAnswer(const std::string& endpoint) {
  std::string devices;
  if (!endpoint.empty()) {
    devices = std::string(R"({"id":")") + kFakeDevice + R"(","endpoint_id":")" + endpoint +
              R"(","name":"This computer","platform":"linux","revoked":false,"revocation_generation":0,)"
              R"("online":true,"sync_enabled":true,"desktop_ai":false})";
  }
  return std::string(R"({"account_id":")") + kFakeAccount +
         R"(","active":true,"server_time_ms":1700000000000,"trust_version":1,"devices":[)" + devices + "]}";
}

std::string identityAnswer(const std::string& endpoint) {
  return std::string(R"({"account_id":")") + kFakeAccount + R"(","device_id":")" + kFakeDevice +
         R"(","endpoint_id":")" + endpoint + R"("})";
}

void logRequest(const ServiceRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  std::fprintf(stderr, "fake account service: %s %s\n", request.method.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_account_service CERTIFICATE_FILE\n");
    return 2;
  }
  quadrel::testing::AccountService service;
  Enrolled enrolled;
  service.on("POST", "/v1/auth/token", [](const ServiceRequest& request) {
    logRequest(request);
    // Only the code that the browser was sent back with is exchanged.
    if (request.body.find(kBrowserCode) == std::string::npos) return ServiceReply(400, "{}");
    return ServiceReply(200, tokensAnswer());
  });
  service.on("POST", "/v1/devices", [&enrolled](const ServiceRequest& request) {
    logRequest(request);
    auto body = core::json::parse(request.body);
    const core::json::Value* endpoint = body ? body->find("endpoint_id") : nullptr;
    if (endpoint == nullptr || !endpoint->is_string()) return ServiceReply(400, "{}");
    {
      const std::lock_guard<std::mutex> hold(enrolled.mutex);
      enrolled.endpoint = endpoint->as_string();
    }
    return ServiceReply(200, std::string(R"({"device_id":")") + kFakeDevice + R"(","endpoint_id":")" +
                                 endpoint->as_string() + R"("})");
  });
  service.on("GET", "/v1/devices", [&enrolled](const ServiceRequest& request) {
    logRequest(request);
    return ServiceReply(200, rosterAnswer(enrolledEndpoint(enrolled)));
  });
  service.on("GET", "/v1/session", [&enrolled](const ServiceRequest& request) {
    logRequest(request);
    return ServiceReply(200, identityAnswer(enrolledEndpoint(enrolled)));
  });
  service.on("POST", "/v1/logout", [](const ServiceRequest& request) {
    logRequest(request);
    return ServiceReply(200, "{}");
  });
  {
    std::ofstream certificate(argv[1], std::ios::binary | std::ios::trunc);
    certificate << service.ca_pem();
    if (!certificate) return 1;
  }
  std::cout << service.port() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
