// The requests a device sends a paired desktop about a processing job,
// tagged by "action" (its name, or its position 0 to 8), and the replies the
// desktop answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "desktop_jobs/inputs.h"
#include "processing_devices/job_messages.h"

namespace zelvan::desktop_jobs {

// The core's messages, read in the engine's form: objects or arrays, an
// action by its name or its position 0 to 8.
namespace job_request = core::processing_devices::job_request;
using core::processing_devices::JobRequest;
using core::processing_devices::kJobRequestActions;
using core::processing_devices::ModelOffer;
using core::processing_devices::job_request_to_value;
using core::processing_devices::model_offer_to_value;
using core::processing_devices::model_offers_to_value;

inline Decoded<JobRequest> read_job_request(const Value& value) {
  return core::processing_devices::read_job_request(value);
}

}  // namespace zelvan::desktop_jobs
