/*
 * Holds what the Drive and OneDrive calls share: building the HTTP client, checking tokens and
 * ids, the stop check, and turning JSON entries into StoredObject values. A CancelSender and the
 * StopChecks made from it share one watch, which may_continue reads before it asks the callback.
 * parse_listed_object relies on the name layout that object_name writes, so a change to one needs
 * the same change in the other.
 */
#include "cloud_provider/provider.h"

#include <chrono>
#include <utility>

#include "cloud_provider/field_checks.h"

namespace quadrel::cloud_provider {

namespace {

constexpr std::size_t kMaxTokenBytes = 16384;
constexpr std::size_t kMaxIdBytes = 1024;
constexpr std::string_view kNamePrefix = "qd1-";
constexpr std::string_view kNameSuffix = ".bin";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// No slash, dot, percent sign or question mark is let through, so an id cannot change the path or
// query of a request it is put into.
bool is_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '-' ||
         c == '_';
}

}  // namespace

std::string_view provider_word(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::GoogleDrive: return "google_drive";
    case CloudProvider::OneDrive: return "onedrive";
    case CloudProvider::ICloud: return "icloud";
  }
  // Reached only for a value outside the enumeration, since each enumerator returns above.
  return "";
}

http::Options provider_http_options(const ProviderSettings& settings) {
  http::Options options;
  options.extra_roots_pem = settings.extra_roots_pem;
  options.timeout = std::chrono::seconds(30);
  options.connect_timeout = std::chrono::seconds(10);
  options.silence_timeout = std::chrono::seconds(10);
  options.connect_to = settings.connect_to;
  return options;
}

ProviderResult<ProviderClient> provider_client(CloudProvider provider, asio::any_io_executor executor,
                                               const ProviderSettings& settings) {
  // A view into settings, so it is valid only during this call; parsing makes the Url that the
  // client keeps.
  std::string_view base;
  if (provider == CloudProvider::GoogleDrive) {
    base = settings.google_drive_base;
  } else if (provider == CloudProvider::OneDrive) {
    base = settings.graph_base;
  } else {
    return fail_with(ProviderErrorKind::Unsupported);
  }
  std::shared_ptr<http::Client> http = http::Client::create(std::move(executor), provider_http_options(settings));
  if (!http) return fail_with(ProviderErrorKind::Transport);
  std::optional<core::url::Url> base_url = core::url::parse(base);
  if (!base_url) return fail_with(ProviderErrorKind::InvalidData);
  return ProviderClient{std::move(*base_url), std::move(http), provider, settings.onedrive_content_domains};
}

// Bytes 33..126 leave out space, carriage return and line feed, so a token cannot break the header
// line that carries it. On failure the parameter is destroyed here and the caller gets no copy
// back.
ProviderResult<core::text::SecureString> validate_token(core::text::SecureString token) {
  bool usable = !token.empty() && token.size() <= kMaxTokenBytes;
  for (const char c : token) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could compare as a negative
    // number.
    const auto b = static_cast<unsigned char>(c);
    usable = usable && b >= 33 && b <= 126;
  }
  if (!usable) return fail_with(ProviderErrorKind::Unauthorized);
  return token;
}

// The watch is shared, so a StopCheck can still read this state after the sender is gone and then
// reports Cancelled.
CancelSender::~CancelSender() {
  watch_->update([](CancelState& state) { state.sender_gone = true; });
}

void CancelSender::cancel() {
  watch_->update([](CancelState& state) { state.cancelled = true; });
}

// The result holds the watch but not the sender, so the sender must outlive the operation or the
// work counts as cancelled. Copies of a StopCheck share one callback.
StopCheck make_stop_check(const CancelSender& sender, std::function<bool()> may_go_on) {
  return StopCheck{std::make_shared<const std::function<bool()>>(std::move(may_go_on)), sender.watch()};
}

