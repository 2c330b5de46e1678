// One revision of the device's direct record log as cloud sync names it:
// the core's record.
#pragma once

#include "direct_records/revision_info.h"

namespace zelvan::sync {

using core::direct_records::read_revision_info;
using core::direct_records::read_revision_infos;
using core::direct_records::revision_info_to_value;
using core::direct_records::revision_infos_to_value;
using core::direct_records::RevisionInfo;

}  // namespace zelvan::sync
