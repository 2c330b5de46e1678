/*
 * Turns the host's raw resource answer into a checked JSON reading and uses it to decide whether a
 * local AI job may start and go on. A reading passes from the channel through conversion and
 * validation to the guard, whose plan step sends it to the engine and gets back a budget, with or
 * without a reason to defer. Admission, boundary re-checks and the background watch share that
 * step but differ in how they report failures. The guard's state is shared with its coroutines,
 * which look at its closed flag again after waiting.
 */
#include "generation/device_resources.h"

#include <array>
#include <string_view>

#include "engine/waits.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// The spellings accepted for "thermal_pressure". The comparison is exact, so a reading with
// another word, such as "hot", is refused as a whole.
constexpr std::array<std::string_view, 5> kThermalStates = {"unknown", "nominal", "moderate", "elevated", "critical"};

// A channel value as JSON; none for bytes, which JSON cannot hold.
std::optional<Value> channelValueAsJson(const channel::Value& value) {
  using Kind = channel::Value::Kind;
  // A list or map converts completely or not at all: one bytes value at any depth makes the whole
  // result none, which resourceReadingFrom reports as an unavailable reading.
  switch (value.kind()) {
    case Kind::null:
      return Value();
    case Kind::boolean:
      return Value(*value.get<bool>());
    case Kind::int32:
      return Value(*value.get<std::int32_t>());
    case Kind::int64:
      return Value(*value.get<std::int64_t>());
    case Kind::real:
      // Reals stay floating point even when whole, so 8.0 sent as a memory size later fails the
      // integer check instead of passing as 8.
      return Value::float64(*value.get<double>());
    case Kind::string:
      return Value(*value.get<std::string>());
    case Kind::bytes:
      return std::nullopt;
    case Kind::list: {
      Value list = Value::array();
      for (const channel::Value& item : *value.get<channel::List>()) {
        auto converted = channelValueAsJson(item);
        if (!converted) return std::nullopt;
        list.push(std::move(*converted));
      }
      return list;
    }
    case Kind::map: {
      Value map = Value::object();
      for (const auto& [key, item] : *value.get<channel::Map>()) {
        auto converted = channelValueAsJson(item);
        if (!converted) return std::nullopt;
        map.append(key, std::move(*converted));
      }
      return map;
    }
  }
  return std::nullopt;
}

// None covers a missing key, a value of another kind and an integer that to_i64 cannot give, so
// callers need one test for all three.
std::optional<std::int64_t> integerMember(const Value& reading, std::string_view key) {
  const Value* value = reading.find(key);
  return value != nullptr && value->is_integer() ? value->to_i64() : std::nullopt;
}

bool validReading(const Value& reading) {
  const auto total = integerMember(reading, "total_memory_bytes");
  const auto available = integerMember(reading, "available_memory_bytes");
  const auto threshold = integerMember(reading, "low_memory_threshold_bytes");
  const auto processors = integerMember(reading, "processor_count");
  if (!total || !available || !threshold || !processors) return false;
  // Available memory may equal the total, and zero is allowed for available memory and for the
  // threshold. A total or a processor count of zero is refused.
  if (*total <= 0 || *available < 0 || *available > *total || *threshold < 0 || *processors <= 0) return false;
  const Value* low = reading.find("low_memory");
  if (low == nullptr || !low->is_bool()) return false;
  const Value* thermal = reading.find("thermal_pressure");
  if (thermal == nullptr || !thermal->is_string()) return false;
  for (std::string_view state : kThermalStates) {
    if (thermal->as_string() == state) return true;
  }
  return false;
}

// The answer's "defer_reason": none when absent or null; an answer that is
// no object or gives another kind of reason is unusable.
std::optional<QString> deferReason(const Value& answer) {
  if (!answer.is_object()) throw resourcesUnavailable();
  const Value* reason = answer.find("defer_reason");
  if (reason == nullptr || reason->is_null()) return std::nullopt;
  if (!reason->is_string()) throw resourcesUnavailable();
  return QString::fromStdString(reason->as_string());
}

