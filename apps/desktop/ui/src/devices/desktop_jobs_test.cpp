// The desktop jobs service as a host, over a device sync on a scripted
// transport, a scripted engine and fake models: the offers it publishes,
// the peer requests it answers, and the hosted jobs it runs and ends.
#include <QTest>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/desktop_jobs.h"
#include "qt_test.h"
#include "testing/desktop_jobs_rig.h"

using namespace desktop_jobs_fixture;

// Runs the desktop jobs service as a host inside a rig of fakes and reads the outcome from what
// those fakes recorded. Each test builds its own rig and configures it, because configuring
// publishes the offers that later requests are checked against. A hosted job then begins with a
// peer's submission, is started from the job stored in the scripted engine, runs on the fake
// models or the provider, and ends with commands the engine logs. Latches park a coroutine at a
// chosen point, and opening one runs the waiting code before open() returns, so the checks can
// follow at once.
class DesktopJobsTest : public QObject {
  Q_OBJECT

 private slots:
  // Expected entries are written as offer id, colon, chunk size in bytes. An expected list that
  // begins with the bare word "provider" is only a marker, which makes offers() work out the real
  // list itself.
  void offers_data() {
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("local");
    QTest::addColumn<bool>("extraction");
    QTest::addColumn<QStringList>("expected");
    // The provider text is already a JSON object, so it is spliced in as it is and the last brace
    // closes the outer settings object.
    const QString provider = QStringLiteral(R"({"notes_processing":"provider","provider":)") + QString::fromStdString(providerText()) + "}";
    // The order is part of the check: the local offers as listed, then extraction, then the
    // translation copies. Only the Gemma offer is copied for translation, three times and with its
    // own chunk size of 6000; Whisper and extraction get no copies.
    QTest::newRow("local models, extraction and translation copies")
        << kSettings << QString("[%1,%2]").arg(kGemmaOffer, kWhisperOffer) << true
        << QStringList{"gemma/G1:6000", "whisper/base/W1/vad/V1:12000", "extraction/poppler-tesseract-v1:32768",
                       "translate/gemma/G1:6000", "translate/texts-v2/gemma/G1:6000",
                       "translate/plain-v1/gemma/G1:6000"};
    // Chunk sizes are held between 1 and 12000: Gemma's 0 becomes 1 and Qwen's 20000 becomes
    // 12000. The translation copies carry the clamped size, and all three copies of one model come
    // before those of the next.
    QTest::newRow("chunk sizes clamped")
        << kSettings
        << R"([{"id":"gemma/G1","kind":"gemma","context_tokens":10,"chunk_bytes":0},)"
           R"({"id":"qwen/Q1","kind":"qwen","context_tokens":10,"chunk_bytes":20000}])"
        << false
        << QStringList{"gemma/G1:1", "qwen/Q1:12000", "translate/gemma/G1:1", "translate/texts-v2/gemma/G1:1",
                       "translate/plain-v1/gemma/G1:1", "translate/qwen/Q1:12000",
                       "translate/texts-v2/qwen/Q1:12000", "translate/plain-v1/qwen/Q1:12000"};
    QTest::newRow("nothing installed and no extraction") << kSettings << "[]" << false << QStringList{};
    // Provider mode stays in force even though its address is unusable, so the installed Gemma
    // model is not offered in its place and the list ends up empty.
    QTest::newRow("an invalid provider gives no provider offer")
        << R"({"notes_processing":"provider","provider":{"base_url":"ftp:x"}})" << QString("[%1]").arg(kGemmaOffer)
        << false << QStringList{};
    // Gemma is installed but missing from the result, while Whisper stays, since provider mode
    // replaces the notes models and not transcription. The second expected entry is not compared,
    // because the marker in front sends this row down the computed branch.
    QTest::newRow("provider mode drops local notes models") << provider
                                                             << QString("[%1,%2]").arg(kGemmaOffer, kWhisperOffer)
                                                             << false << QStringList{"provider", "whisper/base/W1/vad/V1:12000"};
  }
  // Compares the whole published list, order included, and then checks that the sync and the last
  // preferences sent to the transport agree with it.
  void offers() {
    QFETCH(QString, settings);
    QFETCH(QString, local);
    QFETCH(bool, extraction);
    QFETCH(QStringList, expected);
    JobsRig rig;
    // The fakes are filled before configuring, because configuring is what reads the model list
    // and the extraction capability.
    rig.models.offers = json(local.toStdString());
    rig.rig.engine.answers["extraction/capabilities"].data.set("available", extraction);
    rig.configure(settings.toStdString());
    const QStringList list = offerList(*rig.jobs);
    // The provider's id and chunk size are derived from its configuration, so they are computed
    // here rather than written in the row. The empty check has to come first, because front() on
    // an empty list is undefined.
    if (!expected.isEmpty() && expected.front() == "provider") {
      // The provider's offer first, then Whisper, then its three copies.
      const ProviderConfig config = ProviderConfig::fromJson(json(providerText()));
      const std::string id = config.offerId().toStdString();
      const std::string chunk = std::to_string(*config.offer(8192).find("chunk_bytes")->to_i64());
      const QStringList wanted = {QString::fromStdString(id + ":" + chunk), "whisper/base/W1/vad/V1:12000",
                                  QString::fromStdString("translate/" + id + ":" + chunk),
                                  QString::fromStdString("translate/texts-v2/" + id + ":" + chunk),
                                  QString::fromStdString("translate/plain-v1/" + id + ":" + chunk)};
      QCOMPARE(list, wanted);
      QVERIFY(rig.jobs->provider().has_value());
    } else {
      QCOMPARE(list, expected);
    }
    // The connection hears whether this desktop offers anything.
    const std::vector<Value> preferences = rig.rig.script->sent("preferences");
    const bool offered = !expected.isEmpty();
    // Any offer at all makes this desktop available, so the flag follows from whether the list is
    // empty. With no offers only this flag is checked, and nothing is claimed about a preferences
    // message.
    QCOMPARE(rig.rig.sync->processorAvailable(), offered);
    if (offered) {
      QVERIFY(!preferences.empty());
      QCOMPARE(*preferences.back().find("preferences")->find("desktop_available"), Value(true));
    }
  }

