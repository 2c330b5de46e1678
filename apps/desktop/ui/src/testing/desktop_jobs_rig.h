// The desktop jobs service over a device sync online with two incoming
// channels from the laptop D2, with fakes for this desktop's own models and
// provider, and D2 as a scripted paired desktop for the client role: the
// rig of the tests and benchmarks of both job roles.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/desktop_jobs.h"
#include "testing/device_sync_rig.h"

namespace desktop_jobs_fixture {

using namespace device_sync_fixture;
using zelvan::ui::DesktopJobsService;
using zelvan::ui::GenerationSession;
using zelvan::ui::HostModels;
using zelvan::ui::Latch;
using zelvan::ui::ProviderConfig;
using zelvan::ui::ProviderService;

// Channel 3 opened by the approved laptop D2 to this desktop.
constexpr const char* kIncoming =
    R"([{"id":3,"incoming":true,"peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"}},)"
    R"({"id":4,"incoming":true,"peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"}}])";
constexpr const char* kPeer = R"({"account_id":"A","device_id":"D2","endpoint_id":"e2"})";
// A Gemma model and a Whisper model with its voice-activity model.
constexpr const char* kSettings =
    R"({"notes_model":"gemma","gemma_sha256":"G1","whisper_model":"base","whisper_sha256":"W1","vad_sha256":"V1"})";
constexpr const char* kGemmaOffer = R"({"id":"gemma/G1","kind":"gemma","context_tokens":4096,"chunk_bytes":6000})";
constexpr const char* kWhisperOffer =
    R"({"id":"whisper/base/W1/vad/V1","kind":"whisper","context_tokens":0,"chunk_bytes":32768,"supports_vad":true})";
constexpr const char* kPlainWhisperOffer =
    R"({"id":"whisper/base/W1","kind":"whisper","context_tokens":0,"chunk_bytes":32768,"supports_vad":false})";
// A valid provider configuration as JSON text.
inline std::string providerText() {
  Value provider = json(
      R"({"model":"m","context_tokens":8192,"token_parameter":"max_tokens","authentication":"bearer",)"
      R"("stream":true,"vision":false,"options":{}})");
  provider.set("base_url", "https:/" "/api.test/v1");
  return text(provider);
}

inline Value incomingStatus() {
  Value status = onlineStatus();
  status.set("processing_channels", json(kIncoming));
  return status;
}

constexpr const char* kGemmaSubmitText =
    R"({"action":"submit","input":{"model_id":"gemma/G1","job_id":"j","index":0,"system_prompt":"Notes.",)"
    R"("segments":["one","two"],"context_tokens":2048,"max_output_tokens":512}})";
constexpr const char* kGemmaInputText =
    R"({"model_id":"gemma/G1","job_id":"j","index":0,"system_prompt":"Notes.","segments":["one","two"],)"
    R"("context_tokens":2048,"max_output_tokens":512})";

// This desktop's models: offers as set, a transcription answering set
// segments, and a generation that streams its texts as checkpoints,
// waiting for `hold` (when set) before the last one.
class FakeHostModels final : public HostModels {
 public:
  Value offers = Value::array();
  std::optional<Latch> offersHold;
  bool offersFail = false;
  std::deque<QString> stream;
  std::optional<Latch> hold;
  std::vector<std::string> calls;
  std::vector<Value> generated;
  std::vector<std::int64_t> samples;
  bool running = false;
  bool stopped = false;