// Two decimals, so 2684354560 bytes read "2.50". The cast comes before the division; dividing the
// integers would drop the fraction.
QString gib(std::int64_t bytes) { return QString::number(static_cast<double>(bytes) / kGiB, 'f', 2); }

// Used for wording a failure that is already decided, so a figure the engine left out counts as
// zero instead of replacing that failure with another.
std::int64_t memberOrZero(const Value& map, std::string_view key) {
  const Value* value = map.find(key);
  const auto number = value != nullptr ? value->to_i64() : std::nullopt;
  return number.value_or(0);
}

// The last line serves "whisper" and also any name not listed above, so a new model needs its own
// line here to be named correctly to the user.
QString displayName(const std::string& model) {
  if (model == "gguf") return QStringLiteral("desktop model");
  if (model == "search_embedding") return QStringLiteral("meaning search");
  if (model == "rudozazirer") return QStringLiteral("speaker identification");
  if (model == "separation") return QStringLiteral("voice separation");
  return QStringLiteral("Whisper");
}

}  // namespace

StorageFailure resourcesUnavailable() {
  return {"resources_unavailable",
          "Cannot check current device resources. Local AI has been deferred; your recordings are safe."};
}

// The engine's reason is kept as the failure's code even when the text is the general one about
// memory: "model_unavailable" keeps its code but gets the low memory message.
StorageFailure pressureFailure(const QString& reason) {
  if (reason == "thermal_pressure") {
    return {reason, "Local AI stopped because the device is hot. Let it cool before retrying. Your recording is safe."};
  }
  return {reason,
          "Local AI stopped because the device is low on memory. Close other apps or use a smaller model. Your "
          "recording is safe."};
}

Value resourceReadingFrom(const channel::CallResult& answer) {
  // A successful call can still carry null or a list; asking for the map pointer refuses these
  // before any conversion.
  if (!answer.ok() || answer.value.get<channel::Map>() == nullptr) throw resourcesUnavailable();
  auto reading = channelValueAsJson(answer.value);
  if (!reading || !validReading(*reading)) throw resourcesUnavailable();
  return std::move(*reading);
}

QCoro::Task<Value> readPlatformDeviceResources(channel::Registry& channels) {
  const channel::CallResult answer = co_await channels.invoke(kResourcesChannelName, "snapshot", channel::Value());
  co_return resourceReadingFrom(answer);
}

QCoro::Task<Value> readDeviceResources(channel::Registry& channels) { return readPlatformDeviceResources(channels); }

ResourceReader deviceResourceReader(channel::Registry& channels) {
  // The reader holds a reference to the registry, so the registry must outlive every copy of the
  // reader, including the one a guard keeps.
  return [&channels] { return readDeviceResources(channels); };
}

// Held by shared pointer so that a check waiting on the reader or the engine can finish after the
// guard itself is destroyed. The backend and the clock are plain references that this does not
// keep alive.
struct InferenceGuard::State {
  State(NotebookApi& backend, std::string model, std::int64_t modelBytes, PressureCallback onPressure,
        ResourceReader readResources, channel::Clock& clock, Options options)
      : backend(backend),
        model(std::move(model)),
        modelBytes(modelBytes),
        onPressure(std::move(onPressure)),
        readResources(std::move(readResources)),
        clock(clock),
        options(std::move(options)) {}

  NotebookApi& backend;
  std::string model;
  std::int64_t modelBytes;
  PressureCallback onPressure;
  ResourceReader readResources;
  channel::Clock& clock;
  Options options;
  // Empty until the watch starts, after closing, and for the whole life of a guard that listens to
  // change events instead.
  std::optional<channel::Clock::TimerId> timer;
  QMetaObject::Connection subscription;
  // Goes from false to true once and is never reset, so a closed guard cannot watch again.
  bool closed = false;
  // Set while a check runs. Ticks arriving meanwhile set the flag below instead of starting a
  // second check alongside.
  bool checking = false;
  bool again = false;
};

