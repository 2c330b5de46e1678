// The engine shell: opens the notebook at ROOT and runs one JSON command per
// line of standard input through the engine, printing each response on a
// line of its own. The notebook key lives in a private key file (created
// with fresh random bytes on first use, mode 0600), never on the command
// line or in the environment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>

#include "json/value.h"
#include "json/write.h"
#include "platform/file_io.h"
#include "platform/random.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/secure.h"
#include "zelvan_notebook.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyBytes = 32;

fs::path key_folder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    return fs::path(config) / "zelvan" / "shell-keys";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".config" / "zelvan" / "shell-keys";
}

fs::path key_file_named_by(const fs::path& path) {
  return key_folder() / (core::text::sha256_hex(path.string()).substr(0, 32) + ".key");
}

// The root as one text however it is spelled: absolute, without "." and
// ".." or a trailing separator, through every symbolic link of its part
// that exists. For a plain absolute path that is the path itself.
fs::path canonical_root(const fs::path& root) {
  fs::path path = fs::absolute(root).lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  return error ? path : resolved;
}

// One key file per notebook root, named by the digest of the root's
// canonical path. A key file named by the root's absolute path as it was
// spelled, as keys were named before, is still the root's key when there is
// none by the canonical name.
fs::path key_file_for(const fs::path& root) {
  const fs::path file = key_file_named_by(canonical_root(root));
  const fs::path spelled = key_file_named_by(fs::absolute(root).lexically_normal());
  std::error_code error;
  if (!fs::exists(file, error) && fs::exists(spelled, error)) return spelled;
  return file;
}

// The file holds exactly the key: no fewer bytes and none after it.
bool read_key(int fd, std::span<std::uint8_t> key) {
  std::uint8_t extra;
  return core::platform::read_exact(fd, key) && ::read(fd, &extra, 1) == 0;
}

std::optional<core::text::SecureBytes> load_or_create_key(const fs::path& file) {
  core::text::SecureBytes key(kKeyBytes);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat info {};
    const bool private_file = ::fstat(fd, &info) == 0 && (info.st_mode & 077) == 0;
    const bool ok = private_file && read_key(fd, key);
    ::close(fd);
    if (!private_file) std::cerr << "zelvan_shell: key file " << file << " must not be readable by others\n";
    if (!ok) return std::nullopt;
    return key;
  }
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  fs::permissions(file.parent_path(), fs::perms::owner_all, error);
  if (!core::platform::random_bytes(key)) return std::nullopt;
  const fs::path pending = file.string() + ".pending";
  fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  const bool written = core::platform::write_all(fd, key) && core::platform::sync_file(fd);
  ::close(fd);
  if (!written || ::rename(pending.c_str(), file.c_str()) != 0) {
    ::unlink(pending.c_str());
    return std::nullopt;
  }
  return key;
}

std::string take(char* text) {
  if (text == nullptr) return "null";
  std::string out(text);
  zelvan_free(text);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zelvan_shell ROOT\n"
                 "Opens the notebook at ROOT and runs one JSON command per line of standard input.\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path key_file = key_file_for(root);
  auto key = load_or_create_key(key_file);
  if (!key) {
    std::cerr << "zelvan_shell: cannot read or create the key file " << key_file << "\n";
    return 1;
  }

  core::json::Value request = core::json::Value::object();
  request.set("root", root.string());
  request.set("key_base64", core::text::encode_base64(*key));
  request.set("config", core::json::Value::object());
  std::string request_text = *core::json::write(request);
  core::json::wipe_strings(request);
  const std::string opened = take(zelvan_open(request_text.c_str()));
  core::text::wipe(request_text);
  std::cout << opened << std::endl;
  if (opened.rfind(R"({"data":)", 0) != 0) return 1;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::cout << take(zelvan_call(line.c_str())) << std::endl;
    core::text::wipe(line);
  }
  std::cout << take(zelvan_close()) << std::endl;
  return 0;
}
