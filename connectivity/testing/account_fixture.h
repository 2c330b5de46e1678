// What the account tests share: a runtime of one worker, the scripted
// account service, endpoint keys and the texts of its answers.
#pragma once

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cctype>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/account_service.h"
#include "text/digest.h"

namespace quadrel::testing {

// The endpoint id of the identity secret made of `seed`.
inline std::string endpoint_of(std::uint8_t seed) {
  std::uint8_t secret_seed[crypto_sign_SEEDBYTES] = {seed, 1, 2, 3};
  std::uint8_t public_key[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t secret[crypto_sign_SECRETKEYBYTES];
  if (sodium_init() < 0 || crypto_sign_seed_keypair(public_key, secret, secret_seed) != 0) return {};
  return core::text::to_hex(public_key);
}

// The unpadded base32 of a 32-byte key, in lower case.
inline std::string base32_of(const std::uint8_t (&bytes)[32]) {
  constexpr const char* kDigits = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    for (bits += 8; bits >= 5; bits -= 5) out += kDigits[(buffer >> (bits - 5)) & 31];
  }
  out += kDigits[(buffer << (5 - bits)) & 31];
  return out;
}

inline std::string upper_case(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// The texts that name the key of an endpoint id given in lower-case hex:
// itself, its upper-case hex and its unpadded base32 in either case.
struct EndpointText {
  const char* label;
  std::string text;
};
inline std::vector<EndpointText> endpoint_texts(const std::string& hex) {
  std::uint8_t bytes[32] = {};
  if (!core::text::from_hex(hex, bytes)) return {};
  return {{"lower-case hex", hex},
          {"upper-case hex", upper_case(hex)},
          {"lower-case base32", base32_of(bytes)},
          {"upper-case base32", upper_case(base32_of(bytes))}};
}

// A UUID text whose last group is `n`.
inline std::string device_uuid(unsigned n) {
  std::string tail = std::to_string(n);
  return "1b4e28ba-2fa1-11d2-883f-" + std::string(12 - tail.size(), '0') + tail;
}

inline constexpr const char* kAccountId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

struct RosterDevice {
  std::string id;
  std::string endpoint_id;
  bool revoked = false;
  std::string generation = "0";  // the JSON text, "" to leave it out
};

// A "v1/devices" answer; `extra` is added inside the object as written.
inline std::string roster_text(const std::vector<RosterDevice>& devices, const std::string& account = kAccountId,
                               const std::string& extra = R"("server_time_ms":1700000000000,"trust_version":1)",
                               bool active = true) {
  std::string out = "{\"account_id\":\"" + account + "\",\"active\":" + (active ? "true" : "false");
  if (!extra.empty()) out += "," + extra;
  out += ",\"devices\":[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const RosterDevice& d = devices[i];
    if (i > 0) out += ",";
    out += "{\"id\":\"" + d.id + "\",\"endpoint_id\":\"" + d.endpoint_id + "\",\"name\":\"Device " +
           std::to_string(i) + "\",\"platform\":\"linux\",\"revoked\":" + (d.revoked ? "true" : "false");
    if (!d.generation.empty()) out += ",\"revocation_generation\":" + d.generation;
    out += ",\"online\":true,\"sync_enabled\":true,\"desktop_ai\":false}";
  }
  return out + "]}";
}

// A runtime of one worker; the work given to `run` completes on it.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)), worker_([this] { io_.run(); }) {}
  ~Runtime() {
    work_.reset();
    worker_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T run(asio::awaitable<T> work) {
    std::promise<T> out;
    auto future = out.get_future();
    asio::co_spawn(io_, deliver(std::move(work), &out), asio::detached);
    return future.get();
  }

 private:
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> work, std::promise<T>* out) {
    out->set_value(co_await std::move(work));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread worker_;
};

}  // namespace quadrel::testing
