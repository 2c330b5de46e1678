// The desktop jobs service as a host over the real engine: a paired
// device's note job is stored, started and checkpointed by this desktop's
// model, and the device reads the stored result back and releases it.
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "channel/src/clock.h"
#include "devices/desktop_jobs.h"
#include "engine/backend.h"
#include "json/write.h"
#include "qt_test.h"
#include "session_helpers.h"
#include "task_wait.h"
#include "test_json.h"
#include "testing/scripted_engine.h"
#include "testing/scripted_transport.h"

using core::json::Value;
using desktop_testing::json;
using zelvan::testing::wait;
using zelvan::ui::DesktopJobsService;
using zelvan::ui::DeviceSync;
using zelvan::ui::GenerationSession;
using zelvan::ui::NativeBindings;
using zelvan::ui::NotebookBackend;

namespace desktop_jobs_engine_fixture {

// The submit, read and release commands in the test all carry this id, so they address one stored
// job.
constexpr const char* kJob = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// One Gemma model whose answer arrives in two checkpoints.
class TwoPartModel final : public zelvan::ui::HostModels {
 public:
  QCoro::Task<Value> noteOffers(Value) override {
    Value offers = Value::array();
    // The submission must name this exact id, and the id must also match what the service derives
    // from the configured gemma_sha256 of "G1", or the job ends as model_unavailable. The context
    // of 4096 covers the 2048 tokens the test asks for.
    offers.push(json(R"({"id":"gemma/G1","kind":"gemma","context_tokens":4096,"chunk_bytes":6000})"));
    co_return offers;
  }
  QCoro::Task<std::vector<Value>> transcribePrepared(Value, QString, std::int64_t) override {
    co_return std::vector<Value>();
  }
  std::optional<QString> detectedLanguage() const override { return std::nullopt; }
  QCoro::Task<> generatePrepared(Value, Value, std::int64_t, GenerationSession::CheckpointFunction checkpoint) override {
    // Each checkpoint carries the whole text so far, not just the new part. The first is stored as
    // unfinished, and the second replaces it and completes the job.
    co_await checkpoint(0, QStringLiteral("Notes"), false);
    co_await checkpoint(0, QStringLiteral("Notes of the meeting."), true);
  }
  QCoro::Task<> cancel() override { co_return; }
  // A busy model would keep the service from starting the stored job.
  bool busy() const override { return false; }
};

// Its running() must stay false, because the service counts a running provider as a busy worker
// and would leave the job queued.
class IdleProvider final : public zelvan::ui::ProviderService {
 public:
  bool running() const override { return false; }
  void cancel() override {}
  QCoro::Task<> generate(zelvan::ui::ProviderConfig, QString) override { co_return; }
  QCoro::Task<> generatePrepared(zelvan::ui::ProviderConfig, Value, OnPart, std::function<bool()>) override {
    co_return;
  }
  QCoro::Task<QString> testConnection(zelvan::ui::ProviderConfig, std::optional<QString>, bool) override {
    co_return QString();
  }
  QCoro::Task<std::vector<QString>> discoverModels(zelvan::ui::ProviderConfig, std::optional<QString>, bool) override {
    co_return std::vector<QString>{};
  }
};

// The service awaits this before it takes a submission, so it has to finish at once.
QCoro::Task<> noTranslations() { co_return; }

// Turns waiting on a latch into a task, which is the form wait() is given throughout the test.
QCoro::Task<> opened(zelvan::ui::Latch latch) { co_await latch; }

}  // namespace desktop_jobs_engine_fixture

using namespace desktop_jobs_engine_fixture;

class DesktopJobsEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void aPeersNoteJobIsHostedAndReadBack() {
    NativeBindings native({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")});
    QTemporaryDir peerRoot;
    // A second notebook is opened just to obtain an endpoint id from a real identity, and it is
    // closed before the host's notebook opens.
    std::shared_ptr<NotebookBackend> peerNotebook =
        wait(NotebookBackend::open(peerRoot.path(), desktop_testing::randomNotebookKey(), native));
    const Value peerIdentity = wait(peerNotebook->call(json(R"({"op":"peers","command":{"op":"identity"}})")));
    wait(peerNotebook->close());
    QTemporaryDir root;
    std::shared_ptr<NotebookBackend> backend =
        wait(NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), native));
    Value peer = json(R"({"account_id":"5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a","device_id":"0b7e2f4c-5d1a-4c3b-9e8f-6a5b4c3d2e1f"})");
    peer.set("endpoint_id", *peerIdentity.find("endpoint_id"));
    // The name and approval go into a copy, so that the peer sent with each request keeps only its
    // three identifying fields.
    Value decision = peer;
    decision.set("name", "Laptop");
    decision.set("approved", true);
    Value decide = json(R"({"op":"peers","command":{"op":"decide"}})");
    decide.find("command")->set("peer", decision);
    wait(backend->call(decide));

    // The device connection only gives its readings here.
    channel::FakeClock clock;
    zelvan::testing::ScriptedEngine scripted;
    DeviceSync sync(scripted, zelvan::testing::ScriptedTransport::opener(std::make_shared<zelvan::testing::TransportScript>()),
                    DeviceSync::Callbacks{}, clock);
    TwoPartModel model;
    IdleProvider provider;
    DesktopJobsService jobs(
        *backend, backend->openConfig(), []() { return true; }, sync, model, [](const QString&) {}, provider,
        []() { return noTranslations(); });
    // This has to come before the first request: it publishes the offers, and a submission that
    // matches no offer is rejected.
    wait(jobs.configure(json(R"({"notes_model":"gemma","gemma_sha256":"G1"})")));
    const std::function<bool()> allowed = []() { return true; };
    // Each request comes from the same approved peer on the same channel, with permission that is
    // never withdrawn.
    const auto ask = [&](Value command) {
      Value request = json(R"({"id":1,"channel":3})");
      request.set("peer", peer);
      request.set("command", std::move(command));
      return wait(jobs.answer(std::move(request), allowed));
    };

    Value submit = json(R"({"action":"submit","input":{"model_id":"gemma/G1","index":0,"system_prompt":"Summarise.","segments":["We met."],"context_tokens":2048,"max_output_tokens":256}})");
    submit.find("input")->set("job_id", kJob);
    zelvan::ui::Latch ended;
    // Registered before the submission so that the end of the run can't be missed. Listeners are
    // also told when hosting starts, and the check on hosting() ignores that call.
    jobs.addListener([&jobs, ended]() mutable {
      if (!jobs.hosting()) ended.open();
    });
    const Value stored = ask(submit);
    QCOMPARE(*stored.find("result"), Value("snapshot"));
    // The answer comes back once the job is stored, while the run itself continues on its own, so
    // hosting is still on here.
    QVERIFY(jobs.hosting());
    wait(opened(ended));
    QVERIFY(!jobs.hosting());

    // Reading from offset 0 gives the full text of the last checkpoint, and a false "more" shows
    // that nothing is left to fetch.
    Value read = json(R"({"action":"read","index":0,"offset":0,"attempt":null})");
    read.set("job_id", kJob);
    const Value snapshot = ask(read);
    QCOMPARE(*snapshot.find("state"), Value("complete"));
    QCOMPARE(*snapshot.find("raw"), Value("Notes of the meeting."));
    QCOMPARE(*snapshot.find("offset"), Value(0));
    QCOMPARE(*snapshot.find("more"), Value(false));
    QVERIFY(snapshot.find("attempt")->is_string());

    Value release = json(R"({"action":"release","index":0})");
    release.set("job_id", kJob);
    QCOMPARE(*core::json::write(ask(release)), std::string(R"({"result":"ack"})"));
    // The service holds the backend by reference, so it is shut down, including any run still in
    // progress, before the backend closes.
    wait(jobs.shutdown());
    wait(backend->close());
  }
};

ZELVAN_QT_TEST_MAIN(DesktopJobsEngineTest)
#include "desktop_jobs_engine_test.moc"
