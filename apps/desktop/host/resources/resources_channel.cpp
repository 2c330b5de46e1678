/*
 * Answers "snapshot" calls with the device's memory, processor count and thermal pressure, or with
 * one error when a required reading fails. Memory figures are read from files on each call, while
 * thermal pressure comes from a monitor whose background thread samples sysfs about every two
 * seconds. Each sample turns per-zone counters into one level and stores it under a lock, and
 * calls read only that stored level. The monitor's state is shared with the thread, so it survives
 * until the last user lets go.
 */
#include "resources_channel.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/clock.h"

namespace host::resources {
namespace {

// A sample counts as current for this long, which is several sampling pauses, so one slow or
// missed round does not make the pressure unknown.
constexpr std::uint64_t kFreshMs = 6'000;
constexpr std::size_t kMaxZones = 256;
constexpr auto kSamplePause = std::chrono::seconds(2);

bool isAlert(ThermalPressure level) {
  return level == ThermalPressure::elevated || level == ThermalPressure::critical;
}

// Reads at most the first 4,096 bytes; anything beyond is ignored. A shorter file sets only the
// end-of-file and fail bits, so bad() singles out real read errors, and gcount() gives the true
// length.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string content(4'096, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (file.bad()) return std::nullopt;
  content.resize(static_cast<std::size_t>(file.gcount()));
  return content;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::optional<std::int64_t> readInteger(const std::filesystem::path& path) {
  const auto content = readSmallFile(path);
  if (!content) return std::nullopt;
  const std::string_view text = trimmed(*content);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "42\n" gives 42, while "42 C", an empty file or an
  // overflowing value gives none.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// 100, or 99 once the zone's temperature has reached a passive trip point.
std::optional<std::int64_t> passiveLimit(const std::filesystem::path& zone) {
  // A zone whose temperature cannot be read has no limit, and its absence from the limits later
  // makes the overall level unknown.
  const auto temperature = readInteger(zone / "temp");
  if (!temperature) return std::nullopt;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(zone, error)) {
    const std::string name = entry.path().filename().string();
    if (!startsWith(name, "trip_point_") || name.size() < 5 || name.substr(name.size() - 5) != "_type") continue;
    const auto type = readSmallFile(entry.path());
    if (!type || trimmed(*type) != "passive") continue;
    // "trip_point_0_type" loses its last five characters and becomes "trip_point_0_temp". With a
    // temperature of 85000 and a trip of 80000 the zone is at its limit; an unreadable trip is
    // passed over.
    const auto trip = readInteger(zone / (name.substr(0, name.size() - 5) + "_temp"));
    if (trip && *temperature >= *trip) return 99;
  }
  // A folder that fails to open yields no entries, so this check tells a failure apart from a zone
  // without passive trips.
  if (error) return std::nullopt;
  return 100;
}

// 1 while a cooling device bound to the zone is active, else 0.
std::optional<std::int64_t> throttleReasons(const std::filesystem::path& zone) {
  std::error_code error;
  std::int64_t reasons = 0;
  for (const auto& entry : std::filesystem::directory_iterator(zone, error)) {
    const std::string name = entry.path().filename().string();
    // Only the links themselves, such as "cdev0", lead to a device. Names with an underscore, such
    // as "cdev0_trip_point", are attributes of the binding.
    if (!startsWith(name, "cdev") || name.find('_') != std::string::npos) continue;
    const auto state = readInteger(entry.path() / "cur_state");
    // One unreadable device makes the zone's answer unknown, even if another was found active.
    if (!state) return std::nullopt;
    if (*state > 0) reasons = 1;
  }
  if (error) return std::nullopt;
  return reasons;
}

}  // namespace

// The names go out in the channel's reply, so changing one changes what the receiver sees. The
// views point at string literals and stay valid.
std::string_view thermalPressureName(ThermalPressure level) {
  switch (level) {
    case ThermalPressure::nominal:
      return "nominal";
    case ThermalPressure::elevated:
      return "elevated";
    case ThermalPressure::critical:
      return "critical";
    case ThermalPressure::unknown:
      break;
  }
  return "unknown";
}

SysfsThermalCounters::SysfsThermalCounters(std::string folder) : folder_(std::move(folder)) {}

CounterReadings SysfsThermalCounters::read() {
  CounterReadings readings;
  std::error_code error;
  std::vector<std::filesystem::path> zones;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    if (startsWith(entry.path().filename().string(), "thermal_zone")) zones.push_back(entry.path());
  }
  // Empty maps, as opposed to unset ones, report that reading worked and found nothing. The level
  // is then unknown, but the snapshot as a whole still succeeds.
  if (error) {
    // No thermal folder: no zones.
    readings.passiveLimit.emplace();
    readings.throttleReasons.emplace();
    return readings;
  }
  // Both maps stay unset here, which the evaluation treats as a failed reading.
  if (zones.size() > kMaxZones) return readings;
  readings.passiveLimit.emplace();
  readings.throttleReasons.emplace();
  for (const auto& zone : zones) {
    const std::string name = zone.filename().string();
    // A zone that fails one of the two readings is missing from just that map, and the comparison
    // of the maps notices it.
    if (auto limit = passiveLimit(zone)) readings.passiveLimit->emplace(name, *limit);
    if (auto reasons = throttleReasons(zone)) readings.throttleReasons->emplace(name, *reasons);
  }
  return readings;
}

