/*
 * Turns the devices ggml has registered into one line of JSON. run checks its arguments, loads the
 * backends and then lets probe_line walk the registry through a DeviceSource, keeping GPUs and
 * integrated GPUs and quoting their texts with json_quote. GgmlDevices holds no state of its own
 * and reads ggml's global registry, so the backends must be loaded before the line is built.
 */
#include "probe.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace gpu_probe {

std::string json_quote(const char* text) {
  std::string out = "\"";
  if (text != nullptr) {
    // The cut falls back to the start of a character it would split, so the
    // text stays whole UTF-8.
    std::size_t end = 0;
    while (end < kMaxQuotedBytes && text[end] != '\0') ++end;
    // Reading text[512] is within bounds: the 512 bytes before it were non-zero, so the terminator
    // is there or later. With 511 ASCII bytes and a two-byte character, text[512] is a
    // continuation byte and end drops to 511.
    if (end == kMaxQuotedBytes) {
      while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    }
    for (std::size_t i = 0; i < end; ++i) {
      // Where char is signed, UTF-8 bytes would be negative and pass for control bytes below; the
      // unsigned copy prevents that.
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte == '"' || byte == '\\') {
        out += '\\';
        out += static_cast<char>(byte);
      } else if (byte < 0x20) {
        out += ' ';
      } else {
        out += static_cast<char>(byte);
      }
    }
  }
  out += '"';
  return out;
}

std::size_t GgmlDevices::count() { return ggml_backend_dev_count(); }

void GgmlDevices::get_props(std::size_t index, ggml_backend_dev_props* props) {
  ggml_backend_dev_get_props(ggml_backend_dev_get(index), props);
}

const char* GgmlDevices::backend_name(std::size_t index) {
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_dev_get(index));
  return reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
}

namespace {

void append_unsigned(std::string& out, std::uint64_t value) {
  // A 64-bit value has at most 20 digits. to_chars writes no terminator, so result.ptr marks the
  // end.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

std::string probe_line(DeviceSource& devices) {
  std::string out = R"({"schema":1,"devices":[)";
  bool first = true;
  // Skipped devices use up indices too, so a GPU at index 32 or later is not listed.
  for (std::size_t i = 0; i < std::min(devices.count(), kMaxDeviceIndices); ++i) {
    ggml_backend_dev_props props;
    // A text that get_props leaves unset stays null and is written as an empty string.
    std::memset(&props, 0, sizeof props);
    devices.get_props(i, &props);
    if (props.type != GGML_BACKEND_DEVICE_TYPE_GPU && props.type != GGML_BACKEND_DEVICE_TYPE_IGPU) {
      continue;
    }
    if (!first) {
      out += ',';
    }
    // Cleared only once a device is kept, so skipped ones leave no stray comma.
    first = false;
    const auto total = static_cast<std::uint64_t>(props.memory_total);
    const auto free = static_cast<std::uint64_t>(props.memory_free);
    out += R"({"id":)";
    out += json_quote(props.name);
    out += R"(,"label":)";
    out += json_quote(props.description);
    out += R"(,"backend":)";
    out += json_quote(devices.backend_name(i));
    out += R"(,"physical_id":)";
    out += json_quote(props.device_id);
    out += R"(,"memory_kind":)";
    out += props.type == GGML_BACKEND_DEVICE_TYPE_IGPU ? R"("unified")" : R"("dedicated")";
    out += R"(,"total_bytes":)";
    append_unsigned(out, total);
    out += R"(,"available_bytes":)";
    // A free amount equal to or above the total is reported as unknown, while 0 free of 2000 is
    // still written as 0.
    if (total != 0 && free < total) {
      append_unsigned(out, free);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += "]}\n";
  return out;
}

int run(int argc, const char* const* argv, std::FILE* out) {
  if (argc != 2 || argv[1] == nullptr || argv[1][0] == '\0') {
    return kExitUsage;
  }
  ggml_backend_load_all_from_path(argv[1]);
  GgmlDevices devices;
  const std::string line = probe_line(devices);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  return kExitOk;
}

}  // namespace gpu_probe
