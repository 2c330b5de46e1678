#include "processing_devices/resources.h"

namespace core::processing_devices {

json::Decoded<InferenceResources> read_inference_resources(const json::Value& value) {
  static constexpr std::string_view kNames[] = {"total_memory_bytes", "available_memory_bytes",
                                                "low_memory_threshold_bytes", "low_memory",
                                                "thermal_pressure", "processor_count"};
  ZV_TRY_ASSIGN(const json::Fields fields, json::Fields::read(value, kNames));
  InferenceResources out;
  ZV_TRY_ASSIGN(out.total_memory_bytes, json::read_required(fields, 0, json::read_u64));
  ZV_TRY_ASSIGN(out.available_memory_bytes, json::read_required(fields, 1, json::read_u64));
  ZV_TRY_ASSIGN(out.low_memory_threshold_bytes, json::read_required(fields, 2, json::read_u64));
  ZV_TRY_ASSIGN(out.low_memory, json::read_required(fields, 3, json::read_bool));
  ZV_TRY_ASSIGN(const json::Value* thermal, fields.required(4));
  if (!thermal->is_string()) return json::decode_failure("thermal pressure is a name");
  ZV_TRY_ASSIGN(const std::size_t pressure, json::read_enum(*thermal, kThermalPressureNames));
  out.thermal_pressure = static_cast<ThermalPressure>(pressure);
  ZV_TRY_ASSIGN(out.processor_count, json::read_required(fields, 5, json::read_u32));
  return out;
}

json::Decoded<InferenceModelKind> read_inference_model_kind(const json::Value& value) {
  if (!value.is_string()) return json::decode_failure("model kind is a name");
  ZV_TRY_ASSIGN(const std::size_t kind, json::read_enum(value, kInferenceModelKindNames));
  return static_cast<InferenceModelKind>(kind);
}

}  // namespace core::processing_devices