  QCoro::Task<Value> noteOffers(Value) override {
    calls.push_back("noteOffers");
    const Value answer = offers;
    if (offersHold) {
      const Latch gate = *offersHold;
      co_await gate;
    }
    if (offersFail) throw StorageFailure("busy", "Another model job is active.");
    co_return Value(answer);
  }
  QCoro::Task<std::vector<Value>> transcribePrepared(Value, QString path, std::int64_t count) override {
    calls.push_back("transcribePrepared " + path.toStdString());
    samples.push_back(count);
    std::vector<Value> segments;
    segments.push_back(json(R"({"start_ms":0,"end_ms":900,"text":"hello","speaker":"x"})"));
    co_return segments;
  }
  std::optional<QString> detectedLanguage() const override { return QStringLiteral("en"); }
  QCoro::Task<> generatePrepared(Value, Value prepared, std::int64_t context,
                                 GenerationSession::CheckpointFunction checkpoint) override {
    calls.push_back("generatePrepared " + std::to_string(context));
    generated.push_back(prepared);
    running = true;
    const std::deque<QString> texts = stream;
    std::size_t sent = 0;
    for (const QString& raw : texts) {
      sent += 1;
      if (sent == texts.size() && hold) {
        const Latch gate = *hold;
        co_await gate;
      }
      if (stopped) break;
      co_await checkpoint(0, raw, sent == texts.size());
    }
    running = false;
    if (stopped) throw StorageFailure("cancelled", "Local processing cancelled.");
  }
  QCoro::Task<> cancel() override {
    calls.push_back("cancel");
    if (running) stopped = true;
    if (hold) hold->open();
    co_return;
  }
  bool busy() const override { return running; }
};

class FakeProviderModels final : public ProviderService {
 public:
  std::vector<QString> parts;
  std::vector<std::string> calls;
  bool running() const override { return false; }
  void cancel() override { calls.push_back("cancel"); }
  QCoro::Task<> generate(ProviderConfig, QString) override { co_return; }
  QCoro::Task<QString> testConnection(ProviderConfig, std::optional<QString>, bool) override { co_return QString(); }
  QCoro::Task<std::vector<QString>> discoverModels(ProviderConfig, std::optional<QString>, bool) override {
    co_return std::vector<QString>{};
  }
  QCoro::Task<> generatePrepared(ProviderConfig config, Value, OnPart onPart, std::function<bool()>) override {
    calls.push_back("generatePrepared " + config.model().toStdString());
    std::int64_t index = 0;
    for (const QString& raw : parts) {
      index += 1;
      co_await onPart(0, raw, index == std::int64_t(parts.size()));
    }
  }
};

inline QCoro::Task<> countInterruption(int* count) {
  *count += 1;
  co_return;
}

// A device sync online with two incoming channels from D2, the desktop jobs
// over it with the rig's engine and the fakes.
struct JobsRig {
  Rig rig;
  FakeHostModels models;
  FakeProviderModels provider;
  int interruptions = 0;
  // The progress lines shown, in order.
  std::vector<std::string> progress;
  bool idle = true;
  std::unique_ptr<DesktopJobsService> jobs;

  explicit JobsRig(std::string_view direct = "{}") {
    goOnline(rig, incomingStatus(), direct);
    rig.engine.answers["extraction/capabilities"].data = json(R"({"available":true})");
    models.offers.push(json(kGemmaOffer));
    models.offers.push(json(kWhisperOffer));
    jobs = std::make_unique<DesktopJobsService>(
        rig.engine, Value::object(), [this]() { return idle; }, *rig.sync, models, [this](const QString& line) { progress.push_back(line.toStdString()); }, provider,
        [this]() { return countInterruption(&interruptions); });
  }
  void configure(std::string_view settings = kSettings) { wait(jobs->configure(json(settings))); }
  std::function<bool()> allowed(std::int64_t channel = 3) {
    DeviceSync* sync = rig.sync.get();
    return [sync, channel]() { return sync->processingAllowed(channel, true); };
  }
  Value request(std::string_view command, std::int64_t channel = 3) {
    Value request = json(R"({"id":7})");
    request.set("channel", channel);
    request.set("peer", json(kPeer));
    request.set("command", json(command));
    return request;
  }
  Value ask(std::string_view command, std::int64_t channel = 3) {
    return wait(jobs->answer(request(command, channel), allowed(channel)));
  }
  // The engine commands of the job store, as "action" texts.
  std::vector<std::string> jobActions() const {
    std::vector<std::string> actions;
    for (const Value& call : rig.engine.calls) {
      if (call.find("op")->as_string() != "desktop_job") continue;
      actions.push_back(call.find("command")->find("action")->as_string());
    }
    return actions;
  }
  std::vector<Value> jobCommands(std::string_view action) const {
    std::vector<Value> found;
    for (const Value& call : rig.engine.calls) {
      const Value* command = call.find("command");
      if (call.find("op")->as_string() == "desktop_job" && command->find("action")->as_string() == action) {
        found.push_back(*command);
      }
    }
    return found;
  }
  int routeCount(std::string_view route) const {
    int count = 0;
    for (const std::string& name : rig.engine.routes()) count += name == route ? 1 : 0;
    return count;
  }
  // A stored note job that the engine starts with `input` under attempt "a1".
  void storeJob(std::string_view kind, std::string_view input) {
    rig.engine.answers["desktop_job/incoming"].data =
        json(R"({"result":"snapshot","job_id":"j","index":0,"state":"queued","attempt":null,"raw":"","offset":0,"next":0,"more":false,"reason":null})");
    Value started = json(R"({"attempt":"a1"})");
    started.set("kind", Value(kind));
    started.set("input", json(input));
    rig.engine.answers["desktop_job/start"].data = started;
  }
  // The stored Gemma note job submitted and hosted: its model sends
  // "Draft" and waits for `hold` before "Done".
  void hostHeldNoteJob(const Latch& hold) {
    storeJob("notes", kGemmaInputText);
    models.stream = {"Draft", "Done"};
    models.hold = hold;
    ask(kGemmaSubmitText);
  }
};

// --- This device as a client of the paired desktop D2 ---

constexpr const char* kChosenDesktop =
    R"({"processing_target":{"kind":"desktop","peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"}}})";
constexpr const char* kTranslationOffers =
    R"({"result":"capabilities","models":[{"id":"gemma/G1","kind":"gemma","context_tokens":4096},)"
    R"({"id":"translate/gemma/G1","kind":"translation","context_tokens":4096},)"
    R"({"id":"translate/texts-v2/gemma/G1","kind":"translation","context_tokens":4096},)"
    R"({"id":"translate/plain-v1/gemma/G1","kind":"translation","context_tokens":4096}]})";

// The connection's status with channel 5 open to the chosen desktop D2.
inline Value desktopClientStatus() {
  Value status = incomingStatus();
  status.find("processing_channels")
      ->push(json(R"({"id":5,"incoming":false,"peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"}})"));
  return status;
}

// A paired desktop behind the scripted transport: each poll answers the
// processing calls sent since the last one. A job action's answers are
// used in turn, the last one for every later call; an answer with "error"
// fails the call with that transport error.
struct ScriptedDesktop {
  JobsRig& jobs;
  std::map<std::string, std::deque<Value>> answers;
  std::vector<Value> commands;
  std::size_t seen = 0;
  // The connection's status in every poll.
  Value status = desktopClientStatus();
  // Shapes each answer after the command it answers, when set.
  std::function<void(const Value& command, Value& answer)> answering;