  // A failed model listing costs only the model offers. The extraction offer comes from the
  // engine, is published alone without translation copies, and is enough to keep the desktop
  // available.
  void aFailingModelListStillPublishesTheRest() {
    JobsRig rig;
    rig.models.offersFail = true;
    rig.configure();
    QCOMPARE(offerList(*rig.jobs), QStringList{"extraction/poppler-tesseract-v1:32768"});
    QVERIFY(rig.rig.sync->processorAvailable());
  }

  // The first configure makes the desktop available, so the second one is a real change from true
  // to false that the peer side must hear about. Both sources of offers are emptied, since either
  // one alone would keep it available.
  void withdrawingTheOffersTellsTheConnection() {
    JobsRig rig;
    rig.configure();
    QVERIFY(rig.rig.sync->processorAvailable());
    rig.models.offers = Value::array();
    rig.rig.engine.answers["extraction/capabilities"].data = json(R"({"available":false})");
    rig.configure(R"({"notes_model":"gemma"})");
    QVERIFY(rig.jobs->offers().as_array().empty());
    const Value preference = *rig.rig.script->sent("preferences").back().find("preferences");
    QCOMPARE(*preference.find("desktop_available"), Value(false));
  }

  // Two configures overlap: the older is parked while listing models, the newer runs through and
  // publishes, and then the older is let go. It must finish, but without replacing the newer list.
  void onlyTheNewestConfigurePublishes() {
    JobsRig rig;
    Latch first;
    rig.models.offersHold = first;
    auto older = start(rig.jobs->configure(json(kSettings)));
    // Clearing the hold lets the second configure pass unhindered. The first is already waiting on
    // its latch and stays there until that latch is opened.
    rig.models.offersHold.reset();
    rig.models.offers = json(QString("[%1]").arg(kPlainWhisperOffer).toStdString());
    rig.configure(R"({"notes_model":"gemma","whisper_model":"base","whisper_sha256":"W1"})");
    const QStringList newest = offerList(*rig.jobs);
    first.open();
    QVERIFY(older->done);
    QCOMPARE(offerList(*rig.jobs), newest);
    QCOMPARE(newest, (QStringList{"whisper/base/W1:12000", "extraction/poppler-tesseract-v1:32768"}));
  }

