// The provider operations a transfer run moves objects with, and the
// run's steps built on them: receiving a link, the garbage pass and the
// upload of at most two outgoing objects.
#pragma once

#include "cloud_transfer/garbage_pass.h"
#include "cloud_transfer/link_receive.h"
#include "cloud_transfer/object_upload.h"
#include "cloud_transfer/transfer_run.h"

namespace quadrel::cloud_transfer {

struct ProviderOperations {
  ReceiveProvider receive;
  StoreObject store;
  DeleteGarbage remove;
};

RunSteps transfer_steps(ProviderOperations operations);

}  // namespace quadrel::cloud_transfer
