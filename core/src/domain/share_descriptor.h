// The check that a share scope is well formed before it is used.
#pragma once

#include "sharing/shared_scope.h"

namespace core::domain {

// True only for a scope of a positive generation whose share, account and
// device ids are canonical UUID text, whose recipient e-mail is trimmed, lower
// case and plausible, whose two accounts and two endpoints differ, whose
// resource kind is "notebook" or "note" and whose endpoints are 64 lower-case
// hexadecimal digits. The resource id and the media flag are not checked.
bool validate_share_descriptor(const sharing::SharedScope& scope);

}  // namespace core::domain