  // The settings that matter to a running job are told apart from those that don't. Each row gives
  // only the changed members, and an empty object means that the same settings are applied again.
  void hostSettingsAloneStopAHostedJob_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("stops");
    QTest::newRow("a search setting") << R"({"search_mode":"meaning"})" << false;
    QTest::newRow("the same settings again") << "{}" << false;
    QTest::newRow("use_gpu") << R"({"use_gpu":false})" << true;
    QTest::newRow("the Whisper model") << R"({"whisper_model":"small"})" << true;
  }
  // Applies changed settings while a note job is parked in the model. A change that matters to
  // hosting raises the generation by one and ends the job; any other leaves both alone, yet the
  // offers are published in both cases.
  void hostSettingsAloneStopAHostedJob() {
    QFETCH(QString, change);
    QFETCH(bool, stops);
    JobsRig rig;
    rig.configure();
    const std::int64_t generation = rig.jobs->generation();
    Latch hold;
    rig.hostHeldNoteJob(hold);
    QVERIFY(rig.jobs->hosting());
    Value settings = json(kSettings);
    const Value changes = json(change.toStdString());
    // The row's members are laid over the base settings, so everything not named keeps its value
    // and the change is the only difference from the first configure.
    for (const core::json::Member& member : changes.as_object()) {
      settings.set(member.name, member.value);
    }
    wait(rig.jobs->configure(settings));
    // The generation moves by exactly one for a stopping change, for instance from n to n + 1 for
    // use_gpu, and stays at n for the search setting.
    QCOMPARE(rig.jobs->generation(), generation + (stops ? 1 : 0));
    QCOMPARE(rig.jobs->hosting(), !stops);
    QCOMPARE(rig.models.stopped, stops);
    // The offers are published again either way.
    QVERIFY(!rig.jobs->offers().as_array().empty());
    // In the rows that stop the job it has already ended, so this changes nothing. In the others
    // it lets the model finish, and the job must then end by itself.
    hold.open();
    QVERIFY(!rig.jobs->hosting());
    // The closing pause gives "cancelled" after a finished run as well as after a stopped one, so
    // the reason can't tell them apart. What does is the complete flag of the last checkpoint.
    const Value pause = rig.jobCommands("pause").back();
    QCOMPARE(*pause.find("reason"), Value("cancelled"));
    const std::vector<Value> checkpoints = rig.jobCommands("checkpoint");
    QCOMPARE(*checkpoints.back().find("complete"), Value(!stops));
  }

  // A capabilities request is answered by the service itself and never reaches the engine's
  // incoming route. It refreshes the offers only when the host is free; otherwise it answers busy
  // with the offers at hand.
  void capabilities() {
    JobsRig rig;
    rig.configure();
    const Value idle = rig.ask(R"({"action":"capabilities"})");
    QCOMPARE(*idle.find("result"), Value("capabilities"));
    QCOMPARE(*idle.find("busy"), Value(false));
    QCOMPARE(*idle.find("models"), rig.jobs->offers());
    // One count comes from configuring and one from the refresh made for the idle request. The
    // number must still be 2 after both busy answers below, which shows that these did no refresh.
    QCOMPARE(rig.routeCount("extraction/capabilities"), 2);
    QCOMPARE(rig.routeCount("desktop_job/incoming"), 0);

    // While a job is hosted: the current offers, busy, no refresh.
    rig.storeJob("notes", kGemmaInputText);
    rig.models.stream = {"Done"};
    Latch hold;
    rig.models.hold = hold;
    rig.ask(kGemmaSubmitText);
    const Value busy = rig.ask(R"({"action":"capabilities"})");
    QCOMPARE(*busy.find("busy"), Value(true));
    QCOMPARE(*busy.find("models"), rig.jobs->offers());
    QCOMPARE(rig.routeCount("extraction/capabilities"), 2);
    hold.open();

    // A host that may not run work answers busy too.
    rig.idle = false;
    QCOMPARE(*rig.ask(R"({"action":"capabilities"})").find("busy"), Value(true));
    QCOMPARE(rig.routeCount("extraction/capabilities"), 2);
  }

  // The second request, from another channel, arrives while the first one's refresh is still
  // waiting and joins it. The total is therefore 2, one from configure and one shared, where
  // separate refreshes would give 3.
  void twoCapabilityRequestsShareOneRefresh() {
    JobsRig rig;
    rig.configure();
    Latch extraction;
    // The hold is set after configuring, which asks for the same capability and would otherwise be
    // stuck on it.
    rig.rig.engine.answers["extraction/capabilities"].hold = extraction;
    auto first = start(rig.jobs->answer(rig.request(R"({"action":"capabilities"})"), rig.allowed()));
    auto second = start(rig.jobs->answer(rig.request(R"({"action":"capabilities"})", 4), rig.allowed(4)));
    QVERIFY(!first->done && !second->done);
    extraction.open();
    QVERIFY(first->done && second->done);
    QCOMPARE(rig.routeCount("extraction/capabilities"), 2);
    QCOMPARE(*first->value->find("models"), *second->value->find("models"));
  }

  // A request on a channel that isn't open gets a rejected reply rather than a failure. After
  // shutdown the usual channel gets the same reply, and the sync no longer holds a handler for
  // incoming requests.
  void aClosedChannelIsRefused() {
    JobsRig rig;
    rig.configure();
    const Value refused = wait(rig.jobs->answer(rig.request(R"({"action":"capabilities"})", 9), rig.allowed(9)));
    QCOMPARE(text(refused), std::string(R"({"result":"rejected","code":"unavailable"})"));
    wait(rig.jobs->shutdown());
    QCOMPARE(text(rig.ask(R"({"action":"read","job_id":"j","index":0,"offset":0,"attempt":null})")),
             std::string(R"({"result":"rejected","code":"unavailable"})"));
    QVERIFY(rig.rig.sync->incomingProcessing == nullptr);
  }

  // A submission must match an offer by id, by kind of work and by limits. The refused rows mostly
  // break one of these at a time, so that another rule can't be the cause.
  void submissionsMustFitAnOffer_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("offers");
    QTest::addColumn<bool>("accepted");
    const QString gemma = QString("[%1]").arg(kGemmaOffer);
    QTest::newRow("notes within the context") << kGemmaSubmitText << gemma << true;
    // The translation copy is held to the context size of the model it was made from: 5000 tokens
    // are refused here, while the next row asks for 4096 and is accepted.
    QTest::newRow("a translation whose model has a smaller context")
        << R"({"action":"submit","input":{"model_id":"translate/texts-v2/gemma/G1","job_id":"j","index":0,"system_prompt":"","segments":[],"context_tokens":5000,"max_output_tokens":1}})"
        << gemma << false;
    QTest::newRow("a translation within the context")
        << R"({"action":"submit","input":{"model_id":"translate/gemma/G1","job_id":"j","index":0,"system_prompt":"","segments":[],"context_tokens":4096,"max_output_tokens":1}})"
        << gemma << true;
    QTest::newRow("an unknown model")
        << R"({"action":"submit","input":{"model_id":"gemma/OLD","job_id":"j","index":0,"context_tokens":1}})" << gemma
        << false;
    // The id is on offer and a context of 0 can't be too large, so only the kind of work is left
    // to refuse it.
    QTest::newRow("notes named by a Whisper offer")
        << R"({"action":"submit","input":{"model_id":"whisper/base/W1","job_id":"j","index":0,"context_tokens":0}})"
        << QString("[%1]").arg(kPlainWhisperOffer) << false;
    // The id matches the offer exactly; the refusal rests on use_vad, which is the one value that
    // differs in the next row.
    QTest::newRow("audio with voice activity against an offer without it")
        << R"({"action":"submit_audio","input":{"model_id":"whisper/base/W1","job_id":"j","index":0,"sha256":"s","bytes":44,"language":"en","use_vad":true}})"
        << QString("[%1]").arg(kPlainWhisperOffer) << false;
    QTest::newRow("audio without voice activity")
        << R"({"action":"submit_audio","input":{"model_id":"whisper/base/W1","job_id":"j","index":0,"sha256":"s","bytes":44,"language":"en","use_vad":false}})"
        << QString("[%1]").arg(kPlainWhisperOffer) << true;
    QTest::newRow("an attachment for a notes model")
        << R"({"action":"submit_attachment","input":{"model_id":"gemma/G1","job_id":"j","index":0,"sha256":"s","bytes":1,"pdf":true,"language":"en"}})"
        << gemma << false;
    // The row's offers hold only Gemma. The extraction offer is added from the engine's capability
    // answer while configuring, so the submission still finds it.
    QTest::newRow("an attachment for extraction")
        << R"({"action":"submit_attachment","input":{"model_id":"extraction/poppler-tesseract-v1","job_id":"j","index":0,"sha256":"s","bytes":1,"pdf":true,"language":"en"}})"
        << gemma << true;
  }
  // Sends one submission and checks both the reply and whether the engine was asked. A refused one
  // is answered here and must not reach the engine at all.
  void submissionsMustFitAnOffer() {
    QFETCH(QString, command);
    QFETCH(QString, offers);
    QFETCH(bool, accepted);
    JobsRig rig;
    rig.models.offers = json(offers.toStdString());
    rig.configure();
    // An upload reply means that the input is still to be sent, so no job starts. That keeps the
    // forwarded command the engine's last call, which the accepted branch relies on.
    rig.rig.engine.answers["desktop_job/incoming"].data = json(R"({"result":"upload","job_id":"j","index":0,"next":0})");
    const Value reply = rig.ask(command.toStdString());
    // The count is 1 for refused submissions too, so the interruption comes before or regardless
    // of the check against the offers.
    QCOMPARE(rig.interruptions, 1);
    if (accepted) {
      QCOMPARE(text(reply), std::string(R"({"result":"upload","job_id":"j","index":0,"next":0})"));
      const Value forwarded = *rig.rig.engine.calls.back().find("command");
      QCOMPARE(*forwarded.find("peer"), json(kPeer));
      QCOMPARE(*forwarded.find("command"), json(command.toStdString()));
    } else {
      QCOMPARE(text(reply), std::string(R"({"result":"rejected","code":"model_unavailable"})"));
      QCOMPARE(rig.routeCount("desktop_job/incoming"), 0);
    }
  }

  // An engine failure reaches the caller as a failure with its own code and isn't turned into a
  // rejected reply. It leaves no job hosted.
  void aForwardedRequestFailsWithTheEngine() {
    JobsRig rig;
    rig.configure();
    rig.rig.engine.answers["desktop_job/incoming"].failure = StorageFailure("not_found", "Desktop job not found.");
    auto reply = start(rig.jobs->answer(rig.request(R"({"action":"release","job_id":"j","index":0})"), rig.allowed()));
    QVERIFY(reply->done);
    QCOMPARE(reply->code, std::optional<QString>("not_found"));
    QVERIFY(!rig.jobs->hosting());
  }

  // The hosted job is job j, index 0, on channel 3. Each of the other rows changes just one of
  // these three, and one mismatch is enough to leave the job running.
  void aCancelStopsOnlyTheHostedJobOfItsChannel_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("channel");
    QTest::addColumn<bool>("stops");
    QTest::newRow("the hosted job") << R"({"action":"cancel","job_id":"j","index":0})" << 3 << true;
    QTest::newRow("another index") << R"({"action":"cancel","job_id":"j","index":1})" << 3 << false;
    QTest::newRow("another job") << R"({"action":"cancel","job_id":"k","index":0})" << 3 << false;
    QTest::newRow("another channel") << R"({"action":"cancel","job_id":"j","index":0})" << 4 << false;
  }
  // The cancel is passed to the engine in every row, because it may concern a stored job that
  // isn't running here. Only a full match also stops the model.
  void aCancelStopsOnlyTheHostedJobOfItsChannel() {
    QFETCH(QString, command);
    QFETCH(int, channel);
    QFETCH(bool, stops);
    JobsRig rig;
    rig.configure();
    Latch hold;
    rig.hostHeldNoteJob(hold);
    // The incoming answer is replaced only once the job is hosted, since the submission that
    // started it needed the earlier one.
    rig.rig.engine.answers["desktop_job/incoming"].data =
        json(R"({"result":"snapshot","job_id":"j","index":0,"state":"paused","reason":"cancelled"})");
    rig.ask(command.toStdString(), channel);
    QCOMPARE(rig.models.stopped, stops);
    QCOMPARE(rig.jobs->hosting(), !stops);
    QCOMPARE(*rig.jobCommands("incoming").back().find("command"), json(command.toStdString()));
    hold.open();
    QVERIFY(!rig.jobs->hosting());
  }

  // Follows a job through its whole course: the accepted submission, the start, a checkpoint for
  // each draft, and the two ending calls. The audio_end call is made for a note job as well.
  void aNoteJobRunsToItsEnd() {
    JobsRig rig;
    int notified = 0;
    rig.jobs->addListener([&notified]() { notified += 1; });
    rig.configure();
    rig.storeJob("notes", kGemmaInputText);
    rig.models.stream = {"Dra", "Draft done"};
    const Value reply = rig.ask(kGemmaSubmitText);
    QCOMPARE(*reply.find("state"), Value("queued"));
    QCOMPARE(rig.jobActions(), strings({"incoming", "start", "checkpoint", "checkpoint", "audio_end", "pause"}));
    // A checkpoint carries the whole draft so far and not just the addition: "Dra" is followed by
    // "Draft done". Only the last draft is marked complete.
    const std::vector<Value> checkpoints = rig.jobCommands("checkpoint");
    QCOMPARE(text(checkpoints[0]), std::string(R"({"action":"checkpoint","attempt":"a1","raw":"Dra","complete":false})"));
    QCOMPARE(text(checkpoints[1]),
             std::string(R"({"action":"checkpoint","attempt":"a1","raw":"Draft done","complete":true})"));
    QCOMPARE(text(rig.jobCommands("start")[0]),
             std::string(R"({"action":"start","peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"},"job_id":"j","index":0})"));
    QCOMPARE(text(rig.jobCommands("pause")[0]), std::string(R"({"action":"pause","attempt":"a1","reason":"cancelled"})"));
    QCOMPARE(rig.models.calls.back(), std::string("generatePrepared 2048"));
    QCOMPARE(text(rig.models.generated[0]),
             std::string(R"({"system_prompt":"Notes.","chunks":[{"segments":[{"text":"one"},{"text":"two"}],"max_output_tokens":512}]})"));
    QVERIFY(!rig.jobs->hosting());
    // The listener was added before configuring, so the two notifications cover the configure and
    // the entire job; the single drafts do not notify.
    QCOMPARE(notified, 2);
  }

  // The offer id decides the output contract. The texts form asks the engine for a schema and
  // names its contract, the legacy form asks with legacy set and names none, and the plain form
  // names its contract but has no schema. An empty contract column means that the engine must not
  // be asked.
  void translationsTakeTheirContract_data() {
    QTest::addColumn<QString>("offer");
    QTest::addColumn<QString>("contract");
    QTest::addColumn<QString>("prepared");
    QTest::newRow("texts")
        << "translate/texts-v2/gemma/G1" << R"({"action":"contract","legacy":false})"
        << R"({"output_schema":{"type":"object"},"purpose":"translation","system_prompt":"T","chunks":[{"purpose":"translation","output_contract":"translation-texts-v2","segments":[{"text":"hola"}],"max_output_tokens":9}]})";
    QTest::newRow("legacy")
        << "translate/gemma/G1" << R"({"action":"contract","legacy":true})"
        << R"({"output_schema":{"type":"object"},"purpose":"translation","system_prompt":"T","chunks":[{"purpose":"translation","segments":[{"text":"hola"}],"max_output_tokens":9}]})";
    QTest::newRow("plain") << "translate/plain-v1/gemma/G1" << ""
                           << R"({"purpose":"translation","system_prompt":"T","chunks":[{"purpose":"translation","output_contract":"translation-plain-v1","segments":[{"text":"hola"}],"max_output_tokens":9}]})";
  }
  // The stored kind is "notes" even for a translation, so the model id alone makes it one. The
  // text "hola" must come out as a segment object inside a single chunk.
  void translationsTakeTheirContract() {
    QFETCH(QString, offer);
    QFETCH(QString, contract);
    QFETCH(QString, prepared);
    JobsRig rig;
    rig.configure();
    rig.rig.engine.answers["translation/contract"].data = json(R"({"type":"object"})");
    Value input = json(R"({"job_id":"j","index":0,"system_prompt":"T","segments":["hola"],"context_tokens":100,"max_output_tokens":9})");
    input.set("model_id", offer.toStdString());
    rig.storeJob("notes", text(input));
    rig.models.stream = {"[]"};
    Value submit = json(R"({"action":"submit"})");
    submit.set("input", input);
    rig.ask(text(submit));
    QCOMPARE(rig.models.generated.size(), std::size_t(1));
    QCOMPARE(text(rig.models.generated[0]), prepared.toStdString());
    std::vector<std::string> asked;
    // Engine calls of every sort share one log, so the contract questions are picked out by their
    // op before being compared.
    for (const Value& call : rig.rig.engine.calls) {
      if (call.find("op")->as_string() == "translation") asked.push_back(text(*call.find("command")));
    }
    QCOMPARE(asked, contract.isEmpty() ? std::vector<std::string>{} : std::vector<std::string>{contract.toStdString()});
    QCOMPARE(*rig.jobCommands("pause").back().find("reason"), Value("cancelled"));
  }

  // These jobs are accepted and started but can't be carried out. The rows pair a submission that
  // passes the offer check with settings or a stored job that fails later, and name the reason the
  // pause must give.
  void aHostedJobEndsWithItsReason_data() {
    QTest::addColumn<QString>("submit");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("reason");
    const QString audio =
        R"({"model_id":"whisper/base/W1/vad/V1","job_id":"j","index":0,"sha256":"s","bytes":44,"language":"en","use_vad":true})";
    const QString submitAudio = QStringLiteral(R"({"action":"submit_audio","input":)") + audio + "}";
    // The fake still lists the G1 model, so the submission fits, but the settings now name G2 and
    // the job is refused when it is about to run.
    QTest::newRow("the notes model changed")
        << kGemmaSubmitText << "notes" << kGemmaInputText << R"({"notes_model":"gemma","gemma_sha256":"G2"})"
        << "model_unavailable";
    QTest::newRow("the Whisper model changed")
        << submitAudio << "transcription" << audio
        << R"({"whisper_model":"small","whisper_sha256":"W1","vad_sha256":"V1"})" << "model_unavailable";
    // The submission names Gemma and passes, while the stored job names an offer that isn't in the
    // list. The run goes by the stored one, and this case gives generation_failed rather than
    // model_unavailable.
    QTest::newRow("the stored job names an offer that went away")
        << kGemmaSubmitText << "notes" << R"({"model_id":"qwen/Q9","job_id":"j","index":0,"context_tokens":1})"
        << kSettings << "generation_failed";
    QTest::newRow("a provider offer without a provider")
        << R"({"action":"submit","input":{"model_id":"provider/x","job_id":"j","index":0,"context_tokens":1}})"
        << "notes" << R"({"model_id":"provider/x","job_id":"j","index":0,"context_tokens":1})" << kSettings
        << "model_unavailable";
    // The failure code comes from the engine's step answer and is handed on unchanged as the
    // reason of the pause.
    QTest::newRow("an extraction step that fails")
        << R"({"action":"submit_attachment","input":{"model_id":"extraction/poppler-tesseract-v1","job_id":"j","index":0,"sha256":"s","bytes":1,"pdf":true,"language":"en"}})"
        << "extraction" << R"({"model_id":"extraction/poppler-tesseract-v1","job_id":"j","index":0})" << kSettings
        << "ocr_failed";
  }
  // Whatever the cause, the job must end with a pause for its attempt, leave nothing hosted and
  // never reach the generating model.
  void aHostedJobEndsWithItsReason() {
    QFETCH(QString, submit);
    QFETCH(QString, kind);
    QFETCH(QString, input);
    QFETCH(QString, settings);
    QFETCH(QString, reason);
    JobsRig rig;
    // The fake's offers stay what they were while the settings change
    // under them.
    rig.models.offers.push(json(R"({"id":"provider/x","kind":"provider","context_tokens":10,"chunk_bytes":10})"));
    rig.configure(settings.toStdString());
    rig.storeJob(kind.toStdString(), input.toStdString());
    // Both step answers are set for every row to keep the setup the same; a job that has no such
    // step doesn't ask for them.
    rig.rig.engine.answers["desktop_job/audio_step"].data = json(R"({"done":true,"path":"/tmp/a.wav"})");
    rig.rig.engine.answers["desktop_job/attachment_step"].data = json(R"({"done":false,"failure":"ocr_failed"})");
    rig.ask(submit.toStdString());
    QVERIFY(!rig.jobs->hosting());
    QVERIFY(rig.models.generated.empty());
    Value pause = json(R"({"action":"pause","attempt":"a1"})");
    pause.set("reason", reason.toStdString());
    QCOMPARE(rig.jobCommands("pause").back(), pause);
    QCOMPARE(rig.jobActions().back(), std::string("pause"));
  }

  // A file of 44 bytes is filled by its WAV header, which leaves no audio behind it, so the model
  // is handed a sample count of 0. The job must still run and complete normally.
  void aTranscriptionOfAHeaderOnlyFile() {
    JobsRig rig;
    rig.configure();
    const std::string input =
        R"({"model_id":"whisper/base/W1/vad/V1","job_id":"j","index":0,"sha256":"s","bytes":44,"language":"en","use_vad":true})";
    rig.storeJob("transcription", input);
    Latch assembled;
    // The first step keeps the unfinished answer it was asked with, even though the answer is
    // changed while it waits. The service therefore asks again, which gives the two audio_step
    // entries below.
    rig.rig.engine.answers["desktop_job/audio_step"].data = json(R"({"done":false})");
    rig.rig.engine.answers["desktop_job/audio_step"].hold = assembled;
    rig.ask(R"({"action":"submit_audio","input":)" + input + "}");
    QVERIFY(rig.jobs->hosting());
    rig.rig.engine.answers["desktop_job/audio_step"].data = json(R"({"done":true,"path":"/tmp/job.wav"})");
    rig.rig.engine.answers["desktop_job/audio_step"].hold.reset();
    assembled.open();
    QCOMPARE(rig.models.samples, std::vector<std::int64_t>{0});
    QCOMPARE(rig.models.calls.back(), std::string("transcribePrepared /tmp/job.wav"));
    QCOMPARE(rig.jobActions(),
             strings({"incoming", "start", "audio_step", "audio_step", "checkpoint", "audio_end", "pause"}));
    const Value checkpoint = rig.jobCommands("checkpoint")[0];
    QCOMPARE(*checkpoint.find("complete"), Value(true));
    // For a transcription the raw draft is itself JSON held in a string, so it is parsed and
    // printed again before it is compared.
    QCOMPARE(text(json(checkpoint.find("raw")->as_string())),
             std::string(R"({"segments":[{"start_ms":0,"end_ms":900,"text":"hello"}],"detected_language":"en"})"));
  }

  // The service repeats attachment_step until the engine reports it done: once for the held
  // unfinished answer and once for the final one. Unlike notes and transcriptions, no checkpoint
  // is sent.
  void anAttachmentIsExtractedStepByStep() {
    JobsRig rig;
    rig.configure();
    rig.storeJob("extraction", R"({"model_id":"extraction/poppler-tesseract-v1","job_id":"j","index":0})");
    Latch page;
    rig.rig.engine.answers["desktop_job/attachment_step"].data = json(R"({"done":false})");
    rig.rig.engine.answers["desktop_job/attachment_step"].hold = page;
    rig.ask(R"({"action":"submit_attachment","input":{"model_id":"extraction/poppler-tesseract-v1","job_id":"j","index":0,"sha256":"s","bytes":1,"pdf":true,"language":"en"}})");
    rig.rig.engine.answers["desktop_job/attachment_step"].hold.reset();
    rig.rig.engine.answers["desktop_job/attachment_step"].data = json(R"({"done":true})");
    page.open();
    QCOMPARE(rig.jobActions(), strings({"incoming", "start", "attachment_step", "attachment_step", "audio_end", "pause"}));
    QCOMPARE(*rig.jobCommands("pause").back().find("reason"), Value("cancelled"));
  }

  // The provider takes the place of the local models and nothing else changes: two drafts still
  // make two checkpoints, the last one complete. The job must carry the id derived from the
  // configuration, or it would not match the published offer.
  void aProviderJobRunsThroughTheProvider() {
    const std::string settings = std::string(R"({"notes_processing":"provider","provider":)") + providerText() + "}";
    JobsRig rig;
    rig.configure(settings);
    const std::string id = ProviderConfig::fromJson(json(providerText())).offerId().toStdString();
    Value inputMap = json(R"({"job_id":"j","index":0,"system_prompt":"S","segments":["a"],"context_tokens":100,"max_output_tokens":5})");
    inputMap.set("model_id", id);
    const std::string input = text(inputMap);
    rig.storeJob("notes", input);
    rig.provider.parts = {"Part", "Part two"};
    rig.ask(R"({"action":"submit","input":)" + input + "}");
    QCOMPARE(rig.provider.calls, strings({"generatePrepared m"}));
    QVERIFY(rig.models.generated.empty());
    QCOMPARE(rig.jobActions(), strings({"incoming", "start", "checkpoint", "checkpoint", "audio_end", "pause"}));
    QCOMPARE(*rig.jobCommands("checkpoint").back().find("complete"), Value(true));
  }

  // The latch is never opened, so it is the capture itself that frees the model and lets the job
  // end. The one checkpoint is kept as incomplete, and both ending calls still follow.
  void aCaptureStopsTheModelAndTheJobStillEnds() {
    JobsRig rig;
    rig.configure();
    Latch hold;
    rig.hostHeldNoteJob(hold);
    rig.rig.sync->setCapturing(true);
    QVERIFY(!rig.jobs->hosting());
    QVERIFY(rig.models.stopped);
    QCOMPARE(rig.jobActions(), strings({"incoming", "start", "checkpoint", "audio_end", "pause"}));
    QCOMPARE(*rig.jobCommands("checkpoint")[0].find("complete"), Value(false));
  }

  // The rows cover what the connection can withdraw while a job runs: its channel, the account, or
  // the user's sharing choices. The last row removes a channel that the job doesn't use and must
  // leave it alone.
  void theConnectionsPolicyStopsAHostedJob_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("stops");
    QTest::newRow("the channel closes") << "channel" << true;
    QTest::newRow("the account is no longer active") << "inactive" << true;
    QTest::newRow("models are no longer shared") << "share_models" << true;
    QTest::newRow("notes are kept on this device") << "keep_on_device" << true;
    QTest::newRow("another channel closes") << "other channel" << false;
  }
  // Puts a changed status or configuration through a poll while the job is parked, since the poll
  // is where the service learns of it. Stopped jobs end with an incomplete checkpoint, the
  // untouched one with a complete one.
  void theConnectionsPolicyStopsAHostedJob() {
    QFETCH(QString, change);
    QFETCH(bool, stops);
    JobsRig rig;
    rig.configure();
    Latch hold;
    rig.hostHeldNoteJob(hold);
    Value status = incomingStatus();
    if (change == "channel") status.set("processing_channels", Value::array());
    if (change == "inactive") status.set("active", false);
    if (change == "other channel") status.find("processing_channels")->as_array().pop_back();
    // The two settings stop a job with opposite values. The comparison below yields true for
    // keep_on_device and false for share_models.
    if (change == "share_models" || change == "keep_on_device") {
      Value configuration = json("{}");
      configuration.set(change.toStdString(), change == "keep_on_device");
      QVERIFY(wait(rig.rig.sync->save(configuration)));
      // The stored configuration is read on the connection's next change.
      status.set("sync_revision", 2);
    }
    rig.rig.queueStatus(text(status));
    wait(rig.rig.sync->poll());
    QCOMPARE(rig.models.stopped, stops);
    QCOMPARE(rig.jobs->hosting(), !stops);
    hold.open();
    QVERIFY(!rig.jobs->hosting());
    QCOMPARE(*rig.jobCommands("checkpoint").back().find("complete"), Value(!stops));
  }

  // Nothing stops the model here, so it delivers its full text after permission has gone. The
  // draft is still sent as a checkpoint, but it must not count as the finished result.
  void aLastCheckpointAfterTheChannelClosedIsNotComplete() {
    JobsRig rig;
    rig.configure();
    Latch hold;
    rig.hostHeldNoteJob(hold);
    // The peer's channel goes while the model still runs to its end.
    rig.idle = false;
    hold.open();
    QVERIFY(!rig.jobs->hosting());
    QCOMPARE(*rig.jobCommands("checkpoint").back().find("complete"), Value(false));
    QCOMPARE(*rig.jobCommands("pause").back().find("reason"), Value("cancelled"));
    // Only a lower bound is checked, as the number of cancel calls isn't part of the rule.
    QVERIFY(std::count(rig.models.calls.begin(), rig.models.calls.end(), std::string("cancel")) >= 1);
  }

  // The last draft is asked whether it completes the job when its turn in
  // the queue comes, not when it was queued.
  void aQueuedLastCheckpointCompletesOnlyWhileTheJobIsAllowed_data() {
    QTest::addColumn<bool>("permissionGoes");
    QTest::newRow("permission kept") << false;
    QTest::newRow("permission gone while queued") << true;
  }

  // The model has finished and its only draft is waiting for the engine's queue. Permission is
  // taken away in that gap, and the complete flag must follow the state at the end of the wait.
  void aQueuedLastCheckpointCompletesOnlyWhileTheJobIsAllowed() {
    QFETCH(bool, permissionGoes);
    JobsRig rig;
    rig.configure();
    Latch turn;
    // The gate is placed before the submission, because the fake model runs straight through and
    // would otherwise have sent its checkpoint already.
    rig.rig.engine.queued.emplace("desktop_job/checkpoint", turn);
    rig.storeJob("notes", kGemmaInputText);
    rig.models.stream = {"Done"};
    rig.ask(kGemmaSubmitText);
    QVERIFY(rig.jobs->hosting());
    // A queued command isn't logged until its turn comes, so an empty list while the job is hosted
    // proves that the draft is waiting.
    QVERIFY(rig.jobCommands("checkpoint").empty());
    if (permissionGoes) rig.idle = false;
    turn.open();
    QVERIFY(!rig.jobs->hosting());
    QCOMPARE(*rig.jobCommands("checkpoint").back().find("complete"), Value(!permissionGoes));
    QCOMPARE(*rig.jobCommands("pause").back().find("reason"), Value("cancelled"));
  }

  // Both ending calls fail here. The first failure must not skip the second, and neither may leave
  // the host marked as occupied, or no later job could start.
  void endingCallsThatFailStillClearTheHost() {
    JobsRig rig;
    rig.configure();
    rig.storeJob("notes", kGemmaInputText);
    rig.models.stream = {"Done"};
    rig.rig.engine.answers["desktop_job/audio_end"].failure = StorageFailure("closed", "Notebook is locked.");
    rig.rig.engine.answers["desktop_job/pause"].failure = StorageFailure("closed", "Notebook is locked.");
    rig.ask(kGemmaSubmitText);
    QVERIFY(!rig.jobs->hosting());
    QCOMPARE(rig.jobActions(), strings({"incoming", "start", "checkpoint", "audio_end", "pause"}));
    // The next stored job starts.
    rig.ask(R"({"action":"read","job_id":"j","index":0,"offset":0,"attempt":null})");
    // One start belongs to the submission and the second to the read request, which finds the host
    // free again.
    QVERIFY(rig.routeCount("desktop_job/start") == 2);
  }

  // Shutdown has to stop the model and then wait for the ending calls, so that the engine hears of
  // the pause before the service is gone. The note job's own latch stays closed, which shows that
  // shutdown does the stopping.
  void shutdownWaitsForTheHostedJobsEnd() {
    JobsRig rig;
    rig.configure();
    Latch ending;
    // The hold is set before the job is hosted so that the ending is caught at its last call.
    rig.rig.engine.answers["desktop_job/pause"].hold = ending;
    Latch hold;
    rig.hostHeldNoteJob(hold);
    auto closing = start(rig.jobs->shutdown());
    QVERIFY(!closing->done);
    // The pause is already logged though its answer is held back, so shutdown is waiting for that
    // answer and not for the model.
    QCOMPARE(rig.jobActions().back(), std::string("pause"));
    ending.open();
    QVERIFY(closing->done);
    QVERIFY(!rig.jobs->hosting());
    QVERIFY(!rig.rig.sync->processorAvailable());
    QVERIFY(rig.rig.sync->incomingProcessing == nullptr);
  }

  // Takes the whole way through the sync: a polled document brings the request, the handler set by
  // the service answers it, and the reply goes out through the transport under the request's own
  // id, 7.
  void aPeerRequestIsAnsweredThroughTheConnection() {
    JobsRig rig;
    rig.configure();
    Value document = json(R"({"requests":[],"jobs":{"requests":[]}})");
    document.set("status", incomingStatus());
    // Peer requests for processing are nested under jobs; the outer requests list stays empty.
    document.find("jobs")->find("requests")->push(rig.request(R"({"action":"capabilities"})"));
    rig.rig.script->polls.push_back(document);
    // Clearing the log drops what configuring sent, so the replies counted below belong to this
    // poll.
    rig.rig.script->log.clear();
    wait(rig.rig.sync->poll());
    const std::vector<Value> replies = rig.rig.script->sent("processing_reply");
    QCOMPARE(replies.size(), std::size_t(1));
    QCOMPARE(*replies[0].find("id"), Value(7));
    QCOMPARE(*replies[0].find("reply")->find("models"), rig.jobs->offers());
  }
};

// The class uses Q_OBJECT inside a source file, so its generated meta-object code has to be
// included here, after the class is fully defined.
ZELVAN_QT_TEST_MAIN(DesktopJobsTest)
#include "desktop_jobs_test.moc"
