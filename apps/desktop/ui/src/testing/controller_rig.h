// The notebook controller over the real engine (through the logging engine,
// whose log gives the commands back in order) or the scripted one, with
// recording sessions, a player and a clock of the test's own: the rig of the
// controller's tests.
#pragma once

#include "app/controller.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>

#include <QCoro/QCoroFuture>

#include "app/stand_in_services.h"
#include "channel/src/registry.h"
#include "engine/lifecycle_policy.h"
#include "engine_log.h"
#include "event_pump.h"
#include "fake_notebook_control.h"
#include "fake_recorder.h"
#include "json/parse.h"
#include "json/write.h"
#include "scripted_playback.h"
#include "scripted_recording_session.h"
#include "session_helpers.h"

#include "engine/waits.h"
#include "memory_key_storage.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::ScriptedPlayback;
using zelvan::testing::FakeNotebook;
using zelvan::testing::FakeRecorder;
using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::CaptureSource;
using zelvan::ui::CaptureSourceStatus;
using zelvan::ui::Latch;
using zelvan::ui::LifecycleState;
using zelvan::ui::NativeBindings;
using zelvan::ui::Note;
using zelvan::ui::NotebookBackend;
using zelvan::ui::NotebookController;
using zelvan::ui::Platform;
using zelvan::ui::RecordingSession;
using zelvan::ui::ServiceRecord;
using zelvan::ui::StorageFailure;

namespace controller_fixture {

using desktop_testing::ScriptedSession;

// The text must be valid JSON, since the parse result is dereferenced without a check.
inline Value parsed(const std::string& text) { return std::move(*core::json::parse(text)); }

// The engine commands, closes and capture priorities that reached the
// engine, as "op", "close" and "priority 1" or "priority 0".
inline std::vector<std::string> describe(const Value& entries) {
  // Entries with other function names are dropped. A command with a top-level query shows it in
  // quotes: op "search" with query "tea" gives "search 'tea'".
  std::vector<std::string> described;
  for (const Value& entry : entries.as_array()) {
    const std::string fn = entry.find("fn")->as_string();
    if (fn == "call") {
      const Value command = parsed(entry.find("text")->as_string());
      std::string text = command.find("op")->as_string();
      if (const Value* query = command.find("query")) text += " '" + query->as_string() + "'";
      described.push_back(text);
    } else if (fn == "close") {
      described.push_back("close");
    } else if (fn == "capture_priority") {
      described.push_back(std::string("priority ") + (entry.find("reserved")->as_bool() ? "1" : "0"));
    }
  }
  return described;
}

// Puts the log's entries into one array so that both engines go through describe and their calls
// compare as the same strings.
inline std::vector<std::string> loggedCalls(const QString& path) {
  Value entries = Value::array();
  for (Value& entry : desktop_testing::loggedEntries(path)) entries.push(std::move(entry));
  return describe(entries);
}

using desktop_testing::loggedCommands;

// The "patch" of every "patch_settings" that reached the logging engine.
inline std::vector<Value> loggedPatches(const QString& path) {
  std::vector<Value> patches;
  for (const Value& command : loggedCommands(path, "patch_settings")) patches.push_back(*command.find("patch"));
  return patches;
}

// An empty string stands for no patch at all and gives an empty list; other text gives a list of
// one, ready to compare with loggedPatches.
inline std::vector<Value> patchesOf(const std::string& expected) {
  if (expected.empty()) return {};
  return {parsed(expected)};
}

const char* const kProvider =
    R"({"base_url":"https://api.example.test/v1/chat/completions","model":"m","context_tokens":8192,)"
    R"("token_parameter":"max_tokens","authentication":"bearer","stream":false,"vision":false,"options":{}})";

// Creates the parent folders first, as QFile does not. A failing QVERIFY returns from this helper
// only, so the calling test goes on.
inline void writeFile(const QString& path) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write("model");
}

