/*
 * Checks how sentences are cut into a model request and how the live translation service batches,
 * fails, retries and stops, with no model and no real time. The planning tests call
 * prepareLiveTranslation directly and read the parts back from the request. The service tests
 * drive a LiveRig: observe() hands in a transcript, the fake clock is moved over the batch delay,
 * and the rig's translate() answers in the model's place. Results are read from the service, from
 * the batches the rig recorded and from the buttons of the controls. Nothing runs until a test
 * advances the clock and lets the tasks settle.
 */
#include "translation/live_translation.h"

#include <QTest>

#include <stdexcept>

#include "engine/waits.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "widget_lookup.h"

using core::json::Value;
using zelvan::testing::wait;
using zelvan::ui::Latch;
using zelvan::ui::LiveTranslationPlan;
using zelvan::ui::LiveTranslationService;
using zelvan::ui::StorageFailure;
using zelvan::ui::prepareLiveTranslation;

namespace live_translation_fixture {

using desktop_testing::json;
using desktop_testing::settle;
using desktop_testing::text;

// The two limits are separate. The tests keep the byte limit at 2048, above the largest part they
// expect (876 bytes), so the cuts they check come from the token limit.
Value liveBudget(std::int64_t tokens, std::int64_t bytes) {
  Value budget = Value::object();
  budget.set("context_tokens", tokens);
  budget.set("note_chunk_bytes", bytes);
  return budget;
}

// Takes the first segment of each chunk as the whole part, since the planner puts one segment in a
// chunk. The results of find() are used directly, so the plan must hold "chunks", each with a
// "segments" list that is not empty.
QStringList partTexts(const LiveTranslationPlan& plan) {
  QStringList parts;
  for (const Value& chunk : plan.request.find("chunks")->as_array()) {
    parts << QString::fromStdString(chunk.find("segments")->as_array()[0].find("text")->as_string());
  }
  return parts;
}

// The segments carry a text and nothing else, neither id nor time, so the service has to tell
// sentences apart by their text.
std::vector<Value> segmentsOf(const QStringList& texts) {
  std::vector<Value> segments;
  for (const QString& sentence : texts) {
    Value segment = Value::object();
    segment.set("text", sentence.toStdString());
    segments.push_back(std::move(segment));
  }
  return segments;
}

// The service over a scripted translate function: each batch is recorded,
// its sentences translated as "<language>:<sentence>" unless it is held
// (until cancelled) or scripted to fail.
struct LiveRig {
  // Notes the state at each notification, so that a passing state such as "translating" can still
  // be found after the batch has ended.
  LiveRig() {
    service.addListener([this]() { states << service.state(); });
  }
  // The shutdown is waited for while the members still exist: a batch under way uses the gate and
  // the scripted settings of this rig.
  ~LiveRig() { wait(service.shutdown()); }

  // The parameters are taken by value because this is a coroutine: its frame must own them across
  // the wait on the gate.
  QCoro::Task<> translate(std::vector<QString> sentences, QString language, LiveTranslationService::Allowed allowed,
                          LiveTranslationService::OnTranslated onTranslated) {
    QStringList batch;
    for (const QString& sentence : sentences) batch << sentence;
    batches << batch.join('|');
    if (hold) {
      // The coroutine waits on its own copy of the latch, which cancel() still releases by opening
      // the gate.
      const Latch released = gate;
      co_await released;
      // Released by cancel(), the batch asks whether it is still wanted. If not, it ends with
      // "cancelled", which the service must not show as an error.
      if (!allowed()) throw StorageFailure("cancelled", "Local processing cancelled. Your recording is safe.");
    }
    for (std::size_t i = 0; i < sentences.size(); ++i) {
      // The failure comes before the sentence at that index is delivered: with failAfter 1 the
      // first sentence is translated and the second is not, with 0 none is. An unset failAfter
      // lets the batch run to its end.
      if (failAfter && i == *failAfter) {
        if (storageFailure) throw StorageFailure("generation_incomplete", "Live translation did not finish.");
        throw std::runtime_error("broken");
      }
      // The spaces around the answer are there on purpose: the tests expect "de:One." for "
      // de:One. ", so the service has to trim what it is given.
      onTranslated(sentences[i], "  " + language + ":" + sentences[i] + " ");
    }
  }
  QCoro::Task<> cancel() {
    ++cancels;
    gate.open();
    co_return;
  }
  void observe(const QStringList& sentences, bool allowed = true, bool enabled = true, QString language = "de",
               QString transcript = "t1") {
    service.observe(allowed, enabled, transcript, segmentsOf(sentences), language);
  }
  // Moves the clock by exactly one batch delay, which fires a waiting timer, then lets the started
  // coroutine run as far as it can.
  void batchDue() {
    clock.advance(LiveTranslationService::kBatchDelay);
    settle();
  }

