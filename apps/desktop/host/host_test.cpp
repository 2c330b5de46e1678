#include "host.h"

#include <QLabel>
#include <QPaintEvent>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>

#include "qt_test.h"

namespace {

std::vector<std::string> g_log;

// A view that notes whether the window was visible when it painted.
class PaintProbe : public QWidget {
 public:
  std::vector<bool> visibleAtPaint;

 protected:
  void paintEvent(QPaintEvent*) override { visibleAtPaint.push_back(window()->isVisible()); }
};
PaintProbe* g_probe = nullptr;

int probeEntry(ZelvanHost* host) {
  g_log.push_back("entry");
  g_probe = new PaintProbe;
  host->window->setCentralWidget(g_probe);
  QObject::connect(g_probe, &QObject::destroyed, [] { g_log.push_back("ui released"); });
  host->firstPaint->whenDone([window = host->window] {
    g_log.push_back(window->isVisible() ? "first paint, visible" : "first paint, hidden");
  });
  return 0;
}
int failingEntry(ZelvanHost* host) {
  host->window->setCentralWidget(new QLabel(QStringLiteral("never shown")));
  return 1;
}
int viewlessEntry(ZelvanHost*) { return 0; }

class RecordingChannel : public host::HostChannel {
 public:
  explicit RecordingChannel(std::string name) : name_(std::move(name)) {}
  ~RecordingChannel() override { g_log.push_back(name_ + " released"); }

 private:
  std::string name_;
};

class RecordingAudio : public host::DesktopAudioChannel {
 public:
  ~RecordingAudio() override { g_log.push_back("desktop_audio released"); }
  void complete(QEvent& event) override { completed.push_back(event.type()); }
  std::vector<int> completed;
};

// Notes the events that get past the window's own handling to QObject's.
class ObservedWindow : public host::HostWindow {
 public:
  std::vector<int> reachedBase;

 protected:
  void customEvent(QEvent* event) override { reachedBase.push_back(event->type()); }
};

void recordingParts(host::Host& h) {
  h.setPluginFactory([](channel::PluginKind kind) -> std::unique_ptr<channel::Plugin> {
    g_log.emplace_back(channel::pluginKindName(kind));
    return nullptr;
  });
  h.setChannelFactory([](host::HostWindow& window, channel::Registry&) {
    g_log.push_back("desktop_audio");
    window.setDesktopAudioChannel(std::make_unique<RecordingAudio>());
    g_log.push_back("resources");
    window.setResourcesChannel(std::make_unique<RecordingChannel>("resources"));
  });
}

// The program in a folder of its own, with the stand-in user interface as
// data/libapp.so when `withEntry`.
bool layOutProgram(const QTemporaryDir& folder, bool withEntry) {
  return QDir(folder.path()).mkdir(QStringLiteral("data")) &&
         QFile::copy(QStringLiteral(ZELVAN_APP_PROGRAM), folder.filePath(QStringLiteral("zelvan_app"))) &&
         (!withEntry ||
          QFile::copy(QStringLiteral(ZELVAN_TEST_ENTRY), folder.filePath(QStringLiteral("data/libapp.so"))));
}

QString hex(const QByteArray& bytes) { return QStringLiteral("[%1]").arg(QString::fromLatin1(bytes.toHex())); }

}  // namespace

class HostTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { g_log.clear(); }

  void theWindowStaysHiddenUntilTheViewHasPainted() {
    channel::FakeClock clock;
    host::Host h(clock, {});
    recordingParts(h);
    QVERIFY(h.start(&probeEntry));
    QVERIFY(!g_probe->visibleAtPaint.empty());
    QCOMPARE(g_probe->visibleAtPaint.front(), false);
    QVERIFY(h.window().isVisible());
    QVERIFY(h.firstPaint().done());
    QCOMPARE(g_log.back(), std::string("first paint, visible"));
    QCOMPARE(h.window().windowTitle(), QStringLiteral("quadrel"));
    QCOMPARE(h.window().size(), QSize(1280, 720));
    QCOMPARE(h.window().pos(), QPoint(10, 10));  // the frame's corner
  }

  void pluginsRegisterInTableOrderBeforeTheChannelSlotsAndTheEntry() {
    channel::FakeClock clock;
    host::Host h(clock, {});
    recordingParts(h);
    QVERIFY(h.start(&probeEntry));
    const std::vector<std::string> expected = {
        "app_links", "audio_playback", "file_drop", "file_selection", "secure_storage", "engine_context",
        "audio_recording", "sharing", "native_extensions", "opening_urls", "desktop_audio", "resources", "entry",
        "first paint, visible"};
    QCOMPARE(g_log, expected);
    QCOMPARE(h.plugins().kinds(), std::vector<channel::PluginKind>(channel::kPluginOrder.begin(), channel::kPluginOrder.end()));
  }

  void theLinuxProvidersServeWhatThisPlatformHas() {
    channel::FakeClock clock;
    host::Host h(clock, {"--flag", "quadrel://auth/callback?code=1", "quadrel:/not-a-link"});
    QVERIFY(h.start(&probeEntry));
    using channel::PluginKind;
    const std::vector<PluginKind> unavailable = {PluginKind::secureStorage, PluginKind::audioRecording,
                                                 PluginKind::sharing};
    for (PluginKind kind : channel::kPluginOrder) {
      const bool expected = std::find(unavailable.begin(), unavailable.end(), kind) == unavailable.end();
      QVERIFY2((h.plugins().find(kind) != nullptr) == expected, channel::pluginKindName(kind).data());
    }
    QCOMPARE(h.plugins().get<channel::EngineContext>()->window(), static_cast<QWidget*>(&h.window()));
    std::vector<std::string> links;
    h.plugins().get<channel::AppLinks>()->listen([&](const std::string& link) { links.push_back(link); });
    QCOMPARE(links, std::vector<std::string>{"quadrel://auth/callback?code=1"});
    QVERIFY(!h.plugins().get<channel::OpeningUrls>()->open("not a url"));
  }

  void aCompletionEventReachesTheDesktopAudioChannelOnly() {
    ObservedWindow window;
    const int completion = host::completionEventType();
    const int other = QEvent::registerEventType();
    QCOMPARE(int(host::completionEventType()), completion);

    // Without the channel the event goes the usual way, as any other does.
    QCoreApplication::postEvent(&window, new QEvent(QEvent::Type(completion)));
    QCoreApplication::sendPostedEvents(&window);
    QCOMPARE(window.reachedBase, std::vector<int>{completion});

    auto audio = std::make_unique<RecordingAudio>();
    RecordingAudio* channel = audio.get();
    window.setDesktopAudioChannel(std::move(audio));
    window.reachedBase.clear();
    QCoreApplication::postEvent(&window, new QEvent(QEvent::Type(completion)));
    QCoreApplication::postEvent(&window, new QEvent(QEvent::Type(other)));
    QCoreApplication::sendPostedEvents(&window);
    QCOMPARE(channel->completed, std::vector<int>{completion});
    QCOMPARE(window.reachedBase, std::vector<int>{other});
  }

  void closingReleasesDesktopAudioThenResourcesThenTheUserInterface() {
    channel::FakeClock clock;
    host::Host h(clock, {});
    recordingParts(h);
    QVERIFY(h.start(&probeEntry));
    g_log.clear();
    QVERIFY(h.window().close());
    QCOMPARE(g_log, (std::vector<std::string>{"desktop_audio released", "resources released", "ui released"}));
    QVERIFY(!h.window().centralWidget());
    QVERIFY(!h.window().desktopAudioChannel() && !h.window().resourcesChannel());
  }

  void anEntryThatFailsLeavesNoWindow() {
    const std::vector<std::pair<const char*, ZelvanAppEntry>> cases = {
        {"entry answers 1", &failingEntry}, {"entry makes no view", &viewlessEntry}, {"no entry", nullptr}};
    for (const auto& [name, entry] : cases) {
      g_log.clear();
      channel::FakeClock clock;
      host::Host h(clock, {});
      recordingParts(h);
      QVERIFY2(!h.start(entry), name);
      QVERIFY2(!h.window().isVisible(), name);
      QVERIFY2(!h.window().centralWidget(), name);
      QVERIFY2(!h.firstPaint().done(), name);
      QVERIFY2(!h.window().desktopAudioChannel(), name);
    }
  }

  void argumentsThatAreNotUtf8BecomeEmpty() {
    std::string a = "a", empty, bad = "\xff", accented = "\xc3\xa9", truncated = "\xc3";
    char* argv[] = {a.data(), a.data(), empty.data(), bad.data(), accented.data(), truncated.data(), nullptr};
    QCOMPARE(host::entryArguments(6, argv), (std::vector<std::string>{"a", "", "", "\xc3\xa9", ""}));
    QCOMPARE(host::entryArguments(1, argv), std::vector<std::string>{});
  }

  void theProgramStartsAndEnds() {
    struct Case {
      const char* name;
      bool withLibrary;
      const char* entryResult;
      int exitCode;
    };
    const std::vector<Case> cases = {
        {"no libapp.so", false, "0", 1},
        {"entry answers 1", true, "1", 1},
        {"window closed", true, "0", 0},
    };
    for (const Case& c : cases) {
      QTemporaryDir folder;
      QVERIFY(layOutProgram(folder, c.withLibrary));
      QProcess program;
      auto environment = QProcessEnvironment::systemEnvironment();
      environment.insert(QStringLiteral("ZELVAN_TEST_ENTRY_LOG"), folder.filePath(QStringLiteral("arguments")));
      environment.insert(QStringLiteral("ZELVAN_TEST_ENTRY_RESULT"), QString::fromLatin1(c.entryResult));
      program.setProcessEnvironment(environment);
      // The shell hands the program a byte that is not UTF-8, which QProcess can't.
      program.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral("exec \"$0\" a '' \"$(printf '\\377')\" \"$1\""),
                     folder.filePath(QStringLiteral("zelvan_app")), QStringLiteral("é")});
      QVERIFY2(program.waitForFinished(60000), c.name);
      QVERIFY2(program.exitStatus() == QProcess::NormalExit, c.name);
      QVERIFY2(program.exitCode() == c.exitCode, qPrintable(QString::fromLatin1(c.name) + QStringLiteral(": ") +
                                                            QString::fromLocal8Bit(program.readAllStandardError())));
      QFile arguments(folder.filePath(QStringLiteral("arguments")));
      if (!c.withLibrary) {
        QVERIFY2(!arguments.exists(), c.name);
        continue;
      }
      QVERIFY2(arguments.open(QIODevice::ReadOnly), c.name);
      QCOMPARE(QString::fromLatin1(arguments.readAll()),
               hex("a") + "\n" + hex("") + "\n" + hex("") + "\n" + hex("é") + "\n");
    }
  }

  void aTerminationSignalClosesTheWindowAndEndsWithZero() {
    for (int signal : {SIGTERM, SIGINT}) {
      QTemporaryDir folder;
      QVERIFY(layOutProgram(folder, true));
      QProcess program;
      auto environment = QProcessEnvironment::systemEnvironment();
      environment.insert(QStringLiteral("ZELVAN_TEST_ENTRY_RESULT"), QStringLiteral("0"));
      environment.insert(QStringLiteral("ZELVAN_TEST_ENTRY_STAY"), QStringLiteral("1"));
      environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("quadrel.host.debug=true"));
      environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
      program.setProcessEnvironment(environment);
      program.setReadChannel(QProcess::StandardError);
      program.start(folder.filePath(QStringLiteral("zelvan_app")));
      QByteArray errors;
      while (!errors.contains("first frame shown")) {
        QVERIFY2(program.waitForReadyRead(60000), errors.constData());
        errors += program.readAllStandardError();
      }
      QCOMPARE(::kill(pid_t(program.processId()), signal), 0);
      QVERIFY(program.waitForFinished(60000));
      QCOMPARE(program.exitStatus(), QProcess::NormalExit);
      QCOMPARE(program.exitCode(), 0);
    }
  }
};

ZELVAN_QT_TEST_MAIN(HostTest)
#include "host_test.moc"
