/*
 * Turns untrusted JSON into the device reading and the model kind by checking it against fixed
 * name tables. The reading goes through one declarative record, the kind through a name lookup
 * whose index becomes the enum value.
 */
#include "processing_devices/resources.h"

#include "json/record.h"

namespace core::processing_devices {

namespace {

// All six members required, no others; also the array of the six.
constexpr auto kResourcesRecord = json::record<InferenceResources>(
    {}, json::field::required("total_memory_bytes", &InferenceResources::total_memory_bytes, json::kind::u64),
    json::field::required("available_memory_bytes", &InferenceResources::available_memory_bytes, json::kind::u64),
    json::field::required("low_memory_threshold_bytes", &InferenceResources::low_memory_threshold_bytes,
                          json::kind::u64),
    json::field::required("low_memory", &InferenceResources::low_memory, json::kind::boolean),
    json::field::required("thermal_pressure", &InferenceResources::thermal_pressure,
                          json::kind::enumeration_text<ThermalPressure>(kThermalPressureNames)),
    json::field::required("processor_count", &InferenceResources::processor_count, json::kind::u32));

}  // namespace

json::Decoded<InferenceResources> read_inference_resources(const json::Value& value) {
  return kResourcesRecord.read(value);
}

json::Decoded<InferenceModelKind> read_inference_model_kind(const json::Value& value) {
  // A number is refused here, before the lookup, so 5 is never taken as a position in the list.
  if (!value.is_string()) return json::decode_failure("model kind is a name");
  ZV_TRY_ASSIGN(const std::size_t kind, json::read_enum(value, kInferenceModelKindNames));
  // The index is cast straight to the enum, so names and enumerators must keep one order: "qwen"
  // is found at 5, and Qwen is 5.
  return static_cast<InferenceModelKind>(kind);
}

}  // namespace core::processing_devices
