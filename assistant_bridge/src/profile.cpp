/*
 * Turns a profile file into a checked endpoint and token, or one of two error codes. read_profile
 * examines the path, opens it without following a link, examines the opened file again and reads a
 * bounded amount, then hands the text to parse_profile. That accepts an object or a two-element
 * array and copies the token out before the parsed strings are wiped. Failing to reach or read the
 * file gives kUnavailable; a wrong kind, size or content gives kInvalid.
 */
#include "profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "json/parse.h"

namespace quadrel {
namespace {

const std::string kUnavailable = "profile_unavailable";
const std::string kInvalid = "invalid_profile";

// Wipes every string of a parsed value when it goes out of scope.
struct WipeOnExit {
  core::json::Value& value;
  ~WipeOnExit() { core::json::wipe_strings(value); }
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

core::Expected<Profile, std::string> parse_profile(std::string_view text) {
  auto parsed = core::json::parse(text, core::json::kCommandDepth);
  if (!parsed) return core::fail(kInvalid);
  core::json::Value& value = *parsed;
  // Declared after parsed, so it is destroyed first and wipes strings that still exist, on the
  // early returns below too.
  WipeOnExit wipe{value};

  const core::json::Value* endpoint = nullptr;
  const core::json::Value* token = nullptr;
  if (value.is_object()) {
    for (const core::json::Member& member : value.as_object()) {
      const core::json::Value** slot = member.name == "endpoint" ? &endpoint
                                       : member.name == "token"  ? &token
                                                                 : nullptr;
      // An unknown member has no slot and a repeated one finds its slot filled; both refuse the
      // profile.
      if (slot == nullptr || *slot != nullptr) return core::fail(kInvalid);
      *slot = &member.value;
    }
  } else if (value.is_array() && value.as_array().size() == 2) {
    endpoint = &value.as_array()[0];
    token = &value.as_array()[1];
  }
  if (endpoint == nullptr || token == nullptr || !endpoint->is_string() || !token->is_string()) {
    return core::fail(kInvalid);
  }

  auto url = core::url::parse_http(endpoint->as_string());
  if (!url || url->host != "127.0.0.1" || !url->port || url->path != "/assistant" || url->query ||
      url->fragment || !url->username.empty() || !url->password.empty()) {
    return core::fail(kInvalid);
  }
  // Counts decoded bytes, so an escaped \r in the JSON is one byte.
  if (token->as_string().size() != kTokenBytes) return core::fail(kInvalid);
  Profile profile{std::move(*url), {}};
  profile.token.assign(token->as_string().data(), token->as_string().size());
  return profile;
}

core::Expected<Profile, std::string> read_profile(const std::string& path) {
  struct stat followed {};
  if (::stat(path.c_str(), &followed) != 0) return core::fail(kUnavailable);
  if (followed.st_size > static_cast<off_t>(kProfileMaxBytes)) return core::fail(kInvalid);
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return core::fail(kUnavailable);
  if (S_ISLNK(own.st_mode) || !S_ISREG(own.st_mode)) return core::fail(kInvalid);

  // The name may have been swapped since: refuse a link again, never wait on
  // a pipe, and check the opened file itself.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return core::fail(errno == ELOOP ? kInvalid : kUnavailable);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return core::fail(kUnavailable);
  if (!S_ISREG(opened.st_mode)) return core::fail(kInvalid);

  core::text::SecureString content;
  // The extra byte tells a file of exactly 4096 bytes from a longer one, even if it grew after the
  // size check.
  content.resize(kProfileMaxBytes + 1);
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(kUnavailable);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kProfileMaxBytes) return core::fail(kInvalid);
  return parse_profile(std::string_view(content.data(), filled));
}

}  // namespace quadrel
