// The stored account session and the check that it is well formed before use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/fields.h"
#include "json/value.h"

namespace core::account_session {

// The native refresh grant of a session. Its token is a secret: it is zeroed
// when the record is released or overwritten.
struct NativeRefresh {
  std::string token;
  std::uint64_t access_expires_at_ms = 0;
  std::uint64_t refresh_expires_at_ms = 0;
  bool spent = false;

  NativeRefresh() = default;
  NativeRefresh(const NativeRefresh&) = default;
  NativeRefresh(NativeRefresh&&) noexcept = default;
  // Takes a copy or the moved value; the old token is wiped with `other`.
  NativeRefresh& operator=(NativeRefresh other) noexcept;
  ~NativeRefresh();
};

// The access token is a secret: it is zeroed when the record is released or
// overwritten, as the refresh token is.
struct AccountSession {
  std::string url;
  std::string certificate;
  std::string token;
  std::string account_id;
  std::string device_id;
  std::string endpoint_id;
  std::optional<NativeRefresh> refresh;

  AccountSession() = default;
  AccountSession(const AccountSession&) = default;
  AccountSession(AccountSession&&) noexcept = default;
  // Takes a copy or the moved value; the old token is wiped with `other`.
  AccountSession& operator=(AccountSession other) noexcept;
  ~AccountSession();
};

// The session record. The six texts are required; "refresh" absent or null
// is no refresh state; other members are passed over; a repeated member is
// refused. A refresh state takes exactly its four members, each once (an
// undeclared one is refused). Objects only.
json::Decoded<AccountSession> read_account_session(const json::Value& value);
json::Decoded<NativeRefresh> read_native_refresh(const json::Value& value);
// The record in its written form: members in declared order, "refresh"
// left out when there is none. The value holds the tokens: wipe its strings
// (json::wipe_strings) once it is written out.
json::Value account_session_value(const AccountSession& session);

}  // namespace core::account_session

namespace core {

// 40 to 64 bytes of ASCII letters, digits, '-' and '_': the form of every
// token and code of a session.
bool is_token_text(std::string_view text);

// True only for a session whose refresh grant (when present) has sane expiry
// times and token, whose url, certificate and token have allowed lengths and
// characters, whose account and device ids are UUIDs and whose endpoint id is
// 64 hexadecimal digits.
bool is_valid_account_session(const account_session::AccountSession& session);

}  // namespace core
