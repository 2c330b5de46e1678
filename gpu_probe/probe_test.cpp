/*
 * Pins down the exact bytes that json_quote and probe_line produce. FakeDevices feeds synthetic
 * records to probe_line through the DeviceSource interface, so no backend or hardware is involved.
 * It also records how it was called, which lets the tests check things the output can't show:
 * zeroed properties, the indices visited and how often the count was read. Most expectations
 * compare whole strings, so a change in member order, spacing or the final line feed fails here.
 */
#include "probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace gpu_probe {
namespace {

TEST(JsonQuote, EscapesOnlyQuoteAndBackslashAndBlanksControlBytes) {
  struct Case {
    const char* name;
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"absent", nullptr, R"("")"},
      {"empty", "", R"("")"},
      {"plain", "NVIDIA GeForce RTX 4090", R"("NVIDIA GeForce RTX 4090")"},
      {"quote backslash tab line feed", "a\"b\\c\td\ne", R"("a\"b\\c d e")"},
      {"all control bytes", "\x01\x1f\r", R"("   ")"},
      {"DEL and UTF-8 kept", "\x7f" "caf\xc3\xa9 \xe2\x96\x81", "\"\x7f" "caf\xc3\xa9 \xe2\x96\x81\""},
      {"slash not escaped", "a/b", R"("a/b")"},
  };
  // The case name is printed on failure, since the texts themselves may hold control bytes or be
  // null.
  for (const Case& c : cases) {
    EXPECT_EQ(json_quote(c.text), c.expected) << c.name;
  }
}

TEST(JsonQuote, CutsAfterTheFiveHundredTwelfthByte) {
  const std::string exact(512, 'x');
  // At exactly 512 bytes the byte after the limit is the terminator, not a continuation byte, so
  // nothing is dropped.
  EXPECT_EQ(json_quote(exact.c_str()), "\"" + exact + "\"");

  const std::string longer(513, 'x');
  EXPECT_EQ(json_quote(longer.c_str()), "\"" + exact + "\"");

  // A cut inside a multi-byte character drops the whole character; one
  // that ends right after a character keeps it.
  const std::string split = std::string(511, 'x') + "\xc3\xa9";
  EXPECT_EQ(json_quote(split.c_str()), "\"" + std::string(511, 'x') + "\"");
  // The three-byte character fills bytes 510 to 512, so the cut steps back twice, from 512 to 510,
  // and leaves only the x's.
  const std::string threeByte = std::string(510, 'x') + "\xe2\x96\x81";
  EXPECT_EQ(json_quote(threeByte.c_str()), "\"" + std::string(510, 'x') + "\"");
  // Here the character ends at byte 511 and text[512] is 'y', so the cut stays at 512 and only the
  // 'y' is lost.
  const std::string whole = std::string(510, 'x') + "\xc3\xa9" + "y";
  EXPECT_EQ(json_quote(whole.c_str()), "\"" + std::string(510, 'x') + "\xc3\xa9\"");

  // An escaped byte counts once: 600 quotes give 512 escaped quotes.
  const std::string quotes(600, '"');
  std::string escaped;
  for (int i = 0; i < 512; ++i) escaped += "\\\"";
  EXPECT_EQ(json_quote(quotes.c_str()), "\"" + escaped + "\"");
}

// The defaults describe a valid dedicated GPU with half its memory free, so each test sets only
// the fields it is about. The texts are borrowed pointers and must outlive the record; string
// literals do.
struct Device {
  enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
  const char* name = "GPU0";
  const char* description = "Test GPU";
  const char* device_id = "0000:01:00.0";
  std::uint64_t free = 1000;
  std::uint64_t total = 2000;
  const char* backend = "CUDA";
};

// Synthetic device records in place of the ggml registry.
class FakeDevices final : public DeviceSource {
 public:
  explicit FakeDevices(std::vector<Device> devices) : devices_(std::move(devices)) {}

  std::size_t count() override {
    ++count_calls;
    // The first call still reports the full size, which imitates a registry that shrinks while
    // probe_line is walking it.
    if (shrink_to && count_calls > 1) return *shrink_to;
    return devices_.size();
  }
  void get_props(std::size_t index, ggml_backend_dev_props* props) override {
    ggml_backend_dev_props zero;
    // memcmp below compares padding bytes as well, so the reference is cleared with memset, just
    // as probe_line clears its own record.
    std::memset(&zero, 0, sizeof zero);
    if (std::memcmp(props, &zero, sizeof zero) != 0) ++unzeroed_props;
    // Recorded before the checked lookup, so an index past the end is noted even though at() then
    // throws.
    looked_at.push_back(index);
    const Device& d = devices_.at(index);
    props->type = d.type;
    props->name = d.name;
    props->description = d.description;
    props->device_id = d.device_id;
    props->memory_free = d.free;
    props->memory_total = d.total;
  }
  const char* backend_name(std::size_t index) override { return devices_.at(index).backend; }

  std::optional<std::size_t> shrink_to;
  int count_calls = 0;
  int unzeroed_props = 0;
  std::vector<std::size_t> looked_at;

 private:
  std::vector<Device> devices_;
};

Device cpu() {
  Device d;
  d.type = GGML_BACKEND_DEVICE_TYPE_CPU;
  d.name = "CPU";
  d.backend = "CPU";
  return d;
}