  channel::FakeClock clock;
  QStringList batches;
  QStringList states;
  bool hold = false;
  std::optional<std::size_t> failAfter;
  bool storageFailure = true;
  Latch gate;
  int cancels = 0;
  // Declared last, so it is built after the clock it refers to and destroyed before the members
  // its two functions reach through this.
  LiveTranslationService service{
      [this]() { return cancel(); },
      [this](std::vector<QString> sentences, QString language, LiveTranslationService::Allowed allowed,
             LiveTranslationService::OnTranslated onTranslated) {
        return translate(std::move(sentences), std::move(language), std::move(allowed), std::move(onTranslated));
      },
      clock};
};

}  // namespace live_translation_fixture

using namespace live_translation_fixture;

// A slot whose name ends in _data fills the table for the slot of the same name, which Qt Test
// then runs once for each row.
class LiveTranslationTest : public QObject {
  Q_OBJECT

 private slots:
  void aPlanFitsItsPartsIntoTheContext() {
    QCOMPARE(zelvan::ui::liveTranslationPrompt("en").toUtf8().size(), 333);
    const QString longSentence = QString("word ").repeated(400);
    // The English prompt takes 333 tokens at one per byte and another 256 are set aside: 4096 -
    // 333 - 256 = 3507. A part may take a quarter of that, 876 bytes.
    const LiveTranslationPlan plan = prepareLiveTranslation({"Hallo.", longSentence}, "en", liveBudget(4096, 2048));
    const QStringList parts = partTexts(plan);
    QCOMPARE(parts.first(), QString("Hallo."));
    QCOMPARE(parts.mid(1).join(QString()), longSentence);
    for (const QString& part : parts) QVERIFY(part.toUtf8().size() <= 876);
    // 175 words of 5 bytes make 875, and one more would pass 876. The 2000 bytes thus become 875,
    // 875 and 250, which gives sentence 1 its three entries in sentenceOfPart.
    QCOMPARE(parts[1].toUtf8().size(), 875);  // cut after the last space that fits
    QCOMPARE(plan.sentenceOfPart, (std::vector<std::int64_t>{0, 1, 1, 1}));
    const Value& first = plan.request.find("chunks")->as_array()[0];
    // Compared as serialized text, so the order of the members is checked along with their values.
    QVERIFY(text(first).startsWith(R"({"purpose":"translation","output_contract":"translation-plain-v1","system_prompt":)"));
    QCOMPARE(text(*first.find("segments")), QString(R"([{"text":"Hallo."}])"));
    // "Hallo." has 6 bytes, and its output budget is 3 * 6 + 64 = 82 tokens, far below the room
    // the context leaves.
    QCOMPARE(first.find("max_output_tokens")->to_i64().value(), 3 * 6 + 64);
    QCOMPARE(QString::fromStdString(plan.request.find("system_prompt")->as_string()),
             zelvan::ui::liveTranslationPrompt("en"));
  }

  void longSentencesAreCutAtALateBreakOrAtTheLimit_data() {
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<std::int64_t>("firstBudget");
    // A room of 40 tokens: parts of at most 10 bytes, budgets at most 30.
    QTest::newRow("a space late in the part") << "aaaaaa bbbbbbbb" << QStringList{"aaaaaa ", "bbbbbbbb"}
                                              << std::int64_t{33};
    QTest::newRow("a full stop late in the part") << "abcdefg.hijk" << QStringList{"abcdefg.", "hijk"}
                                                  << std::int64_t{32};
    QTest::newRow("a break in the first half") << "abcd efghijklmn" << QStringList{"abcd efghi", "jklmn"}
                                               << std::int64_t{30};
    QTest::newRow("no break") << "abcdefghijklmnop" << QStringList{"abcdefghij", "klmnop"} << std::int64_t{30};
    // The limit counts bytes while a cut falls between characters: five letters of two bytes fill
    // the 10 bytes.
    QTest::newRow("two-byte letters") << QString::fromUtf8("éééééééé") << QStringList{"ééééé", "ééé"}
                                      << std::int64_t{30};
    // One emoji is four bytes in UTF-8 and two code units in a QString. Two of them take 8 bytes
    // and a third would make 12, so the cut falls after the second, leaving 40 - 8 = 32 tokens.
    QTest::newRow("a pair of code units is one code point")
        << QString::fromUtf8("\U0001F600\U0001F600\U0001F600") << QStringList{"\U0001F600\U0001F600", "\U0001F600"}
        << std::int64_t{32};
    // The wide full stop takes three bytes, so the break after it lies at byte 5 of 10, too early
    // to be used. The part is filled to 10 bytes instead.
    QTest::newRow("a wide full stop") << QString::fromUtf8("ab。cdefgh") << QStringList{"ab。cdefg", "h"}
                                      << std::int64_t{30};
  }
  void longSentencesAreCutAtALateBreakOrAtTheLimit() {
    QFETCH(QString, sentence);
    QFETCH(QStringList, parts);
    QFETCH(std::int64_t, firstBudget);
    // Here the output budget is what the part leaves of the 40 tokens, because 3 * bytes + 64
    // would be more: "aaaaaa " has 7 bytes, and 40 - 7 = 33 is less than 85.
    const LiveTranslationPlan plan = prepareLiveTranslation({sentence}, "en", liveBudget(333 + 256 + 40, 2048));
    QCOMPARE(partTexts(plan), parts);
    const std::int64_t budget = plan.request.find("chunks")->as_array()[0].find("max_output_tokens")->to_i64().value();
    QCOMPARE(budget, firstBudget);
  }

