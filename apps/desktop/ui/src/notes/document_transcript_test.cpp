// The transcript view over the scripted request interface and a scripted
// search service, both of which answer when the test says so.
#include "notes/document_transcript.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "accessible_names.h"
#include "testing/captured_log.h"
#include "engine/storage_scheduler.h"
#include "fake_notebook_api.h"
#include "notes/documents_workspace.h"
#include "qt_test.h"
#include "scripted_search.h"
#include "test_json.h"
#include "translation/translation_widgets.h"
#include "widgets/theme.h"
#include "widget_lookup.h"

using core::json::Value;
using desktop_testing::named;
using desktop_testing::ScriptedSearch;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::DocumentTranscript;
using zelvan::ui::DocumentTranscriptInputs;
using zelvan::ui::Note;
using zelvan::ui::StorageFailure;
using zelvan::ui::WorkspaceShell;
using namespace std::chrono_literals;

namespace {

using desktop_testing::json;

using desktop_testing::settle;

std::string segment(const std::string& id, std::int64_t start, std::int64_t end, const std::string& text) {
  return R"({"id":")" + id + R"(","start_ms":)" + std::to_string(start) + R"(,"end_ms":)" + std::to_string(end) +
         R"(,"text":")" + text + R"("})";
}

// A transcript revision with its segments.
std::string revision(const std::string& id, const std::string& segments, const std::string& source = "model") {
  return R"({"revision":{"id":")" + id + R"(","source":")" + source + R"("},"segments":[)" + segments + "]}";
}

// A recording with these transcripts, oldest first.
// `count` segments a second apart, "s0" "Line 0" and on.
std::string lines(int count) {
  std::string segments;
  for (int i = 0; i < count; ++i) {
    if (i) segments += ",";
    segments += segment("s" + std::to_string(i), i * 1000, i * 1000 + 900, "Line " + std::to_string(i));
  }
  return segments;
}

Note recording(const std::string& id, const std::string& transcripts, int version = 1) {
  return Note(json(R"({"title":"Recording )" + id + R"(","version":)" + std::to_string(version) +
                   R"(,"capture":{"recording_id":")" + id + R"(","state":"ready"},"transcripts":[)" + transcripts +
                   "]}"));
}

// R1: V1 then the current V2, whose second segment starts at 75 s.
Note standardRecording(int version = 1) {
  return recording("R1",
                   revision("V1", segment("s1", 0, 4000, "Old greeting")) + "," +
                       revision("V2", segment("s1", 0, 4000, "Hello everyone") + "," +
                                          segment("s2", 75000, 80000, "Budget is agreed") + "," +
                                          segment("s3", 3725000, 3730000, "We ship in May")),
                   version);
}

std::shared_ptr<const Value> sourceOf(std::string_view text) { return std::make_shared<const Value>(json(text)); }

// A hit of the transcript of R1 at a segment.
std::string hit(const std::string& anchor, std::int64_t start) {
  return R"({"document_id":"N","kind":"transcript","source_id":"R1","anchor":")" + anchor + R"(","start_ms":)" +
         std::to_string(start) + "}";
}

// The translations service of one saved view: each notice tells of a
// change elsewhere (another note's translation tried), which moves the
// change count; the view answers `saved` whatever it is asked.
class OneViewTranslations final : public zelvan::ui::DocumentTranslations {
 public:
  bool ready() const override { return true; }
  bool automatic() const override { return true; }
  QString target() const override { return "es"; }
  std::optional<QString> failure(const QString&) const override { return std::nullopt; }
  std::optional<QString> keyInWork() const override { return std::nullopt; }
  int changeCount() const override { return changes; }
  // A copy: a task moves from a value it returns by name.
  QCoro::Task<Value> view(QString, QString) override { co_return Value(saved); }
  void request(QString, QString) override {}
  QCoro::Task<> retry(QString, QString) override { co_return; }
  QCoro::Task<> correct(QString, Value, QString) override { co_return; }
  void elsewhere() {
    ++changes;
    emit changed();
  }
  int changes = 0;
  Value saved;
};

}  // namespace

class DocumentTranscriptTest : public QObject {
  Q_OBJECT

 private:
  std::shared_ptr<FakeNotebookApi> api_;
  std::unique_ptr<channel::FakeClock> clock_;
  std::unique_ptr<ScriptedSearch> search_;
  std::vector<std::pair<QString, std::int64_t>> played_;
  std::vector<QString> tools_;

  DocumentTranscriptInputs inputs(std::vector<Note> recordings, std::shared_ptr<const Value> source = nullptr) {
    DocumentTranscriptInputs in;
    in.recordings = std::move(recordings);
    in.toolsAction = [this](const Note& note) { tools_.push_back(note.id()); };
    in.playAction = [this](const Note& note, std::int64_t start) { played_.emplace_back(note.id(), start); };
    in.source = std::move(source);
    in.search = search_.get();
    in.documentId = "N";
    in.backend = api_;
    in.clock = clock_.get();
    return in;
  }
  std::unique_ptr<DocumentTranscript> shown(DocumentTranscriptInputs in, QSize size = {1000, 700}) {
    auto view = std::make_unique<DocumentTranscript>(std::move(in), WorkspaceShell::plain());
    view->resize(size);
    view->show();
    settle();
    return view;
  }
  // The view as the sliding panel of a 1280 by 720 window shows it.
  static DocumentTranscript* inPanel(QWidget& window, DocumentTranscriptInputs in, bool dark) {
    auto* row = new QHBoxLayout(&window);
    row->addStretch(1);
    auto* view = new DocumentTranscript(std::move(in), WorkspaceShell::plain());
    view->setFixedWidth(420);
    row->addWidget(view);
    zelvan::ui::applyTheme(
        &window, zelvan::ui::quadrelTheme(dark ? zelvan::ui::Brightness::dark : zelvan::ui::Brightness::light, false));
    window.resize(1280, 720);
    window.show();
    return view;
  }
  // Every speakers list answered without names.
  void quietLabels() { api_->answer("speakers", "list", json(R"({"transcript_speakers":{}})")); }

