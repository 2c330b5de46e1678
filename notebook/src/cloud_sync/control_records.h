// The records of the cloud links between the user's devices: the core's.
#pragma once

#include "cloud_sync/control_offer.h"

namespace zelvan::cloud_sync {

using core::cloud_sync::ack_to_value;
using core::cloud_sync::CloudControlAck;
using core::cloud_sync::CloudControlOffer;
using core::cloud_sync::CloudCredential;
using core::cloud_sync::CloudIntegration;
using core::cloud_sync::DirectReceipt;
using core::cloud_sync::kOfferVersion;
using core::cloud_sync::Link;
using core::cloud_sync::link_peer;
using core::cloud_sync::link_to_value;
using core::cloud_sync::offer_to_value;
using core::cloud_sync::read_ack;
using core::cloud_sync::read_link;
using core::cloud_sync::read_link_text;
using core::cloud_sync::read_offer;
using core::cloud_sync::write_link_text;
using core::domain::Uuid;

}  // namespace zelvan::cloud_sync