InferenceGuard::InferenceGuard(NotebookApi& backend, std::string modelName, std::int64_t modelBytes,
                               PressureCallback onPressure, ResourceReader readResources, channel::Clock& clock,
                               Options options)
    : state_(std::make_shared<State>(backend, std::move(modelName), modelBytes, std::move(onPressure),
                                     std::move(readResources), clock, std::move(options))) {}

InferenceGuard::~InferenceGuard() { close(); }

bool InferenceGuard::closed() const { return state_->closed; }

void InferenceGuard::close() { closeState(*state_); }

// Takes the state rather than the guard, so a check can close the watch when it holds nothing but
// the state. Both handles are exchanged for empty ones, which makes a second call harmless.
void InferenceGuard::closeState(State& state) {
  state.closed = true;
  if (state.timer) state.clock.stop(*std::exchange(state.timer, std::nullopt));
  QObject::disconnect(std::exchange(state.subscription, {}));
}

// Builds the budget command, asks the engine and, at admission, lays the model's own placement
// over the answer. The state is taken by value so that the coroutine's frame keeps it alive across
// the waits.
QCoro::Task<Value> InferenceGuard::plan(std::shared_ptr<State> state, Value reading, bool running,
                                        std::optional<std::int64_t> remainingAudioSamples) {
  const std::string& model = state->model;
  const bool rudozazirer = model == "rudozazirer";
  const bool separation = model == "separation";
  Value command = Value::object();
  command.append("op", rudozazirer ? "rudozazirer_budget" : separation ? "separation_budget" : "inference_budget");
  command.append("resources", reading);
  if (rudozazirer) command.append("streaming", state->options.streamingRudozazirer);
  command.append("model_bytes", state->modelBytes);
  // The budget kind can differ from the model's name: "local_notes" with budgetKind "gguf" is sent
  // as kind "gguf". The audio test below still goes by the model name.
  if (!rudozazirer && !separation) command.append("kind", state->options.budgetKind.value_or(model));
  if (rudozazirer || separation || model == "whisper") {
    // A boundary passes what is left of the audio; otherwise the job's full length counts.
    command.append("audio_samples", remainingAudioSamples.value_or(state->options.audioSamples));
  }
  command.append("running", running || static_cast<bool>(state->options.admissionPlan));
  Value answer = co_await state->backend.call(std::move(command));
  // Placement is skipped for a running job and for a deferred one, so the model's plan is not
  // asked about a job that will not start. When running, the answer goes back unexamined and the
  // caller reads its reason.
  if (running || !state->options.admissionPlan || deferReason(answer)) co_return answer;
  const Value placement = co_await state->options.admissionPlan(reading);
  if (!placement.is_object()) throw resourcesUnavailable();
  // Placement values win and the rest stays: a budget with context_tokens 4096 and threads 4,
  // under a plan with context_tokens 2048, gives 2048 and 4.
  for (const core::json::Member& member : placement.as_object()) answer.set(member.name, member.value);
  co_return answer;
}

QCoro::Task<Value> InferenceGuard::start() {
  const std::shared_ptr<State> state = state_;
  Value reading;
  Value answer;
  std::optional<QString> reason;
  // Whatever goes wrong in the reader, the engine or the placement plan becomes one failure code
  // here. Deferrals are thrown after this block, since the catch would otherwise replace their
  // codes too.
  try {
    reading = co_await state->readResources();
    answer = co_await plan(state, reading, false, std::nullopt);
    reason = deferReason(answer);
  } catch (...) {
    throw resourcesUnavailable();
  }
  if (!reason) {
    // The guard may have been closed while the engine was answering. The budget is still returned,
    // but no watch begins.
    if (!state->closed) startWatch(state);
    co_return answer;
  }
  if (*reason == "insufficient_memory") throw insufficientMemory(answer, reading);
  throw pressureFailure(*reason);
}