  // The turns shown, by key, in order.
  static QStringList turns(QWidget* view) {
    QStringList out;
    for (QWidget* widget : view->findChildren<QWidget*>()) {
      const QString name = widget->objectName();
      if ((name.startsWith("turn-") || name.startsWith("source-highlight-")) && widget->isVisibleTo(view)) out << name;
    }
    return out;
  }
  static QStringList texts(QWidget* view) {
    QStringList out;
    for (QLabel* label : view->findChildren<QLabel*>()) {
      if (label->isVisibleTo(view) && !label->text().isEmpty()) out << label->text();
    }
    return out;
  }
  static QString statusLine(QWidget* view) {
    auto* line = view->findChild<QLabel*>("transcriptSearchStatus");
    return line && line->isVisibleTo(view) ? line->text() : QString();
  }
  void type(DocumentTranscript& view, const QString& text) {
    auto* field = named<QLineEdit>(&view, "Find in transcript");
    QVERIFY(field);
    QTest::keyClicks(field, text);
    settle();
  }

 private slots:
  void init() {
    api_ = std::make_shared<FakeNotebookApi>();
    clock_ = std::make_unique<channel::FakeClock>();
    search_ = std::make_unique<ScriptedSearch>();
    played_.clear();
    tools_.clear();
  }
  void cleanup() {
    search_->closeAll();
    settle();
    api_.reset();
  }

  // "Find in transcript" with text: its clear button lies inside the field,
  // clear of its border, in both themes.
  void theClearButtonSitsInsideTheField_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void theClearButtonSitsInsideTheField() {
    QFETCH(bool, dark);
    quietLabels();
    QWidget window;
    auto* view = inPanel(window, inputs({}), dark);
    settle();
    auto* field = named<QLineEdit>(view, "Find in transcript");
    QVERIFY(field);
    field->setText("budget");
    settle();
    QToolButton* clear = nullptr;
    for (QToolButton* button : field->findChildren<QToolButton*>()) {
      if (button->isVisibleTo(field)) clear = button;
    }
    QVERIFY(clear);
    const int border = 2;
    const QRect inside = field->rect().adjusted(border, border, -border, -border);
    QVERIFY2(inside.contains(clear->geometry()),
             qPrintable(QStringLiteral("%1,%2 %3x%4 in a field of %5x%6").arg(clear->x()).arg(clear->y())
                            .arg(clear->width()).arg(clear->height()).arg(field->width()).arg(field->height())));
  }

  // One list request per recording, in order, each after the previous
  // reply; a failed one leaves its recording readable without names and
  // offers the retry.
  void speakerLabelsLoadOneRecordingAfterAnother() {
    Note second = recording("R2", revision("W1", segment("t1", 0, 1000, "Second recording")));
    auto view = shown(inputs({standardRecording(), second}));
    QCOMPARE(api_->requests().size(), std::size_t{1});
    QVERIFY(FakeNotebookApi::same(api_->requests()[0],
                                  R"({"op":"speakers","command":{"action":"list","id":"R1","transcript_revision_id":"V2"}})"));
    api_->release(0, json(R"({"transcript_speakers":{"s1":["Ana","Bo"],"s2":[]}})"));
    QCOMPARE(api_->requests().size(), std::size_t{2});
    QVERIFY(FakeNotebookApi::same(api_->requests()[1],
                                  R"({"op":"speakers","command":{"action":"list","id":"R2","transcript_revision_id":"W1"}})"));
    api_->fail(1, StorageFailure("busy", "The notebook is busy."));
    settle();
    QVERIFY(view->labelsFailed());
    const QStringList shownTexts = texts(view.get());
    QCOMPARE(shownTexts.count("Ana / Bo"), 1);
    QVERIFY(shownTexts.contains("Second recording"));
    const QList<QLabel*> speakerLines = view->findChildren<QLabel*>("turnSpeakers");
    QCOMPARE(std::count_if(speakerLines.begin(), speakerLines.end(),
                           [&](QLabel* label) { return label->isVisibleTo(view.get()); }),
             1);

    QAbstractButton* retry = named(view.get(), "Speaker labels unavailable · retry");
    QVERIFY(retry);
    quietLabels();
    retry->click();
    settle();
    QVERIFY(!view->labelsFailed());
    QVERIFY(!named(view.get(), "Speaker labels unavailable · retry"));
    QCOMPARE(api_->names(2), (QStringList{"speakers/list", "speakers/list"}));
  }

  // A label load overtaken by a newer one changes nothing.
  void aStaleLabelReplyIsDropped() {
    auto view = shown(inputs({standardRecording()}));
    view->loadSpeakerLabels();
    api_->release(1, json(R"({"transcript_speakers":{"s1":["Newer"]}})"));
    api_->release(0, json(R"({"transcript_speakers":{"s1":["Older"]}})"));
    settle();
    QVERIFY(texts(view.get()).contains("Newer"));
    QVERIFY(!texts(view.get()).contains("Older"));
  }

  void turnTimesAndPlay_data() {
    QTest::addColumn<QString>("turn");
    QTest::addColumn<QString>("time");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<QString>("description");
    QTest::newRow("at the start") << "turn-R1-s1" << "00:00" << qint64(0) << "Play from 00:00: Hello everyone";
    QTest::newRow("75 seconds") << "turn-R1-s2" << "01:15" << qint64(75000) << "Play from 01:15: Budget is agreed";
    QTest::newRow("past an hour") << "turn-R1-s3" << "62:05" << qint64(3725000) << "Play from 62:05: We ship in May";
  }
  // A turn's button shows its start and is named by it, is described by
  // what it does and the turn's text, is at least 44 square and plays the
  // recording from there.
  void turnTimesAndPlay() {
    QFETCH(QString, turn);
    QFETCH(QString, time);
    QFETCH(qint64, start);
    QFETCH(QString, description);
    quietLabels();
    auto view = shown(inputs({standardRecording()}));
    auto* box = view->findChild<QWidget*>(turn);
    QVERIFY(box);
    auto* play = box->findChild<QToolButton*>("playTurn");
    QCOMPARE(play->text(), time);
    QCOMPARE(desktop_testing::accessibleName(play), time);
    QCOMPARE(QAccessible::queryAccessibleInterface(play)->text(QAccessible::Description), description);
    QCOMPARE(play->toolTip(), "Play from " + time);
    QCOMPARE(play->font().family(), QString("IBMPlexMono"));
    QVERIFY(play->width() >= 44 && play->height() >= 44);
    play->click();
    QCOMPARE(played_, (std::vector<std::pair<QString, std::int64_t>>{{"R1", start}}));
  }