  void badLanguagesAndSmallContextsFail_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<std::int64_t>("tokens");
    QTest::addColumn<QString>("code");
    const QString badLanguage = "invalid_language";
    QTest::newRow("zh-Hant-TW") << "zh-Hant-TW" << std::int64_t{4096} << QString();
    QTest::newRow("pt-BR") << "pt-BR" << std::int64_t{4096} << QString();
    QTest::newRow("english") << "english" << std::int64_t{4096} << badLanguage;
    QTest::newRow("e") << "e" << std::int64_t{4096} << badLanguage;
    // 2 + 4 * 8 + 2 = 36 characters.
    QTest::newRow("36 characters") << QString("en") + QString("-abcdefg").repeated(4) + "-a" << std::int64_t{4096}
                                   << badLanguage;
    // 512 tokens are fewer than the 333 + 256 taken before any text.
    QTest::newRow("512 tokens") << "en" << std::int64_t{512} << QString("context_too_small");
  }
  void badLanguagesAndSmallContextsFail() {
    QFETCH(QString, language);
    QFETCH(std::int64_t, tokens);
    QFETCH(QString, code);
    // The failure is copied out of the handler so that the checks can tell "nothing thrown" from
    // "thrown with the wrong code". An empty code in the table means that the plan must succeed.
    std::optional<StorageFailure> failure;
    try {
      prepareLiveTranslation({"Hallo."}, language, liveBudget(tokens, 2048));
    } catch (const StorageFailure& refused) {
      failure = refused;
    }
    if (code.isEmpty()) {
      QVERIFY(!failure);
      return;
    }
    QVERIFY(failure);
    QCOMPARE(failure->code(), code);
    QCOMPARE(failure->message(), code == "context_too_small"
                                     ? QString("The local model has no room for live translation.")
                                     : QString("Choose a translation language in Settings."));
  }

  void recentSentencesAreBatchedAndTranslated() {
    LiveRig rig;
    // The blank sentence is dropped, and the repeated "One." keeps its last place, which puts it
    // after "Two.".
    rig.observe({"One.", "  ", "Two.", "One."});
    QCOMPARE(rig.service.state(), QString("ready"));
    QCOMPARE(rig.service.recentSentences(), (std::vector<QString>{"Two.", "One."}));
    // One millisecond before the delay ends nothing may have started; the next one completes the
    // 600.
    rig.clock.advance(std::chrono::milliseconds(599));
    settle();
    QVERIFY(rig.batches.isEmpty());
    rig.clock.advance(std::chrono::milliseconds(1));
    settle();
    QCOMPARE(rig.batches, QStringList({"Two.|One."}));
    QCOMPARE(rig.service.translationOf("One."), std::optional<QString>("de:One."));
    QCOMPARE(rig.service.state(), QString("ready"));
    QVERIFY(rig.states.contains("translating"));
    // A new sentence alone makes the next batch.
    rig.observe({"One.", "Two.", "Three."});
    rig.batchDue();
    QCOMPARE(rig.batches.last(), QString("Three."));
    // A new target language clears the results and translates again.
    rig.observe({"One.", "Two.", "Three."}, true, true, "fr");
    QVERIFY(!rig.service.translationOf("One."));
    rig.batchDue();
    QCOMPARE(rig.service.translationOf("Three."), std::optional<QString>("fr:Three."));
  }

  void onlyTheRecentWindowIsFollowed() {
    LiveRig rig;
    QStringList many;
    // Sentences 0 to 64 are 65, one more than the window holds, so number 0 falls out.
    for (int i = 0; i < 65; ++i) many << QString("Sentence %1.").arg(i);
    rig.observe(many);
    QCOMPARE(rig.service.recentSentences().size(), std::size_t{64});
    QCOMPARE(rig.service.recentSentences().front(), QString("Sentence 1."));
    // 16000 code units at most.
    const QString big = QString(9000, 'x');
    // Counted from the newest: 5 + 9001 = 9006 units fit, and another 9000 would make 18006, above
    // 16000, so the oldest is left out.
    rig.observe({big, "a" + big, "Last."});
    QCOMPARE(rig.service.recentSentences(), (std::vector<QString>{"a" + big, "Last."}));
  }

  void switchingOffDuringABatchCancelsItWithoutAnError() {
    LiveRig rig;
    rig.hold = true;
    rig.observe({"One."});
    rig.batchDue();
    QCOMPARE(rig.service.state(), QString("translating"));
    // Switching off cancels the batch, which opens the gate; the held translate() then finds
    // itself no longer allowed and throws.
    rig.observe({"One."}, true, false);
    settle();
    QCOMPARE(rig.cancels, 1);
    QCOMPARE(rig.service.state(), QString("off"));
    QVERIFY(!rig.service.error());
    QVERIFY(!rig.service.failed("One."));
    QVERIFY(!rig.service.translating());
  }

  void aFailedBatchShowsItsErrorUntilRetried_data() {
    QTest::addColumn<bool>("storage");
    QTest::addColumn<QString>("error");
    QTest::newRow("a storage failure") << true << QString("Live translation did not finish.");
    QTest::newRow("another failure") << false << LiveTranslationService::kOtherFailure;
  }
  void aFailedBatchShowsItsErrorUntilRetried() {
    QFETCH(bool, storage);
    QFETCH(QString, error);
    LiveRig rig;
    rig.failAfter = 1;
    rig.storageFailure = storage;
    rig.observe({"One.", "Two.", "Three."});
    rig.batchDue();
    QCOMPARE(rig.service.state(), QString("error"));
    QCOMPARE(rig.service.error(), std::optional<QString>(error));
    QVERIFY(rig.service.translationOf("One."));
    QVERIFY(!rig.service.failed("One."));
    // The failure marks the sentences that were not delivered, while the one delivered before it
    // keeps its translation.
    QVERIFY(rig.service.failed("Two.") && rig.service.failed("Three."));
    // Another delay passes without a new batch: failed sentences wait for retry().
    rig.batchDue();
    QCOMPARE(rig.batches.size(), 1);
    rig.failAfter.reset();
    rig.service.retry();
    QVERIFY(!rig.service.error());
    rig.batchDue();
    QCOMPARE(rig.batches.last(), QString("Two.|Three."));
    QCOMPARE(rig.service.state(), QString("ready"));
  }

  void theOriginalCanBeShownAndNothingRunsAfterShutdown() {
    LiveRig rig;
    rig.service.selectOriginal(true);
    QVERIFY(rig.service.showsOriginal());
    // The rig shuts the service down again when it is destroyed, so a second shutdown has to
    // finish as well.
    wait(rig.service.shutdown());
    rig.observe({"One."});
    rig.batchDue();
    QVERIFY(rig.batches.isEmpty());
    QVERIFY(rig.service.recentSentences().empty());
  }

  void theControlsOfferTheOriginalTheTranslationAndARetry() {
    LiveRig rig;
    // Declared after the rig and therefore destroyed first, as the service has to outlive its
    // controls.
    zelvan::ui::LiveTranslationControls controls(rig.service);
    rig.failAfter = 0;
    rig.observe({"One."}, true, true, "en");
    QVERIFY(desktop_testing::named(&controls, "Original"));
    QAbstractButton* translated = desktop_testing::named(&controls, "English");
    QVERIFY(translated && translated->isChecked());
    QVERIFY(!desktop_testing::named(&controls, "Retry translation"));
    desktop_testing::named(&controls, "Original")->click();
    QVERIFY(rig.service.showsOriginal());
    translated->click();
    // The second click meets a button that is already chosen, and must leave both the button and
    // the choice as they are.
    translated->click();
    QVERIFY(!rig.service.showsOriginal() && translated->isChecked());
    rig.batchDue();
    QAbstractButton* retry = desktop_testing::named(&controls, "Retry translation");
    QVERIFY(retry);
    // The retry reads its name beside its refresh icon.
    QCOMPARE(retry->text(), QString("Retry translation"));
    QVERIFY(!retry->icon().isNull());
    QVERIFY(desktop_testing::shownTexts(&controls).contains("Live translation did not finish."));
    rig.failAfter.reset();
    retry->click();
    QVERIFY(!desktop_testing::named(&controls, "Retry translation"));
    rig.batchDue();
    QCOMPARE(rig.service.translationOf("One."), std::optional<QString>("en:One."));
  }
};

// The test class is declared in this source file, so the code moc generates for its Q_OBJECT has
// to be included here, after the class.
ZELVAN_QT_TEST_MAIN(LiveTranslationTest)
#include "live_translation_test.moc"