  explicit ScriptedDesktop(JobsRig& rig) : jobs(rig) {
    answers["capabilities"].push_back(json(kTranslationOffers));
    answers["release"].push_back(json(R"({"result":"released"})"));
    jobs.rig.script->duringPoll = [this]() { answerCalls(); };
  }
  void script(std::string_view action, const std::vector<std::string>& replies) {
    std::deque<Value>& queue = answers[std::string(action)];
    queue.clear();
    for (const std::string& reply : replies) queue.push_back(json(reply));
  }
  Value next(const std::string& action) {
    std::deque<Value>& queue = answers[action];
    if (queue.empty()) return json(R"({"result":"rejected","code":"unknown_action"})");
    Value answer = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return answer;
  }
  void answerCalls() {
    Value document = json(R"({"requests":[],"jobs":{"replies":[]}})");
    document.set("status", status);
    const std::vector<Value>& log = jobs.rig.script->log;
    for (; seen < log.size(); ++seen) {
      const Value& sent = log[seen];
      const std::string action = sent.find("action")->as_string();
      if (action != "processing_open" && action != "processing_request") continue;
      Value reply = Value::object();
      reply.set("id", *sent.find("id"));
      Value value;
      if (action == "processing_open") {
        value = json(R"({"channel":5})");
      } else if (action == "processing_request") {
        commands.push_back(*sent.find("command"));
        value = next(commands.back().find("action")->as_string());
        if (answering) answering(commands.back(), value);
      }
      if (const Value* error = value.find("error")) {
        reply.set("error", *error);
      } else {
        reply.set("value", value);
      }
      document.find("jobs")->find("replies")->push(std::move(reply));
    }
    jobs.rig.script->polls.push_front(document);
  }
  // The actions of the commands sent on the channel, in order.
  std::vector<std::string> actions() const {
    std::vector<std::string> names;
    for (const Value& command : commands) names.push_back(command.find("action")->as_string());
    return names;
  }
  std::vector<Value> sent(std::string_view action) const {
    std::vector<Value> found;
    for (const Value& command : commands) {
      if (command.find("action")->as_string() == action) found.push_back(command);
    }
    return found;
  }
};

// Polls and moves the clock on 50 ms a turn until the task ends. Its one
// limit is two minutes of real time, which only a hang reaches: a count of
// turns is used up by slow polls under load.
template <class Result>
void driveClient(JobsRig& rig, const std::shared_ptr<Outcome<Result>>& outcome) {
  const QDeadlineTimer hang(std::chrono::minutes(2));
  while (!outcome->done && !hang.hasExpired()) {
    wait(rig.rig.sync->poll());
    QCoreApplication::processEvents();
    if (!outcome->done) rig.rig.advanceMs(50);
  }
}

// The ids of the published offers with their chunk sizes: "id:chunk".
inline QStringList offerList(const DesktopJobsService& jobs) {
  QStringList list;
  for (const Value& offer : jobs.offers().as_array()) {
    list.push_back(QString::fromStdString(offer.find("id")->as_string() + ":" +
                                          std::to_string(*offer.find("chunk_bytes")->to_i64())));
  }
  return list;
}

}  // namespace desktop_jobs_fixture