  // A long turn's button tells its text whole, never cut; a turn without
  // text tells what the button does alone; and no two buttons read alike,
  // even where two turns say the same.
  void longTurnsAreToldWhole() {
    quietLabels();
    const std::string spoken = "Let us start with the budget for the second quarter and then the hiring plan";
    const QString whole = QString::fromStdString(spoken);
    const Note long_ = recording("R1", revision("V1", segment("s1", 3000, 9000, spoken) + "," +
                                                          segment("s2", 9000, 9500, "") + "," +
                                                          segment("s3", 12000, 13000, spoken)));
    auto view = shown(inputs({long_}));
    const auto told = [&view](const char* turn) {
      auto* play = view->findChild<QWidget*>(turn)->findChild<QToolButton*>("playTurn");
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(play);
      return accessible->text(QAccessible::Name) + " | " + accessible->text(QAccessible::Description);
    };
    QCOMPARE(told("turn-R1-s1"), "00:03 | Play from 00:03: " + whole);
    QCOMPARE(told("turn-R1-s2"), QStringLiteral("00:09 | Play from 00:09"));
    QCOMPARE(told("turn-R1-s3"), "00:12 | Play from 00:12: " + whole);
    QCOMPARE(desktop_testing::alikeControls(view.get()), QStringList());
  }

  // The typed text, trimmed and lower case, filters at once by exact words
  // and goes to the engine 250 ms after the last key, once.
  void findWaitsForTheLastKey() {
    quietLabels();
    auto view = shown(inputs({standardRecording()}));
    type(*view, "  He");
    clock_->advance(200ms);
    type(*view, "llo");
    QCOMPARE(view->query(), QString("hello"));
    QCOMPARE(turns(view.get()), QStringList{"turn-R1-s1"});
    clock_->advance(249ms);
    QVERIFY(search_->queries.empty());
    clock_->advance(1ms);
    QCOMPARE(search_->queries.size(), std::size_t{1});
    const ScriptedSearch::Query& query = search_->queries[0];
    QCOMPARE(query.text, QString("hello"));
    QVERIFY(FakeNotebookApi::same(query.filter, R"({"document_id":"N","scope":"all","kinds":["transcript"]})"));
    QCOMPARE(query.offset, 0);
    QCOMPARE(query.snapshot, std::nullopt);
    QCOMPARE(query.limit, 100);
    QVERIFY(query.lexical);
    QVERIFY(view->searching());
    settle();
    QVERIFY(named<QWidget>(view.get(), "Searching"));
  }

  // The exact-word page shows first, the merged page replaces it, and the
  // next page appends with the snapshot.
  void findPagesReplaceThenAppend() {
    quietLabels();
    auto view = shown(inputs({standardRecording()}));
    type(*view, "budget");
    clock_->advance(250ms);
    search_->queries[0].lexical(json(R"({"hits":[)" + hit("s2", 75000) + R"(],"next_offset":null})"));
    settle();
    QCOMPARE(turns(view.get()), QStringList{"turn-R1-s2"});
    search_->queries[0].reply.complete(
        json(R"({"hits":[)" + hit("s1", 0) + R"(],"next_offset":1,"snapshot":"snap-1"})"));
    settle();
    QCOMPARE(turns(view.get()), QStringList{"turn-R1-s1"});
    QVERIFY(!view->searching());
    QCOMPARE(statusLine(view.get()), QString("Searched on this device"));

    QAbstractButton* more = named(view.get(), "More matching passages");
    QVERIFY(more && more->isEnabled());
    more->click();
    settle();
    QCOMPARE(search_->queries.size(), std::size_t{2});
    QCOMPARE(search_->queries[1].offset, 1);
    QCOMPARE(search_->queries[1].snapshot, std::optional<QString>("snap-1"));
    QVERIFY(!search_->queries[1].lexical);
    QVERIFY(!named(view.get(), "More matching passages")->isEnabled());
    search_->queries[1].reply.complete(json(R"({"hits":[)" + hit("s3", 3725000) + R"(],"next_offset":null})"));
    settle();
    QCOMPARE(turns(view.get()), (QStringList{"turn-R1-s1", "turn-R1-s3"}));
    QVERIFY(!named(view.get(), "More matching passages"));
  }

  // A reset answer to a next page starts again at the first page.
  void aResetRestartsFromTheFirstPage() {
    quietLabels();
    auto view = shown(inputs({standardRecording()}));
    type(*view, "we");
    clock_->advance(250ms);
    search_->queries[0].reply.complete(json(R"({"hits":[)" + hit("s3", 3725000) + R"(],"next_offset":1,"snapshot":"s"})"));
    settle();
    named(view.get(), "More matching passages")->click();
    search_->queries[1].reply.complete(json(R"({"hits":[],"next_offset":0,"reset":true})"));
    settle();
    QCOMPARE(search_->queries.size(), std::size_t{3});
    QCOMPARE(search_->queries[2].offset, 0);
    QCOMPARE(search_->queries[2].snapshot, std::nullopt);
    QVERIFY(view->searching());
    search_->queries[2].reply.complete(json(R"({"hits":[)" + hit("s3", 3725000) + R"(],"next_offset":null})"));
    settle();
    QVERIFY(!view->searching());
    QCOMPARE(turns(view.get()), QStringList{"turn-R1-s3"});
  }