// Half a second (or `milliseconds`) of a 440 Hz tone, 16 kHz mono 16-bit
// PCM.
inline void writeTone(const QString& path, int milliseconds = 500) {
  const int rate = 16000;
  // The default 500 ms gives 16000 / 1000 * 500 = 8000 samples, or 16000 bytes of data.
  const int samples = rate / 1000 * milliseconds;
  QByteArray data;
  for (int i = 0; i < samples; ++i) {
    // The peak of 8000 stays well inside the 16-bit range, so the cast can't overflow.
    const auto sample = static_cast<qint16>(8000 * std::sin(2 * 3.14159265358979 * 440 * i / rate));
    data.append(static_cast<char>(sample & 0xff));
    data.append(static_cast<char>((sample >> 8) & 0xff));
  }
  // WAV numbers are little-endian whatever the host: 16000, or 0x3E80, becomes the bytes 80 3E 00
  // 00.
  const auto le32 = [](quint32 v) {
    QByteArray b(4, 0);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
  };
  const auto le16 = [](quint16 v) {
    QByteArray b(2, 0);
    b[0] = static_cast<char>(v & 0xff);
    b[1] = static_cast<char>(v >> 8);
    return b;
  };
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk, 8 of the data
  // header and then the samples, so 36 + 16000 = 16036 for the default tone. The format fields are
  // PCM, one channel, the sample rate, bytes per second, 2 bytes per frame and 16 bits.
  QByteArray wav = "RIFF" + le32(36 + data.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(rate) +
                   le32(rate * 2) + le16(2) + le16(16) + "data" + le32(data.size()) + data;
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(wav);
}

// The calls of the stand-ins that start with `prefix`.
inline std::vector<QString> callsOf(const ServiceRecord& record, const QString& prefix) {
  std::vector<QString> calls;
  for (const QString& call : record.calls) {
    if (call.startsWith(prefix)) calls.push_back(call);
  }
  return calls;
}

const char* const kNoteA = R"({"title":"A","version":1,"capture":{"recording_id":"a","state":"ready"}})";
const char* const kNoteB = R"({"title":"B","version":1,"capture":{"recording_id":"b","state":"ready"}})";
// Carries the same code and message as the StorageFailure that failing(true) throws.
const char* const kDiskFailure = R"({"ok":false,"error":{"code":"io","message":"Disk unavailable."}})";

// The data goes in as it is, so it must already be JSON: "[1]" gives {"ok":true,"data":[1]}, and a
// string needs its own quotes.
inline std::string okEnvelope(const std::string& data) { return R"({"ok":true,"data":)" + data + "}"; }

// A controller over the logging engine on a new notebook, or over the
// scripted engine answering `script`; with `ownSessions`, the controller
// makes its own recording sessions on the test's recorder, and the host
// has no computer-audio channel.
struct Rig {
  // Picks the engine library, opens the notebook on it, fills in the platform and builds the
  // controller last, because the controller needs all of these.
  explicit Rig(bool scripted, const Value& script = Value::object(), bool ownSessions = false,
               zelvan::ui::SecureKeyStorage* keys = nullptr,
               const std::function<void(zelvan::ui::ControllerPlatform&)>& adjust = {}) {
    if (scripted) {
      fake.emplace(QStringLiteral(ZELVAN_FAKE_NOTEBOOK));
      // The script is in place before the open below, which already runs against the scripted
      // engine.
      fake->configure(script);
      bindings = std::make_unique<NativeBindings>(
          zelvan::ui::NativeLibraries{QStringLiteral(ZELVAN_FAKE_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_NOTEBOOK)});
    } else {
      logPath = logFolder.filePath("engine.log");
      // The variable belongs to the whole process, so two logging rigs alive at once would
      // overwrite each other's path. The destructor unsets it for the next test.
      qputenv("ZELVAN_NOTEBOOK_LOG", QFile::encodeName(logPath));
      bindings = std::make_unique<NativeBindings>(zelvan::ui::NativeLibraries{
          QStringLiteral(ZELVAN_LOGGED_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")});
    }
    backend = wait(NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), *bindings));
    zelvan::ui::ControllerPlatform platform;
    // The platform gets plain pointers to the rig's own members, which therefore have to outlive
    // the controller.
    platform.clock = &clock;
    platform.playback = &playback;
    if (ownSessions) {
      platform.recorder = &recorder;
      platform.channels = &channels;
    } else {
      platform.microphoneSession = &microphone;
      platform.desktopSession = &desktop;
    }
    platform.record = record;
    platform.deviceLanguage = QStringLiteral("en-US");
    platform.keyStorage = keys;
    // The provider client is scripted.
    platform.providerModels = [](zelvan::ui::ServiceRecordPtr calls) {
      return std::make_unique<zelvan::ui::StandInProviderModels>(std::move(calls));
    };
    platform.assistants = [](zelvan::ui::ServiceRecordPtr calls, const QString& profiles) {
      return std::make_unique<zelvan::ui::StandInAssistants>(std::move(calls), profiles);
    };
    // Runs after the defaults are set and before the controller is built, so a test can replace
    // any of them.
    if (adjust) adjust(platform);
    controller = std::make_unique<NotebookController>(backend, root.path(), QStringLiteral("scope."),
                                                      root.filePath("models"), platform);
  }
  // Shuts the controller down while the members it uses still exist. This also runs when a test
  // has called shutdown itself, and the controller pointer must still be set by then.
  ~Rig() {
    shutdown();
    qunsetenv("ZELVAN_NOTEBOOK_LOG");
  }
  void shutdown() {
    QFuture<void> done = controller->shutdown();
    wait(awaitFuture(done));
  }
  // Wraps the future in a coroutine task so that wait can run it. The future is taken by value and
  // so lives in the coroutine's frame.
  static QCoro::Task<> awaitFuture(QFuture<void> future) { co_await future; }

  // What reached the engine since the rig was made (the open excluded).
  std::vector<std::string> calls() {
    if (fake) return describe(scriptedCalls());
    return loggedCalls(logPath);
  }
  // Turns the fake's report into the entry form that describe reads. The report lists priorities
  // apart from calls, so they all come after the commands and closes here, and their order
  // relative to those is lost. The log of the logging engine has no such split.
  Value scriptedCalls() {
    Value entries = Value::array();
    const Value report = fake->report();
    for (const Value& call : report.find("calls")->as_array()) {
      if (call.find("fn")->as_string() == "call") entries.push(call);
      if (call.find("fn")->as_string() == "close") entries.push(call);
    }
    for (const Value& flag : report.find("priority")->as_array()) {
      Value entry = Value::object();
      entry.set("fn", "capture_priority");
      // A flag may be a boolean or a number, and a number other than 0 counts as reserved.
      entry.set("reserved", flag.is_bool() ? flag.as_bool() : flag != Value(0));
      entries.push(std::move(entry));
    }
    return entries;
  }

  QTemporaryDir root;
  QTemporaryDir logFolder;
  QString logPath;
  std::optional<FakeNotebook> fake;
  std::unique_ptr<NativeBindings> bindings;
  // Must stay above channels, whose initializer takes this clock.
  channel::FakeClock clock;
  ScriptedPlayback playback;
  ScriptedSession microphone;
  ScriptedSession desktop;
  FakeRecorder recorder;
  channel::LocalRegistry channels{clock};
  std::shared_ptr<ServiceRecord> record = std::make_shared<ServiceRecord>();
  std::shared_ptr<NotebookBackend> backend;
  std::unique_ptr<NotebookController> controller;
};

// Runs the event loop until `done` holds, 20 s of real time at most.
inline void spinUntil(const std::function<bool()>& done) { desktop_testing::pumpUntil(done); }

// The co_return is never reached, but it makes this a coroutine: the exception is kept in the task
// and thrown where it is awaited, not at the call.
inline QCoro::Task<> failing(bool storage) {
  if (storage) throw StorageFailure("io", "Disk unavailable.");
  throw std::runtime_error("unexpected");
  co_return;
}

// The flag is set only once the gate has opened, so a test can check that nothing ran before. It
// must outlive the task, which writes through the pointer.
inline QCoro::Task<> gated(Latch gate, bool* ran) {
  co_await gate;
  *ran = true;
}

}  // namespace controller_fixture