// Reduces the counters to one level. The second field of the result tells a failed or invalid
// reading (false) from a valid one that allows no conclusion (true).
PressureSample readThermalPressure(ThermalCounters& counters) {
  const CounterReadings readings = counters.read();
  if (!readings.collected) return {ThermalPressure::unknown, true};
  if (!readings.passiveLimit || !readings.throttleReasons) return {ThermalPressure::unknown, false};
  const auto& limits = *readings.passiveLimit;
  const auto& reasons = *readings.throttleReasons;
  // Both maps must cover the same zones. With equal sizes, finding every limit's zone among the
  // reasons is enough to prove that, and it makes the at() below certain to succeed.
  if (limits.empty() || reasons.empty() || limits.size() != reasons.size()) return {ThermalPressure::unknown, true};
  for (const auto& [zone, limit] : limits) {
    if (!reasons.count(zone)) return {ThermalPressure::unknown, true};
  }
  ThermalPressure level = ThermalPressure::nominal;
  for (const auto& [zone, limit] : limits) {
    const std::int64_t reason = reasons.at(zone);
    // Out-of-range values void the whole sample, even when an earlier zone already looked
    // elevated.
    if (limit > 100 || limit < 0 || reason < 0 || reason > 4'294'967'295) return {ThermalPressure::unknown, false};
    // One limited or throttled zone is enough: limits of 100 and 99 with reasons of 0 give
    // elevated.
    if (limit < 100 || reason != 0) level = ThermalPressure::elevated;
  }
  return {level, true};
}

struct ThermalMonitor::State {
  explicit State(std::unique_ptr<ThermalCounters> c) : counters(std::move(c)) {}
  std::unique_ptr<ThermalCounters> counters;  // used by one sampler at a time

  mutable std::mutex readingLock;  // guards the fields down to closed
  std::optional<PressureSample> latest;
  std::optional<PressureSample> alert;
  std::uint64_t latestTick = 0;
  bool failed = false;
  bool closed = false;

  std::mutex wakeLock;  // guards stop
  std::condition_variable wake;
  bool stop = false;

  static std::uint64_t ticks() {
    const std::int64_t now = core::platform::monotonic_ms();
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
  }

  void sample() {
    const std::uint64_t t0 = ticks();
    const PressureSample sample = readThermalPressure(*counters);
    const std::uint64_t t1 = ticks();
    // The lock is taken only after the counters have been read, so callers asking for the pressure
    // never wait for sysfs.
    std::lock_guard guard(readingLock);
    // A reading that took over 6,000 ms is too old to store, unless it is an alert, which is kept
    // however late. A reading that ends after closing is dropped.
    if (closed || t1 < t0 || (t1 - t0 > kFreshMs && !(sample.ok && isAlert(sample.level)))) return;
    failed = !sample.ok;
    // The last good values stay in place but are hidden by the failed flag until a valid sample
    // clears it.
    if (!sample.ok) return;
    // Only a nominal sample ends an alert. An unknown one leaves it standing, so losing sight of
    // the zones does not look like cooling down.
    if (sample.level == ThermalPressure::nominal) alert.reset();
    if (isAlert(sample.level)) alert = sample;
    latest = sample;
    // Age counts from before the reading began, so a slow reading cannot appear fresher than its
    // data.
    latestTick = t0;
  }

  void loop() {
    // Below normal priority: a thread's nice value is its own on Linux.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    std::unique_lock guard(wakeLock);
    while (!stop) {
      // The lock is released while sampling, so that a stop request never has to wait for file
      // reads.
      guard.unlock();
      sample();
      guard.lock();
      // Wakes early on a stop and returns true; after a plain two-second timeout it returns false
      // and the loop samples again. The predicate also covers a stop set during sampling, whose
      // notification came before this wait.
      if (wake.wait_for(guard, kSamplePause, [&] { return stop; })) break;
    }
  }
};

ThermalMonitor::ThermalMonitor(std::unique_ptr<ThermalCounters> counters)
    : state_(std::make_shared<State>(std::move(counters))) {}

// Closes the readings first, so that a sample still under way cannot store anything, then tells
// the loop to stop. It does not join the thread, which holds its own share of the state and may
// finish later.
ThermalMonitor::~ThermalMonitor() {
  {
    std::lock_guard guard(state_->readingLock);
    state_->closed = true;
    state_->latest.reset();
    state_->alert.reset();
  }
  {
    std::lock_guard guard(state_->wakeLock);
    state_->stop = true;
  }
  state_->wake.notify_all();
}

ThermalMonitor& ThermalMonitor::instance() {
  static ThermalMonitor monitor(std::make_unique<SysfsThermalCounters>());
  // A static initializer runs once, so repeated calls do not start further samplers. If the thread
  // cannot be started, the monitor still works and reports unknown.
  [[maybe_unused]] static const bool started = monitor.start();
  return monitor;
}

bool ThermalMonitor::start() {
  try {
    // The thread captures the shared state and not the monitor itself, so it may safely run on
    // after the monitor is destroyed.
    std::thread([state = state_] { state->loop(); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Samples on the caller's thread. The counters have no lock of their own, so this must not run
// alongside a started sampling thread.
void ThermalMonitor::sampleOnce() { state_->sample(); }

// None means that the monitor is closed or the last stored outcome was a failure; unknown means
// that there is no usable level.
std::optional<ThermalPressure> ThermalMonitor::pressure(std::uint64_t nowMs) const {
  std::lock_guard guard(state_->readingLock);
  if (state_->closed || state_->failed) return std::nullopt;
  // An alert does not age: it is reported until a nominal sample clears it, even if the latest
  // sample is stale.
  if (state_->alert) return state_->alert->level;
  // The first comparison keeps the unsigned subtraction from wrapping. For a sample at 4,000, a
  // time of 10,000 is still current and 10,001 is not.
  if (state_->latest && nowMs >= state_->latestTick && nowMs - state_->latestTick <= kFreshMs) {
    return state_->latest->level;
  }
  return ThermalPressure::unknown;
}

namespace {

// The value in kB of a "Key:   value kB" line of meminfo, in bytes.
std::optional<std::uint64_t> meminfoBytes(std::string_view content, std::string_view key) {
  std::size_t at = 0;
  while (at < content.size()) {
    std::size_t end = content.find('\n', at);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(at, end - at);
    // Steps past the newline before the line is judged, so that skipping it still moves on. After
    // the last line this passes the end and stops the loop.
    at = end + 1;
    // The colon check demands the full key, so a longer key that merely begins with this one is
    // not taken.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    std::string_view rest = trimmed(line.substr(key.size() + 1));
    if (rest.size() < 3 || rest.substr(rest.size() - 3) != " kB") return std::nullopt;
    rest = trimmed(rest.substr(0, rest.size() - 3));
    std::uint64_t kb = 0;
    const auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
    if (error != std::errc() || stop != rest.data() + rest.size() || rest.empty()) return std::nullopt;
    if (kb > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
    // "MemTotal:  16384 kB" gives 16384 * 1024 = 16,777,216 bytes; the check above keeps the
    // product within 64 bits.
    return kb * 1024;
  }
  return std::nullopt;
}

// Whether "full avg10" is 10.0 or more; none when the file is malformed.
std::optional<bool> memoryPressureHigh(const std::string& path) {
  std::error_code error;
  // A missing file counts as no pressure, since not every kernel provides it. An error while
  // looking falls through to the read.
  if (!std::filesystem::exists(path, error) && !error) return false;
  const auto content = readSmallFile(path);
  if (!content) return std::nullopt;
  std::istringstream lines(*content);
  std::string line;
  while (std::getline(lines, line)) {
    if (!startsWith(line, "full ")) continue;
    const std::size_t at = line.find("avg10=");
    if (at == std::string::npos) return std::nullopt;
    std::string_view number = line;
    number = number.substr(at + 6);
    number = number.substr(0, number.find(' '));
    // Two decimals at most, as the kernel writes them.
    const std::size_t dot = number.find('.');
    std::uint64_t whole = 0;
    const std::string_view wholeText = number.substr(0, dot);
    const auto [end, failed] = std::from_chars(wholeText.data(), wholeText.data() + wholeText.size(), whole);
    if (failed != std::errc() || end != wholeText.data() + wholeText.size() || wholeText.empty()) return std::nullopt;
    // The whole part alone decides: "9.99" is not high, "10.00" is.
    return whole >= 10;
  }
  return std::nullopt;
}

}  // namespace

ResourceSnapshot readResources(const ResourceFiles& files, const ThermalMonitor& monitor) {
  ResourceSnapshot snapshot;
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  snapshot.processors = processors > 0 ? static_cast<std::uint64_t>(processors) : 0;
  const auto meminfo = readSmallFile(files.meminfo);
  if (!meminfo) return snapshot;
  const auto total = meminfoBytes(*meminfo, "MemTotal");
  const auto available = meminfoBytes(*meminfo, "MemAvailable");
  const auto pressureHigh = memoryPressureHigh(files.memoryPressure);
  // Without all three values the snapshot is returned early, never having been marked ok.
  if (!total || !available || !pressureHigh) return snapshot;
  const auto thermal = monitor.pressure(static_cast<std::uint64_t>(std::max<std::int64_t>(core::platform::monotonic_ms(), 0)));
  // The total must fit a signed 64-bit integer because the channel sends it as one; the available
  // amount is covered by being no larger. An unknown thermal level passes, but a missing one does
  // not.
  if (*total == 0 || *total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      *available > *total || snapshot.processors == 0 || !thermal) {
    return snapshot;
  }
  snapshot.total = *total;
  snapshot.available = *available;
  // Below 5 % of the total, or nothing available at all.
  snapshot.lowMemory = *pressureHigh || *available == 0 || *available < (*total + 19) / 20;
  snapshot.thermalPressure = *thermal;
  snapshot.ok = true;
  return snapshot;
}

ResourcesChannel::ResourcesChannel(channel::Registry& channels, const ThermalMonitor& monitor, ResourceFiles files)
    : channels_(channels) {
  // The handler owns its copy of the file paths but only refers to the monitor, which must
  // therefore outlive the registration.
  channels_.setHandler(kResourcesChannel, [&monitor, files = std::move(files)](
                                              const std::string& method, channel::Value, channel::Reply reply) {
    if (method != "snapshot") {
      reply.notImplemented();
      return;
    }
    const ResourceSnapshot snapshot = readResources(files, monitor);
    if (!snapshot.ok) {
      reply.error("resources_unavailable", "Cannot read current device resources.");
      return;
    }
    auto integer = [](std::uint64_t value) { return channel::Value(static_cast<std::int64_t>(value)); };
    reply.success(channel::Map{{"total_memory_bytes", integer(snapshot.total)},
                               {"available_memory_bytes", integer(snapshot.available)},
                               {"low_memory_threshold_bytes", std::int64_t{0}},
                               {"low_memory", snapshot.lowMemory},
                               {"thermal_pressure", thermalPressureName(snapshot.thermalPressure)},
                               {"processor_count", integer(snapshot.processors)}});
  });
}

// Removes the handler along with its reference to the monitor. The registry must still exist at
// this point.
ResourcesChannel::~ResourcesChannel() { channels_.clearHandler(kResourcesChannel); }

}  // namespace host::resources