  // A failed search matches exact words on the device; clearing the field
  // cancels the search and shows every segment; a query that matches
  // nothing says so.
  void failureClearingAndNoMatch() {
    quietLabels();
    auto view = shown(inputs({standardRecording()}));
    type(*view, "MAY");
    clock_->advance(250ms);
    search_->queries[0].reply.fail(StorageFailure("search_paused", "Search is paused."));
    settle();
    QCOMPARE(statusLine(view.get()), QString("Meaning search unavailable · showing exact words"));
    QCOMPARE(turns(view.get()), QStringList{"turn-R1-s3"});

    auto* field = named<QLineEdit>(view.get(), "Find in transcript");
    const int cancels = search_->cancels;
    field->clear();
    settle();
    QCOMPARE(search_->cancels, cancels + 1);
    QCOMPARE(turns(view.get()).size(), 3);
    QVERIFY(statusLine(view.get()).isEmpty());

    type(*view, "nothing like this");
    QVERIFY(texts(view.get()).contains("No matching passages in this transcript."));
    clock_->advance(250ms);
    QVERIFY(!texts(view.get()).contains("No matching passages in this transcript."));
    search_->queries[1].reply.complete(json(R"({"hits":[],"next_offset":null})"));
    settle();
    QVERIFY(texts(view.get()).contains("No matching passages in this transcript."));
  }

  // A reply of a search that a newer key press overtook is dropped.
  void aSupersededSearchIsDropped() {
    quietLabels();
    auto view = shown(inputs({standardRecording()}));
    type(*view, "hello");
    clock_->advance(250ms);
    type(*view, " everyone");
    search_->queries[0].reply.complete(json(R"({"hits":[)" + hit("s3", 3725000) + R"(],"next_offset":null})"));
    settle();
    QCOMPARE(turns(view.get()), QStringList{"turn-R1-s1"});
    QVERIFY(!view->engineHits());
  }

  // A source of an older revision shows that revision with the passage at
  // the top and finds exact words only, until the current transcript is
  // chosen.
  void aSavedSourceVersion() {
    quietLabels();
    auto view = shown(inputs({standardRecording()}, sourceOf(R"({"recording_id":"R1","transcript_revision_id":"V1","segment_id":"s1","start_ms":0,"end_ms":4000})")));
    QCOMPARE(view->sourceStatus(), QString("Saved source version"));
    QVERIFY(texts(view.get()).contains("Saved source version"));
    QCOMPARE(turns(view.get()), QStringList{"source-highlight-R1-s1"});
    QVERIFY(texts(view.get()).contains("Old greeting"));
    QVERIFY(FakeNotebookApi::same(api_->requests()[0],
                                  R"({"op":"speakers","command":{"action":"list","id":"R1","transcript_revision_id":"V1"}})"));
    QCOMPARE(view->focusedTurn()->mapTo(view->scrollArea()->widget(), QPoint()).y(),
             view->scrollArea()->verticalScrollBar()->value());

    type(*view, "greeting");
    QCOMPARE(statusLine(view.get()), QString("Saved transcript version · exact words"));
    clock_->advance(250ms);
    QVERIFY(search_->queries.empty());

    api_->clearLog();
    QAbstractButton* toggle = named(view.get(), "Show current transcript");
    QVERIFY(toggle);
    toggle->click();
    settle();
    QCOMPARE(view->sourceStatus(), QString("Current transcript"));
    QVERIFY(view->query().isEmpty());
    QVERIFY(!view->focusedTurn());
    QCOMPARE(turns(view.get()), (QStringList{"turn-R1-s1", "turn-R1-s2", "turn-R1-s3"}));
    QVERIFY(FakeNotebookApi::same(api_->requests()[0],
                                  R"({"op":"speakers","command":{"action":"list","id":"R1","transcript_revision_id":"V2"}})"));
    QVERIFY(named(view.get(), "Show saved source version"));
    type(*view, "budget");
    clock_->advance(250ms);
    QCOMPARE(search_->queries.size(), std::size_t{1});
  }

  // A passage of the current transcript: no version switch, the passage
  // highlighted and standing at the top, with room below the last turn.
  void aSourcePassageOfTheCurrentTranscript() {
    quietLabels();
    auto view = shown(inputs({standardRecording()}, sourceOf(R"({"recording_id":"R1","transcript_revision_id":"V2","segment_id":"s3","start_ms":3725000,"end_ms":3730000})")),
                      {1000, 300});
    QCOMPARE(view->sourceStatus(), QString("Source passage"));
    QVERIFY(!named(view.get(), "Show current transcript"));
    QCOMPARE(turns(view.get()), (QStringList{"turn-R1-s1", "turn-R1-s2", "source-highlight-R1-s3"}));
    QScrollBar* bar = view->scrollArea()->verticalScrollBar();
    QVERIFY(bar->value() > 0);
    QCOMPARE(view->focusedTurn()->mapTo(view->scrollArea()->widget(), QPoint()).y(), bar->value());
  }