TEST(ProbeLine, NoSelectedDeviceGivesAnEmptyList) {
  Device accel = cpu();
  accel.type = GGML_BACKEND_DEVICE_TYPE_ACCEL;
  // Covers no devices at all, one skipped device and two skipped devices; the last would reveal a
  // comma written for a device that is not listed.
  for (auto devices : {std::vector<Device>{}, std::vector<Device>{cpu()}, std::vector<Device>{cpu(), accel}}) {
    FakeDevices fake(devices);
    EXPECT_EQ(probe_line(fake), "{\"schema\":1,\"devices\":[]}\n");
  }
}

TEST(ProbeLine, WritesGpusInOrderWithEveryMember) {
  Device gpu;
  Device igpu;
  igpu.type = GGML_BACKEND_DEVICE_TYPE_IGPU;
  igpu.name = "Vulkan1";
  igpu.description = "Intel(R) \"Iris\"\tXe";
  // A null device_id must appear as an empty physical_id, and the tab in the description as a
  // space.
  igpu.device_id = nullptr;
  igpu.free = 5;
  igpu.total = 7;
  igpu.backend = "Vulkan";
  FakeDevices fake({cpu(), gpu, igpu});
  // The CPU comes first and is skipped, so the list must open without a comma and hold exactly one
  // between the two GPUs.
  EXPECT_EQ(probe_line(fake),
            "{\"schema\":1,\"devices\":["
            "{\"id\":\"GPU0\",\"label\":\"Test GPU\",\"backend\":\"CUDA\",\"physical_id\":\"0000:01:00.0\","
            "\"memory_kind\":\"dedicated\",\"total_bytes\":2000,\"available_bytes\":1000},"
            "{\"id\":\"Vulkan1\",\"label\":\"Intel(R) \\\"Iris\\\" Xe\",\"backend\":\"Vulkan\",\"physical_id\":\"\","
            "\"memory_kind\":\"unified\",\"total_bytes\":7,\"available_bytes\":5}"
            "]}\n");
  EXPECT_EQ(fake.unzeroed_props, 0);
}

TEST(ProbeLine, AbsentTextsBecomeEmptyStrings) {
  Device gpu;
  gpu.name = nullptr;
  gpu.description = nullptr;
  gpu.device_id = nullptr;
  gpu.backend = nullptr;
  FakeDevices fake({gpu});
  EXPECT_EQ(probe_line(fake),
            "{\"schema\":1,\"devices\":[{\"id\":\"\",\"label\":\"\",\"backend\":\"\",\"physical_id\":\"\","
            "\"memory_kind\":\"dedicated\",\"total_bytes\":2000,\"available_bytes\":1000}]}\n");
}

TEST(ProbeLine, AvailableBytesOnlyWhenFreeIsBelowANonZeroTotal) {
  // The largest 64-bit values need all 20 digits, and a detour through a signed or floating-point
  // type would change them.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t free;
    std::uint64_t total;
    std::string members;
  };
  const Case cases[] = {
      {0, 0, R"("total_bytes":0,"available_bytes":null)"},
      {100, 0, R"("total_bytes":0,"available_bytes":null)"},
      {2000, 2000, R"("total_bytes":2000,"available_bytes":null)"},
      {3000, 2000, R"("total_bytes":2000,"available_bytes":null)"},
      {0, 2000, R"("total_bytes":2000,"available_bytes":0)"},
      {kMax - 1, kMax, R"("total_bytes":18446744073709551615,"available_bytes":18446744073709551614)"},
  };
  for (const Case& c : cases) {
    Device gpu;
    gpu.free = c.free;
    gpu.total = c.total;
    FakeDevices fake({gpu});
    const std::string line = probe_line(fake);
    // Including the closing brackets ties the match to the end of the line, so the two memory
    // members must be the last ones of the only device.
    EXPECT_NE(line.find(c.members + "}]}\n"), std::string::npos) << line;
  }
}

TEST(ProbeLine, LooksAtTheFirstThirtyTwoIndicesOnly) {
  std::vector<Device> devices(40, cpu());
  // Index 31 is the last one within the limit of 32, and 35 lies beyond it, so just one of the two
  // GPUs may appear.
  devices[31] = Device{};
  devices[31].name = "GPU31";
  devices[35] = Device{};
  devices[35].name = "GPU35";
  FakeDevices fake(devices);
  const std::string line = probe_line(fake);
  EXPECT_NE(line.find("\"id\":\"GPU31\""), std::string::npos) << line;
  EXPECT_EQ(line.find("GPU35"), std::string::npos) << line;
  // Stops the test on a mismatch, because back() on an empty vector would be undefined.
  ASSERT_EQ(fake.looked_at.size(), 32u);
  EXPECT_EQ(fake.looked_at.back(), 31u);
}

TEST(ProbeLine, ReadsTheCountAgainBeforeEveryStep) {
  FakeDevices fake({Device{}, Device{}, Device{}});
  // The first read gives 3, so device 0 is visited; the second gives 1, so index 1 fails the loop
  // condition. That makes two reads and one visited index. A count cached before the loop would
  // visit all three devices.
  fake.shrink_to = 1;
  const std::string line = probe_line(fake);
  EXPECT_EQ(fake.looked_at, std::vector<std::size_t>{0});
  EXPECT_EQ(fake.count_calls, 2);
  // rfind with position 0 can match only at the start, so this tests the prefix of the line.
  EXPECT_EQ(line.rfind("{\"schema\":1,\"devices\":[{\"id\":\"GPU0\"", 0), 0u) << line;
}

}  // namespace
}  // namespace gpu_probe