ProviderDone may_continue(const StopCheck& stop) {
  const CancelState state = stop.cancel->value();  // the lock is held only for the copy
  if (state.cancelled || state.sender_gone) return fail_with(ProviderErrorKind::Cancelled);
  // An empty std::function would throw std::bad_function_call here, so callers must pass a real
  // one.
  if (!(*stop.may_go_on)()) return fail_with(ProviderErrorKind::Stopped);
  return {};
}

// With a namespace and a digest of 64 characters each, the name has 4 + 64 + 1 + 64 + 4 = 137
// bytes.
std::string object_name(std::string_view name_space, std::string_view digest) {
  std::string name(kNamePrefix);
  name += name_space;
  name += '-';
  name += digest;
  name += kNameSuffix;
  return name;
}

std::optional<std::uint64_t> parse_size(const core::json::Value& value) {
  if (value.is_integer()) return value.to_u64();
  if (!value.is_string()) return std::nullopt;
  return parse_decimal(value.as_string());
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
  // Only one plus sign is removed: "+5" gives 5, while "++5" fails in the loop and "+" alone is
  // empty.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With number at 1844674407370955161, a digit 5 passes
    // and gives UINT64_MAX; a digit 6 lowers the bound to 1844674407370955160 and is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

bool check_etag(std::string_view etag) { return etag.size() > 1024 || has_control_character(etag); }

bool valid_item_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (const char c : id) {
    if (!is_id_byte(c)) return false;
  }
  return true;
}

// The name decides first. An entry whose name does not fit is Skipped, since other files may lie
// in the same folder; once the name fits, a bad id, size or etag is an error, so that a damaged
// object is not passed over in silence.
ProviderResult<ListedObject> parse_listed_object(const ProviderClient& client, std::string_view name_space,
                                                 const core::json::Value& entry) {
  const core::json::Value* name = entry.is_object() ? entry.find("name") : nullptr;
  if (name == nullptr || !name->is_string()) return ListedObject(Skipped{});
  const std::string& text = name->as_string();
  const std::string prefix = std::string(kNamePrefix) + std::string(name_space) + "-";
  // 68 is the digest's 64 characters plus the 4 of the suffix. The exact length ensures that the
  // 64 characters after the prefix are the whole digest.
  if (!text.starts_with(prefix) || !text.ends_with(kNameSuffix) || text.size() != prefix.size() + 68) {
    return ListedObject(Skipped{});
  }
  const std::string_view digest = std::string_view(text).substr(prefix.size(), 64);
  for (const char c : digest) {
    if (!is_lower_hex(c)) return ListedObject(Skipped{});
  }
  // Only a plain file can hold an object: "file" must be there, and neither "folder" nor
  // "remoteItem" may be.
  if (client.provider == CloudProvider::OneDrive &&
      (entry.find("file") == nullptr || entry.find("folder") != nullptr || entry.find("remoteItem") != nullptr)) {
    return fail_with(ProviderErrorKind::Conflict);
  }
  const core::json::Value* id = entry.find("id");
  if (id == nullptr || !id->is_string() || !valid_item_id(id->as_string())) {
    return fail_with(ProviderErrorKind::InvalidData);
  }
  const core::json::Value* size_value = entry.find("size");
  const std::optional<std::uint64_t> size = size_value == nullptr ? std::nullopt : parse_size(*size_value);
  if (!size) return fail_with(ProviderErrorKind::InvalidData);
  if (*size < 1 || *size > kMaxObjectBytes) return fail_with(ProviderErrorKind::LimitExceeded);
  std::optional<std::string> etag;
  // A tag is optional, and one that is not text is ignored, but a text that check_etag reports as
  // unusable fails the entry.
  if (const core::json::Value* tag = entry.find("eTag"); tag != nullptr && tag->is_string()) {
    if (check_etag(tag->as_string())) return fail_with(ProviderErrorKind::InvalidData);
    etag = tag->as_string();
  }
  return ListedObject(StoredObject{std::string(name_space), std::string(digest), id->as_string(), text,
                                   std::move(etag), *size, client.provider});
}

}  // namespace quadrel::cloud_provider