  // A long transcript makes widgets only for the turns near the view; a
  // passage near its end stands at the top, and scrolling back to the start
  // brings the first turns.
  void aLongTranscriptMakesTheTurnsInView() {
    quietLabels();
    const std::string segments = lines(400);
    Note longRecording = recording("R1", revision("V2", segments));
    auto view = shown(inputs({longRecording}, sourceOf(R"({"recording_id":"R1","transcript_revision_id":"V2","segment_id":"s390","start_ms":390000,"end_ms":390900})")),
                      {1000, 500});
    const QStringList made = turns(view.get());
    QVERIFY2(made.size() < 100, qPrintable(QString::number(made.size())));
    QVERIFY(made.contains("source-highlight-R1-s390"));
    QVERIFY(made.contains("turn-R1-s399"));
    QVERIFY(!made.contains("turn-R1-s0"));
    QScrollBar* bar = view->scrollArea()->verticalScrollBar();
    QCOMPARE(view->focusedTurn()->mapTo(view->scrollArea()->widget(), QPoint()).y(), bar->value());
    bar->setValue(0);
    settle();
    QVERIFY(turns(view.get()).contains("turn-R1-s0"));
    QVERIFY(!turns(view.get()).contains("source-highlight-R1-s390"));

    // The turn that has the keyboard stays while the view scrolls away
    // from it, as a list keeps its current row: the keys go on from there.
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    bar->setValue(bar->maximum());
    settle();
    QWidget* last = view->findChild<QWidget*>("turn-R1-s399");
    QVERIFY(last);
    const QPointer<QAbstractButton> play = last->findChild<QAbstractButton*>();
    QVERIFY(play);
    play->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), play.data());
    bar->setValue(0);
    settle();
    QVERIFY(play);
    QCOMPARE(QApplication::focusWidget(), play.data());
    QVERIFY(turns(view.get()).contains("turn-R1-s0"));
  }

  // Page Down, Page Up, End and Home on a turn's play button of a long
  // transcript move the keyboard with the view: to the last or the first
  // turn whole in view after a page, to the very last and first turn; the
  // focused turn is in view each time.
  void thePagingKeysMoveTheFocusAlongTheTurns() {
    quietLabels();
    const std::string segments = lines(200);
    auto view = shown(inputs({recording("R1", revision("V2", segments))}), {1000, 500});
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    QScrollArea* area = view->scrollArea();
    const auto playOf = [&view](int index) -> QAbstractButton* {
      QWidget* turn = view->findChild<QWidget*>(QStringLiteral("turn-R1-s%1").arg(index));
      return turn ? turn->findChild<QAbstractButton*>("playTurn") : nullptr;
    };
    // The turn of the focused play button, and whether it is whole in view.
    const auto focusedTurn = [&]() -> std::pair<int, bool> {
      QWidget* focused = QApplication::focusWidget();
      if (!focused || focused->objectName() != "playTurn") return {-1, false};
      const QString name = focused->parentWidget()->objectName();
      const QRect box(focused->mapTo(area->viewport(), QPoint()), focused->size());
      return {name.mid(name.lastIndexOf('s') + 1).toInt(), area->viewport()->rect().contains(box)};
    };
    QVERIFY(playOf(0));
    playOf(0)->setFocus(Qt::TabFocusReason);
    int before = 0;
    for (const Qt::Key key : {Qt::Key_PageDown, Qt::Key_PageDown, Qt::Key_End, Qt::Key_PageUp, Qt::Key_Home}) {
      QTest::keyClick(QApplication::focusWidget(), key);
      settle();
      const auto [at, inView] = focusedTurn();
      QVERIFY2(inView, qPrintable(QStringLiteral("turn %1 after key %2").arg(at).arg(key)));
      if (key == Qt::Key_End) QCOMPARE(at, 199);
      if (key == Qt::Key_Home) QCOMPARE(at, 0);
      if (key == Qt::Key_PageDown) QVERIFY2(at > before, qPrintable(QString::number(at)));
      if (key == Qt::Key_PageUp) QVERIFY2(at < before && at > 150, qPrintable(QString::number(at)));
      before = at;
    }
  }

  // Turns made by a scroll are measured on the next turn of the loop; a
  // body replaced and a view closed before then leave that measuring with
  // nothing to place into.
  void aReplacedBodyMeasuresAfterTheViewIsGone() {
    quietLabels();
    std::string segments;
    for (int i = 0; i < 400; ++i) {
      if (i) segments += ",";
      segments += segment("s" + std::to_string(i), i * 1000, i * 1000 + 900,
                          "Line " + std::to_string(i) + std::string(std::size_t(i % 7) * 30, 'w'));
    }
    const Note longRecording = recording("R1", revision("V2", segments));
    auto view = shown(inputs({longRecording}), {1000, 500});
    const QPointer<QWidget> body = view->scrollArea()->widget();
    view->scrollArea()->verticalScrollBar()->setValue(view->scrollArea()->verticalScrollBar()->maximum() / 2);
    view->setInputs(inputs({retitled(longRecording, [](const QString&) { return std::optional<QString>("Renamed"); })}));
    QVERIFY(body && view->scrollArea()->widget() != body);
    view.reset();
    settle();
    QVERIFY(!body);
  }

  // A recording's turns are one list of all of them, made or not, in their
  // order: each made one a list item named by what was said that holds its
  // time button as it is named; one not made yet is an item that does not
  // show. The turn holding the keys is the selected one.
  void aRecordingsTurnsAreAList() {
    quietLabels();
    auto view = shown(inputs({recording("R1", revision("V2", lines(400)))}), {1000, 500});
    QWidget* column = view->findChild<QWidget*>("transcriptTurns");
    QVERIFY(column);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(column);
    QStringList faults;
    const QStringList rows = desktop_testing::oneColumnRows(list, faults);
    QCOMPARE(faults, QStringList());
    QCOMPARE(list->text(QAccessible::Name), QString("Recording R1"));
    QCOMPARE(rows.size(), 400);
    QCOMPARE(rows.front(), QString("Line 0"));
    QVERIFY(rows.back().isEmpty());
    QVERIFY(list->child(399)->state().invisible);
    QVERIFY(!list->child(0)->state().invisible);
    QVERIFY(desktop_testing::namedDescendants(list->child(1)).contains(QString::number(QAccessible::Button) + " 00:01"));
    auto* play = view->findChild<QWidget*>("turn-R1-s2")->findChild<QToolButton*>("playTurn");
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    play->setFocus(Qt::TabFocusReason);
    QCOMPARE(list->tableInterface()->selectedRows(), QList<int>{2});
  }

  // Tab passes a recording's turns at one of them, and Up and Down move
  // along them, to turns made as they come into view.
  void tabPassesTheTurnsOnce() {
    quietLabels();
    auto view = shown(inputs({recording("R1", revision("V2", lines(400)))}), {1000, 500});
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    const auto focused = [] {
      QWidget* now = QApplication::focusWidget();
      return now ? desktop_testing::accessibleName(now) : QString();
    };
    const auto press = [](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
      settle();
    };
    auto* first = view->findChild<QWidget*>("turn-R1-s0")->findChild<QToolButton*>("playTurn");
    first->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Tab);
    QVERIFY2(!view->findChild<QWidget*>("transcriptTurns")->isAncestorOf(QApplication::focusWidget()),
             qPrintable(focused()));
    press(Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(focused(), QString("00:00"));
    for (int turn = 1; turn <= 30; ++turn) press(Qt::Key_Down);
    QCOMPARE(focused(), QString("00:30"));
    QVERIFY(QApplication::focusWidget()->isVisible());
    press(Qt::Key_Up);
    QCOMPARE(focused(), QString("00:29"));
    // Back in from before the list, Tab lands on the turn it left.
    press(Qt::Key_Tab, Qt::ShiftModifier);
    press(Qt::Key_Tab);
    QCOMPARE(focused(), QString("00:29"));
  }

  // Inside its note's translation surface, which reloads its saved view
  // after each change the service tells of: a reload that brings the same
  // entries leaves the turns, and what assistive technology holds of them,
  // as they are; a changed translation shows.
  void aReloadOfTheSameTranslationsKeepsTheTurns() {
    quietLabels();
    OneViewTranslations service;
    service.saved = json(R"({"total":1,"entries":[{"id":"e1","source":"Hello everyone","text":"Hola a todos",)"
                         R"("target_language":"es"}]})");
    auto* view = new DocumentTranscript(inputs({standardRecording()}), WorkspaceShell::plain());
    auto* surface = new zelvan::ui::TranslationSurface({"document", "N", Value(0), std::nullopt}, view, *clock_);
    zelvan::ui::TranslationHost host(&service, surface);
    host.resize(1000, 700);
    host.show();
    settle();
    QVERIFY(surface->showing());
    QVERIFY(texts(view).contains("Hola a todos"));
    const QPointer<QWidget> turn = view->findChild<QWidget*>("turn-R1-s2");
    QVERIFY(turn);
    const QAccessible::Id read = QAccessible::uniqueId(QAccessible::queryAccessibleInterface(turn.data()));
    for (int tries = 0; tries < 3; ++tries) {
      service.elsewhere();
      clock_->advance(250ms);
      settle();
    }
    QVERIFY(turn);
    QCOMPARE(view->findChild<QWidget*>("turn-R1-s2"), turn.data());
    QCOMPARE(QAccessible::uniqueId(QAccessible::queryAccessibleInterface(turn.data())), read);

    service.saved = json(R"({"total":1,"entries":[{"id":"e1","source":"Hello everyone","text":"Hola a todas",)"
                         R"("target_language":"es"}]})");
    service.elsewhere();
    clock_->advance(250ms);
    settle();
    QVERIFY(texts(view).contains("Hola a todas"));
  }

  // While a translation is shown the find matches the shown or the original
  // words on the device only; hiding it draws the original again.
  void aShownTranslation() {
    quietLabels();
    zelvan::ui::ContentLanguage language;
    auto entries = std::make_shared<zelvan::ui::ContentLanguage::Entries>();
    (*entries)["Hello everyone"] = json(R"({"id":"e1","source":"Hello everyone","text":"Hola a todos"})");
    language.set(entries, true);
    language.resize(1000, 700);
    auto* view = new DocumentTranscript(inputs({standardRecording()}), WorkspaceShell::plain(), &language);
    view->resize(1000, 700);
    language.show();
    settle();
    QVERIFY(!view->canSearch());
    QVERIFY(texts(view).contains("Hola a todos"));
    type(*view, "hola");
    QCOMPARE(turns(view), QStringList{"turn-R1-s1"});
    clock_->advance(250ms);
    QVERIFY(search_->queries.empty());
    type(*view, "\b\b\b\bhello");
    QCOMPARE(turns(view), QStringList{"turn-R1-s1"});
    type(*view, "\b\b\b\b\bhola");

    language.set(entries, false);
    settle();
    QVERIFY(view->canSearch());
    QVERIFY(turns(view).isEmpty());
    QVERIFY(texts(view).contains("No matching passages in this transcript."));
  }

  void unresolvableSources_data() {
    QTest::addColumn<QString>("source");
    QTest::newRow("segment gone") << R"({"recording_id":"R1","transcript_revision_id":"V2","segment_id":"x","start_ms":0,"end_ms":4000})";
    QTest::newRow("empty segment id") << R"({"recording_id":"R1","transcript_revision_id":"V2","segment_id":"","start_ms":0,"end_ms":4000})";
    QTest::newRow("start not an integer") << R"({"recording_id":"R1","transcript_revision_id":"V2","segment_id":"s1","start_ms":"0","end_ms":4000})";
    QTest::newRow("start not before end") << R"({"recording_id":"R1","transcript_revision_id":"V2","segment_id":"s1","start_ms":4000,"end_ms":4000})";
    QTest::newRow("revision gone") << R"({"recording_id":"R1","transcript_revision_id":"V9","segment_id":"s1","start_ms":0,"end_ms":4000})";
  }
  // Only the source's recording gives way to the notice.
  void unresolvableSources() {
    QFETCH(QString, source);
    quietLabels();
    Note second = recording("R2", revision("W1", segment("t1", 0, 1000, "Second recording")));
    auto view = shown(inputs({standardRecording(), second}, sourceOf(source.toStdString())));
    QCOMPARE(view->sourceStatus(), QString("Source unavailable"));
    QVERIFY(texts(view.get()).contains("The saved source passage is unavailable."));
    QCOMPARE(turns(view.get()), QStringList{"turn-R2-t1"});
  }

  void emptyStates_data() {
    QTest::addColumn<bool>("withRecording");
    QTest::addColumn<QString>("text");
    QTest::newRow("no recordings") << false << "Add a voice recording to see its transcript here.";
    QTest::newRow("no transcript") << true << "Audio is saved. Create a transcript to read it here.";
  }
  void emptyStates() {
    QFETCH(bool, withRecording);
    QFETCH(QString, text);
    std::vector<Note> recordings;
    if (withRecording) recordings.push_back(recording("R3", ""));
    auto view = shown(inputs(recordings));
    QVERIFY(texts(view.get()).contains(text));
    QAbstractButton* open = named(view.get(), "Open transcription tools");
    QCOMPARE(open != nullptr, withRecording);
    if (open) {
      open->click();
      QCOMPARE(tools_, std::vector<QString>{"R3"});
    }
    QVERIFY(api_->requests().empty());
  }

  void narrowBar_data() {
    QTest::addColumn<int>("recordings");
    QTest::addColumn<int>("titleRows");
    QTest::addColumn<bool>("toolsInBar");
    QTest::newRow("one recording") << 1 << 0 << true;
    QTest::newRow("two recordings") << 2 << 2 << false;
  }
  // The narrow bar holds the tools of a single recording; with two, each
  // recording has its title row.
  void narrowBar() {
    QFETCH(int, recordings);
    QFETCH(int, titleRows);
    QFETCH(bool, toolsInBar);
    quietLabels();
    std::vector<Note> notes{standardRecording()};
    if (recordings == 2) notes.push_back(recording("R2", revision("W1", segment("t1", 0, 1000, "Second"))));
    auto view = shown(inputs(notes), {500, 800});
    auto* bar = view->findChild<QWidget*>("mobile-transcript-tools");
    QVERIFY(bar && bar->isVisibleTo(view.get()));
    QCOMPARE(bar->height(), 48);
    int rows = 0;
    for (QLabel* title : view->findChildren<QLabel*>("recordingTitle")) rows += title->isVisibleTo(view.get());
    QCOMPARE(rows, titleRows);
    QAbstractButton* tools = named(bar, "Recording and transcript tools");
    QCOMPARE(tools != nullptr, toolsInBar);
    if (tools) {
      tools->click();
      QCOMPARE(tools_, std::vector<QString>{"R1"});
    }

    // The find field opens in the bar and closing it clears the query.
    QVERIFY(!named<QLineEdit>(view.get(), "Find in transcript"));
    named(bar, "Find in transcript")->click();
    settle();
    auto* field = named<QLineEdit>(view.get(), "Find in transcript");
    QVERIFY(field);
    QTest::keyClicks(field, "budget");
    settle();
    QCOMPARE(turns(view.get()), QStringList{"turn-R1-s2"});
    named(bar, "Close transcript search")->click();
    settle();
    QVERIFY(view->query().isEmpty());
    QVERIFY(!named<QLineEdit>(view.get(), "Find in transcript"));
  }

  // The narrow version menu switches like the wide button.
  void narrowVersionMenu() {
    quietLabels();
    auto view = shown(inputs({standardRecording()}, sourceOf(R"({"recording_id":"R1","transcript_revision_id":"V1","segment_id":"s1","start_ms":0,"end_ms":4000})")),
                      {500, 800});
    auto* versions = named<QToolButton>(view.get(), "Transcript version");
    QVERIFY(versions && versions->menu());
    QAction* entry = versions->menu()->actions().value(0);
    QCOMPARE(entry->text(), QString("Show current transcript"));
    QCOMPARE(entry->data().toString(), QString("version"));
    entry->trigger();
    settle();
    QVERIFY(view->showCurrent());
    QCOMPARE(named<QToolButton>(view.get(), "Transcript version")->menu()->actions().value(0)->text(),
             QString("Show saved source version"));
  }

  // Every control is found by its name, wide and narrow.
  void everyControlIsNamed_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("wide") << QSize(1000, 700);
    QTest::newRow("narrow") << QSize(500, 800);
  }
  void everyControlIsNamed() {
    QFETCH(QSize, size);
    quietLabels();
    DocumentTranscriptInputs in = inputs({standardRecording()}, sourceOf(R"({"recording_id":"R1","transcript_revision_id":"V1","segment_id":"s1","start_ms":0,"end_ms":4000})"));
    in.hideAction = [] {};
    auto view = shown(std::move(in), size);
    QCOMPARE(desktop_testing::unnamedControls(view.get()), QStringList{});
    QCOMPARE(desktop_testing::unseenButtons(view.get()), QStringList{});
  }

  // New inputs: another source object starts afresh; new recordings run
  // an active find again and reload the labels; an equal set changes
  // nothing.
  void newInputs() {
    quietLabels();
    auto view = shown(inputs({standardRecording()}));
    type(*view, "budget");
    clock_->advance(250ms);
    api_->clearLog();
    const int cancels = search_->cancels;

    view->setInputs(inputs({standardRecording()}));
    settle();
    QCOMPARE(search_->cancels, cancels);
    QVERIFY(api_->requests().empty());

    view->setInputs(inputs({standardRecording(2)}));
    settle();
    QCOMPARE(search_->cancels, cancels + 1);
    QCOMPARE(view->query(), QString("budget"));
    QCOMPARE(api_->names(), QStringList{"speakers/list"});
    clock_->advance(250ms);
    QCOMPARE(search_->queries.size(), std::size_t{2});

    view->setInputs(inputs({standardRecording(2)}, sourceOf(R"({"recording_id":"R1","transcript_revision_id":"V2","segment_id":"s1","start_ms":0,"end_ms":4000})")));
    settle();
    QVERIFY(view->query().isEmpty());
    QVERIFY(named<QLineEdit>(view.get(), "Find in transcript")->text().isEmpty());
    QCOMPARE(search_->cancels, cancels + 2);
  }

  // A recording renamed under the same version shows its new title at
  // once, with nothing loaded again.
  void aRenamedRecordingShowsItsNewTitle() {
    quietLabels();
    const auto titled = [](Note note, const QString& title) {
      return retitled(note, [title](const QString&) { return std::optional<QString>(title); });
    };
    const Note second = recording("R2", revision("W1", segment("t1", 0, 1000, "Second")));
    auto view = shown(inputs({standardRecording(), second}));
    api_->clearLog();
    view->setInputs(inputs({standardRecording(), titled(second, QStringLiteral("Budget call"))}));
    settle();
    QStringList shownTitles;
    for (QLabel* title : view->findChildren<QLabel*>("recordingTitle")) {
      if (title->isVisibleTo(view.get())) shownTitles << title->text();
    }
    QCOMPARE(shownTitles, (QStringList{"Recording R1", "Budget call"}));
    QVERIFY(api_->requests().empty());
  }

  // A long transcript of long, right-to-left and emoji turns, typed into
  // letter by letter, as fast as the keys come (no turn of the event loop
  // between them) or with the loop turning and searches starting and being
  // overtaken on the way, as the search service overtakes them: the view
  // keeps up, shows the matching turns, and logs no overtaken search as a
  // failure.
  void typingIntoALongTranscript_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("turning");
    QTest::addColumn<bool>("dark");
    for (const bool dark : {false, true}) {
      const char* theme = dark ? "dark" : "light";
      for (const int count : {20, 200, 2000}) {
        QTest::addRow("%d turns, keys at once, %s", count, theme) << count << false << dark;
        QTest::addRow("%d turns, the loop turning, %s", count, theme) << count << true << dark;
      }
    }
  }
  void typingIntoALongTranscript() {
    QFETCH(int, count);
    QFETCH(bool, turning);
    QFETCH(bool, dark);
    quietLabels();
    const std::vector<std::string> texts{
        "We launch on Friday after the review of the last open points with everyone in the room and on the call",
        "\\u05e0\\u05e9\\u05d9\\u05e7 \\u05d1\\u05d9\\u05d5\\u05dd \\u05e9\\u05d9\\u05e9\\u05d9 launch friday "
        "\\u05d0\\u05d7\\u05e8\\u05d9 \\u05d4\\u05e1\\u05e7\\u05d9\\u05e8\\u05d4",
        "\\ud83d\\ude80\\ud83c\\udf89 Launch Friday \\ud83d\\udc4d\\ud83c\\udffd works for me",
        "The budget stays as it is until the next quarter, and the hiring plan moves to the spring",
        "\\u0633\\u0646\\u0637\\u0644\\u0642 \\u064a\\u0648\\u0645 \\u0627\\u0644\\u062c\\u0645\\u0639\\u0629"};
    std::string segments;
    for (int i = 0; i < count; ++i) {
      if (i) segments += ",";
      segments += segment("s" + std::to_string(i), i * 3000, i * 3000 + 2900, texts[i % texts.size()]);
    }
    QWidget window;
    auto* view = inPanel(window, inputs({recording("R1", revision("V2", segments))}), dark);
    settle();
    auto* field = named<QLineEdit>(view, "Find in transcript");
    QVERIFY(field);
    field->setFocus();
    const QString typed = QStringLiteral("launch friday");
    // The service overtakes a running query when a newer one starts or the
    // view cancels it: the overtaken one fails "search_paused".
    const auto overtake = [this] {
      for (ScriptedSearch::Query& query : search_->queries) {
        if (!query.reply.done()) query.reply.fail(StorageFailure("search_paused", "Search is paused."));
      }
    };
    {
      const desktop_testing::CapturedLog captured;
      for (int i = 0; i < typed.size(); ++i) {
        const int cancels = search_->cancels;
        QTest::keyClick(field, typed[i].toLatin1());
        if (search_->cancels != cancels) overtake();
        if (!turning) continue;
        settle();
        // Every third letter waits long enough for a search to start, and
        // its exact words come before the next letter.
        if (i % 3 == 2) {
          clock_->advance(250ms);
          settle();
          if (!search_->queries.empty() && search_->queries.back().lexical) {
            search_->queries.back().lexical(json(R"({"hits":[],"next_offset":null})"));
          }
          settle();
        }
      }
      settle();
      QCOMPARE(field->text(), typed);
      QCOMPARE(view->query(), typed);
      clock_->advance(250ms);
      settle();
      QVERIFY(!search_->queries.empty());
      QVERIFY(!search_->queries.back().reply.done());
      search_->queries.back().reply.complete(
          json(R"({"hits":[)" + hit("s1", 3000) + "," + hit("s2", 6000) + R"(],"next_offset":null})"));
      settle();
      const QStringList failures = desktop_testing::CapturedLog::lines.filter(QStringLiteral("failure"));
      QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    }
    QVERIFY(!view->searching());
    QCOMPARE(turns(view), (QStringList{"turn-R1-s1", "turn-R1-s2"}));
  }

  // Turns whose words wrap worse than their estimate, as many as come
  // near the height of the view: the scroll bar comes and goes with the
  // heights measured, and the view settles with every turn shown at its
  // measured height, without resizing itself again and again inside its
  // own resize.
  void aColumnNearTheViewsHeightSettles_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void aColumnNearTheViewsHeightSettles() {
    QFETCH(bool, dark);
    quietLabels();
    // Each word a little more than half a line: one word a line.
    const std::string words = "abcdefghijklmnopqrstuvwxyzabcdefghijklm nopqrstuvwxyzabcdefghijklmnopqrstuvwxyz "
                              "abcdefghijklmnopqrstuvwxyzabcdefghijklm nopqrstuvwxyzabcdefghijklmnopqrstuvwxyz";
    for (int count = 1; count <= 16; ++count) {
      std::string segments;
      for (int i = 0; i < count; ++i) {
        if (i) segments += ",";
        segments += segment("s" + std::to_string(i), i * 3000, i * 3000 + 2900, words);
      }
      QWidget window;
      auto* view = inPanel(window, inputs({recording("R1", revision("V2", segments))}), dark);
      // Rows beyond the first placed come near, and are measured, as the
      // ones before them shrink from their estimate: a turn or two each.
      settle(6);
      QScrollArea* scroll = view->scrollArea();
      const int height = scroll->widget()->height();
      settle();
      QCOMPARE(scroll->widget()->height(), height);
      QVERIFY(!turns(view).isEmpty());
      for (QWidget* turn : view->findChildren<QWidget*>()) {
        if (!turn->objectName().startsWith("turn-")) continue;
        QCOMPARE(turn->height(), turn->heightForWidth(turn->width()));
      }
      QCOMPARE(scroll->verticalScrollBar()->maximum(), std::max(0, height - scroll->viewport()->height()));
    }
  }

  // A view that goes while a find runs cancels it.
  void disposalCancelsTheFind() {
    quietLabels();
    auto view = shown(inputs({standardRecording()}));
    type(*view, "hello");
    clock_->advance(250ms);
    const int cancels = search_->cancels;
    view.reset();
    QCOMPARE(search_->cancels, cancels + 1);
    search_->queries[0].reply.complete(json(R"({"hits":[],"next_offset":null})"));
    settle();
  }
};

ZELVAN_QT_TEST_MAIN(DocumentTranscriptTest)
#include "document_transcript_test.moc"
