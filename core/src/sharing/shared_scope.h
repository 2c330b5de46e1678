// The scope of one share: who shares what with whom, on which devices.
#pragma once

#include <cstdint>
#include <string>

#include "domain/ids.h"

namespace core::sharing {

struct SharedScope {
  bool include_media = false;
  std::string recipient_email;
  std::string share_id;
  std::string owner_account;
  std::string recipient_account;
  std::string resource_kind;
  domain::Uuid resource_id{};
  std::int64_t generation = 0;
  std::string owner_device;
  std::string owner_endpoint;
  std::string recipient_device;
  std::string recipient_endpoint;
};

}  // namespace core::sharing
