// The scope of one share: who shares what with whom, on which devices.
#pragma once

#include <cstdint>
#include <string>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"

namespace core::sharing {

struct SharedScope {
  bool include_media = false;
  std::string recipient_email;
  std::string share_id;
  std::string owner_account;
  std::string recipient_account;
  std::string resource_kind;
  domain::Uuid resource_id{};
  std::uint64_t generation = 0;
  std::string owner_device;
  std::string owner_endpoint;
  std::string recipient_device;
  std::string recipient_endpoint;

  bool operator==(const SharedScope&) const = default;
};

// Which containers a scope is read from: the account service writes
// objects only; the host's records may also give the array form.
enum class ScopeForm { ObjectOrArray, ObjectOnly };

// The twelve members, each at most once, no others; only "include_media"
// may be absent (false). The array form holds all twelve in declared order.
json::Decoded<SharedScope> read_shared_scope(const json::Value& value, ScopeForm form);
json::Decoded<SharedScope> read_shared_scope(const json::Value& value);
// Members in declared order; "include_media" only when it is true.
json::Value shared_scope_value(const SharedScope& scope);

}  // namespace core::sharing