// Asks about a stop twice: first to spare the reading and the request, then again because the job
// may have been stopped during them. With engineLoaded false the request counts as an admission,
// so a placement plan is applied again.
QCoro::Task<Value> InferenceGuard::boundary(BoundaryOptions options) {
  const std::shared_ptr<State> state = state_;
  if (options.checkStopped) options.checkStopped();
  Value reading = co_await state->readResources();
  Value answer = co_await plan(state, std::move(reading), options.engineLoaded, options.remainingAudioSamples);
  if (options.checkStopped) options.checkStopped();
  if (const auto reason = deferReason(answer)) throw pressureFailure(*reason);
  co_return answer;
}

void InferenceGuard::startWatch(const std::shared_ptr<State>& state) {
  // A weak pointer, so the stored tick does not prolong the state's life; a tick that comes after
  // the state is gone does nothing.
  const std::weak_ptr<State> watched = state;
  auto tick = [watched] {
    if (auto alive = watched.lock()) runDetached(check(std::move(alive)));
  };
  if (state->options.resourceChanges != nullptr) {
    state->subscription = QObject::connect(state->options.resourceChanges, &ResourceChanges::reading, tick);
  } else {
    state->timer = state->clock.periodic(kWatchInterval, tick);
  }
}

QCoro::Task<> InferenceGuard::check(std::shared_ptr<State> state) {
  if (state->closed) co_return;
  if (state->checking) {
    state->again = true;
    co_return;
  }
  state->checking = true;
  do {
    // Cleared before the check, not after it, so that a tick during the wait is not lost. Several
    // such ticks lead to a single further check.
    state->again = false;
    co_await checkOnce(state);
  } while (state->again && !state->closed);
  state->checking = false;
}

QCoro::Task<> InferenceGuard::checkOnce(std::shared_ptr<State> state) {
  std::optional<QString> reason;
  try {
    Value reading = co_await state->readResources();
    // Closing during the reading spares the engine a request whose answer nobody would use.
    if (state->closed) co_return;
    const Value answer = co_await plan(state, std::move(reading), true, std::nullopt);
    reason = deferReason(answer);
  } catch (...) {
    logCaught();
    co_return;  // this tick has no effect; the next one tries again
  }
  if (state->closed || !reason) co_return;
  // Closed before the callback runs, so the callback is called at most once and already sees the
  // guard as closed. The state held by this coroutine stays valid even if the callback destroys
  // the guard.
  closeState(*state);
  if (state->onPressure) state->onPressure(pressureFailure(*reason));
}

StorageFailure InferenceGuard::insufficientMemory(const Value& answer, const Value& reading) const {
  const State& state = *state_;
  const std::int64_t needed = memberOrZero(answer, "estimated_job_bytes") + memberOrZero(answer, "reserve_bytes");
  const std::int64_t available = memberOrZero(reading, "available_memory_bytes");
  const std::int64_t total = memberOrZero(reading, "total_memory_bytes");
  // Rounded up to whole MiB: 2560 MiB needed with 1228.8 available is 1331.2 short, shown as 1332.
  // When the engine defers although the figures would fit, this shows 0 rather than a negative
  // number.
  const std::int64_t shortBy = needed > available ? (needed - available + kMiB - 1) / kMiB : 0;
  QString advice;
  if (state.model == "rudozazirer") {
    advice = state.options.streamingRudozazirer
                 ? "Speaker identification uses a streaming model; this estimate is for loading its weights and "
                   "workspace."
                 : "Try after closing other apps. Longer recordings require more memory.";
  } else if (state.model == "separation") {
    advice = "Close other apps and try again.";
  } else {
    advice = "Close other apps or select a smaller model.";
  }
  return {"insufficient_memory",
          "Local " + displayName(state.model) + " needs about " + gib(needed) +
              " GiB of available memory, including a safety reserve. Available now: " + gib(available) +
              " GiB (short by " + QString::number(shortBy) + " MiB); total physical RAM: " + gib(total) +
              " GiB. The operating system and other apps use the remainder. RAM expansion uses storage and does not "
              "increase this physical memory budget. " +
              advice + " Your recording is safe."};
}

}  // namespace zelvan::ui
