/*
 * Builds a run's three steps as closures over one shared, constant copy of the provider
 * operations. The table lives as long as any of the steps, and copying a step does not copy the
 * table. The upload step passes kUploadsPerRun as its limit.
 */
#include "cloud_transfer/run_steps.h"

#include <utility>

namespace quadrel::cloud_transfer {

RunSteps transfer_steps(ProviderOperations operations) {
  auto shared = std::make_shared<const ProviderOperations>(std::move(operations));
  RunSteps steps;
  steps.receive_link = [shared](const RunScope& scope, const CloudLinkView& link, std::string name_space) {
    return receive_link(scope, link, std::move(name_space), shared->receive);
  };
  steps.collect_garbage = [shared](const RunScope& scope) { return collect_garbage(scope, shared->remove); };
  steps.upload_objects = [shared](const RunScope& scope, std::vector<core::cloud_sync::CloudObject> objects) {
    return upload_outgoing_objects(scope, std::move(objects), kUploadsPerRun, shared->store);
  };
  return steps;
}

}  // namespace quadrel::cloud_transfer
