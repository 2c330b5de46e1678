#include "account_session/account_session.h"

#include <string_view>
#include <utility>

#include "domain/ids.h"
#include "json/record.h"
#include "text/secure.h"

namespace core::account_session {
namespace {

using namespace core::json;

// Every member required, an unnamed one refused; an object only.
constexpr auto kRefreshRecord = record<NativeRefresh>(
    {.shapes = Shapes::ObjectOnly}, field::required("token", &NativeRefresh::token, kind::text),
    field::required("access_expires_at_ms", &NativeRefresh::access_expires_at_ms, kind::u64),
    field::required("refresh_expires_at_ms", &NativeRefresh::refresh_expires_at_ms, kind::u64),
    field::required("spent", &NativeRefresh::spent, kind::boolean));

Value refresh_value(const NativeRefresh& refresh) { return kRefreshRecord.write(refresh); }

// An object only; unnamed members are passed over.
constexpr auto kSessionRecord = record<AccountSession>(
    {.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore},
    field::required("url", &AccountSession::url, kind::text),
    field::required("certificate", &AccountSession::certificate, kind::text),
    field::required("token", &AccountSession::token, kind::text),
    field::required("account_id", &AccountSession::account_id, kind::text),
    field::required("device_id", &AccountSession::device_id, kind::text),
    field::required("endpoint_id", &AccountSession::endpoint_id, kind::text),
    field::optional("refresh", &AccountSession::refresh, kind::custom(read_native_refresh, refresh_value),
                    Write::OmitWhenNone));

}  // namespace

Decoded<NativeRefresh> read_native_refresh(const Value& value) { return kRefreshRecord.read(value); }
Decoded<AccountSession> read_account_session(const Value& value) { return kSessionRecord.read(value); }
Value account_session_value(const AccountSession& session) { return kSessionRecord.write(session); }

NativeRefresh& NativeRefresh::operator=(NativeRefresh other) noexcept {
  token.swap(other.token);
  access_expires_at_ms = other.access_expires_at_ms;
  refresh_expires_at_ms = other.refresh_expires_at_ms;
  spent = other.spent;
  return *this;
}

NativeRefresh::~NativeRefresh() { wipe_text(token); }

AccountSession& AccountSession::operator=(AccountSession other) noexcept {
  url.swap(other.url);
  certificate.swap(other.certificate);
  token.swap(other.token);
  account_id.swap(other.account_id);
  device_id.swap(other.device_id);
  endpoint_id.swap(other.endpoint_id);
  refresh.swap(other.refresh);
  return *this;
}

AccountSession::~AccountSession() { wipe_text(token); }

}  // namespace core::account_session

namespace core {
namespace {

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_token_text(std::string_view token) {
  if (token.size() < 40 || token.size() > 64) return false;
  for (const char c : token) {
    if (!is_ascii_alphanumeric(c) && c != '-' && c != '_') return false;
  }
  return true;
}

namespace {

bool is_hex64_any_case(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool is_valid_refresh(const account_session::NativeRefresh& refresh) {
  if (refresh.access_expires_at_ms < 1) return false;
  if (refresh.access_expires_at_ms > refresh.refresh_expires_at_ms) return false;
  return refresh.spent ? refresh.token.empty() : is_token_text(refresh.token);
}

}  // namespace

bool is_valid_account_session(const account_session::AccountSession& session) {
  if (session.refresh && !is_valid_refresh(*session.refresh)) return false;
  if (session.url.empty() || session.url.size() > 2048) return false;
  if (session.certificate.size() > 16384) return false;
  if (!is_token_text(session.token)) return false;
  if (!domain::parse_uuid(session.account_id) || !domain::parse_uuid(session.device_id)) {
    return false;
  }
  return is_hex64_any_case(session.endpoint_id);
}

}  // namespace core
