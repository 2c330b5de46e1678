// The account service settings of this build: the service address, its
// certificate and the account website. Each is checked before use; a
// setting that does not pass makes the answer an empty map, and callers
// treat account features as unavailable.
#pragma once

#include <QString>

#include <optional>

#include "json/value.h"

namespace zelvan::ui {

// The settings as built (or, in a build with test seams, as the
// environment overrides them).
struct AccountServiceSettings {
  QString serviceUrl;
  QString websiteUrl;
  QString certificate;

  static AccountServiceSettings bundled();
};

// {"url", "certificate"} for `url` (the bundled service address when
// none), or {} when the address or the certificate does not pass.
core::json::Value bundledAccountService(std::optional<QString> url = std::nullopt);
core::json::Value bundledAccountService(const AccountServiceSettings& settings, std::optional<QString> url);

// {"url", "certificate", "website"}, or {} unless both addresses and the
// certificate pass.
core::json::Value bundledAccountAuthorization();
core::json::Value bundledAccountAuthorization(const AccountServiceSettings& settings);

}  // namespace zelvan::ui
