/*
 * Checks the path from a host's facts to what a source's row says: names and codes become sources
 * and issues, CaptureSourceStatus::of turns a lane's facts into a status, and
 * CaptureSourceStatuses shows it. Functions ending in _data fill a table, and Qt Test runs the
 * test of the same name once per row. The first tests cover the plain conversions; the later ones
 * feed statuses to the widget and look its labels up by object name, so "summary" and "detail"
 * must stay the names of the row's two text lines.
 */
#include "capture/capture_source.h"

#include <QLabel>
#include <QPointer>
#include <QLayout>

#include "accessible_names.h"
#include "capture/capture_source_statuses.h"
#include "qt_test.h"
#include "records/note.h"
#include "widgets/icons.h"

using zelvan::ui::CaptureSource;
using zelvan::ui::CaptureSourceIssue;
using zelvan::ui::CaptureSourceStatus;
using zelvan::ui::CaptureSourceStatuses;
using zelvan::ui::captureSourceGuidance;
namespace texts = zelvan::ui::capture_source_texts;

// QTest::addColumn and QFETCH look column types up in Qt's meta-type system, so these types are
// declared to it. The macro has to stand at global scope, outside the fixture's namespace.
Q_DECLARE_METATYPE(CaptureSource)
Q_DECLARE_METATYPE(CaptureSourceIssue)
Q_DECLARE_METATYPE(std::optional<CaptureSourceIssue>)
Q_DECLARE_METATYPE(CaptureSourceStatus)

namespace capture_source_fixture {

// Saved bytes that count as one second, which makes 32 bytes one millisecond. The tests use this
// to land just below or on a millisecond: 31 bytes give 0 ms, 32 bytes give 1 ms.
constexpr std::int64_t kSecondBytes = 32'000;

QString guidance(CaptureSourceIssue issue, const QString& source) { return captureSourceGuidance(issue, source); }

// Returns the labels in the order findChildren lists them; the tests take index 0 for the first
// row. A label that is only scheduled for deletion is still a child and would be counted here.
std::vector<QLabel*> labelsNamed(QWidget& view, const QString& name) {
  std::vector<QLabel*> found;
  for (QLabel* label : view.findChildren<QLabel*>(name)) found.push_back(label);
  return found;
}

}  // namespace capture_source_fixture

using namespace capture_source_fixture;

class CaptureSourceTest : public QObject {
  Q_OBJECT

 private slots:
  // A stored name is matched exactly, and whatever does not match falls back to the microphone:
  // another case, an empty text and no name at all. The third column is the list of host sources
  // that the choice stands for, two of them for microphoneAndComputer.
  void sourcesAreNamedAsThePreferencesStoreThem_data() {
    QTest::addColumn<std::optional<QString>>("name");
    QTest::addColumn<CaptureSource>("source");
    QTest::addColumn<QStringList>("sources");
    QTest::newRow("microphone") << std::optional<QString>("microphone") << CaptureSource::microphone
                                << QStringList{"microphone"};
    QTest::newRow("computer") << std::optional<QString>("computer") << CaptureSource::computer
                              << QStringList{"system_audio"};
    QTest::newRow("both") << std::optional<QString>("microphoneAndComputer") << CaptureSource::microphoneAndComputer
                          << QStringList{"microphone", "system_audio"};
    QTest::newRow("another case") << std::optional<QString>("Computer") << CaptureSource::microphone
                                  << QStringList{"microphone"};
    // "system_audio" is the text captureSourceList gives for the computer, not a name a preference
    // stores, so reading it as a preference ends in the fallback.
    QTest::newRow("a host source text") << std::optional<QString>("system_audio") << CaptureSource::microphone
                                        << QStringList{"microphone"};
    QTest::newRow("empty") << std::optional<QString>("") << CaptureSource::microphone << QStringList{"microphone"};
    QTest::newRow("none") << std::optional<QString>() << CaptureSource::microphone << QStringList{"microphone"};
  }
  void sourcesAreNamedAsThePreferencesStoreThem() {
    QFETCH(std::optional<QString>, name);
    QFETCH(CaptureSource, source);
    QFETCH(QStringList, sources);
    QCOMPARE(zelvan::ui::captureSourceFromName(name), source);
    QCOMPARE(zelvan::ui::captureSourceList(source), sources);
    // The round trip starts from the source rather than from the name, so it also holds for the
    // fallback rows: "Computer" gives microphone, whose own name reads back as microphone.
    QCOMPARE(zelvan::ui::captureSourceFromName(zelvan::ui::captureSourceName(source)), source);
  }

  void hostCodesBecomeIssues_data() {
    QTest::addColumn<std::optional<QString>>("code");
    QTest::addColumn<CaptureSourceIssue>("issue");
    // Several host codes fold into one issue, and codes that are unknown, empty or in another case
    // become interrupted. As a host code, "storage_failure" is among those; the same text as a
    // lane's code gives storageFailure in aStatusIsBuiltFromItsLane, so the two conversions must
    // not be merged.
    const std::vector<std::pair<const char*, CaptureSourceIssue>> known = {
        {"permission_denied", CaptureSourceIssue::permissionDenied},
        {"permission_restricted", CaptureSourceIssue::permissionRestricted},
        {"source_unavailable", CaptureSourceIssue::sourceUnavailable},
        {"route_unavailable", CaptureSourceIssue::sourceUnavailable},
        {"device_disconnected", CaptureSourceIssue::deviceChanged},
        {"route_changed", CaptureSourceIssue::deviceChanged},
        {"route_lost", CaptureSourceIssue::deviceChanged},
        {"audio_format_or_route_changed", CaptureSourceIssue::deviceChanged},
        {"unsupported", CaptureSourceIssue::unsupported},
        {"queue_overflow", CaptureSourceIssue::queueOverflow},
        {"audio_overflow", CaptureSourceIssue::queueOverflow},
        {"discovery_unavailable", CaptureSourceIssue::serviceUnavailable},
        {"audio_server_unavailable", CaptureSourceIssue::serviceUnavailable},
        {"audio_server_lost", CaptureSourceIssue::serviceUnavailable},
        {"capture_failed", CaptureSourceIssue::interrupted},
        {"stopped", CaptureSourceIssue::interrupted},
        {"storage_failure", CaptureSourceIssue::interrupted},
        {"Permission_Denied", CaptureSourceIssue::interrupted},
        {"", CaptureSourceIssue::interrupted},
    };
    // The code doubles as the row's name in the test output. The empty code has no characters to
    // show, so its row is called "empty" instead.
    for (const auto& [code, issue] : known) QTest::newRow(*code ? code : "empty") << std::optional<QString>(code) << issue;
    QTest::newRow("none") << std::optional<QString>() << CaptureSourceIssue::interrupted;
  }
  void hostCodesBecomeIssues() {
    QFETCH(std::optional<QString>, code);
    QFETCH(CaptureSourceIssue, issue);
    QCOMPARE(zelvan::ui::captureSourceIssueFromNative(code), issue);
  }

  void guidanceNamesTheSource() {
    // Within the sentence the source is written in lower case, "computer audio", while the
    // sentences checked in the loop below begin with the label and its capital.
    QCOMPARE(guidance(CaptureSourceIssue::permissionDenied, "system_audio"),
             QString("Allow ") + "computer audio" + " access in system privacy settings for your next recording.");
    QCOMPARE(guidance(CaptureSourceIssue::permissionDenied, "microphone"),
             QString("Allow ") + "microphone" + " access in system privacy settings for your next recording.");
    // The label starts the sentences that name the source.
    for (const char* source : {"microphone", "system_audio"}) {
      const QString label = zelvan::ui::captureSourceLabel(source);
      QCOMPARE(guidance(CaptureSourceIssue::permissionRestricted, source),
               label + QString::fromUtf8(" access is restricted by this device\u2019s privacy settings."));
      QCOMPARE(guidance(CaptureSourceIssue::unsupported, source),
               label + " is not supported by this system or audio device.");
    }
    QCOMPARE(guidance(CaptureSourceIssue::interrupted, "microphone"),
             QString::fromUtf8("This source was interrupted. Try a new recording when you\u2019re ready."));
    // For computer audio this issue speaks of the output, so the two sources can have different
    // sentences for the same issue and not merely another name in the same one.
    QCOMPARE(guidance(CaptureSourceIssue::deviceChanged, "system_audio"),
             QString("The audio output changed or disconnected. Check the output for your next recording."));
    // Every issue has a sentence for each source; anything but computer
    // audio reads as the microphone, and no sentence keeps a plain apostrophe.
    for (int issue = 0; issue <= int(CaptureSourceIssue::interrupted); ++issue) {
      // The table can be indexed by the issue's number only while its rows stand in the order of
      // the enumerators. The loop ends at interrupted, so an enumerator added after that one would
      // not be checked here.
      QCOMPARE(texts::kGuidance[issue].issue, CaptureSourceIssue(issue));
    }
    for (const texts::Guidance& row : texts::kGuidance) {
      // "System_audio" differs from the known source in one capital and still reads as the
      // microphone: the source is compared with its case.
      for (const char* other : {"", "speaker", "System_audio"}) {
        QCOMPARE(guidance(row.issue, other), guidance(row.issue, "microphone"));
      }
      QCOMPARE(guidance(row.issue, "microphone"), QString::fromUtf8(row.microphone));
      QCOMPARE(guidance(row.issue, "system_audio"), QString::fromUtf8(row.computerAudio));
      QVERIFY(!QString::fromUtf8(row.microphone).contains('\''));
      QVERIFY(!QString::fromUtf8(row.computerAudio).contains('\''));
    }
    QCOMPARE(zelvan::ui::captureSourceLabel("system_audio"), QString("Computer audio"));
    // The label follows the same rule as the guidance, so an unknown source is called the
    // microphone in both.
    QCOMPARE(zelvan::ui::captureSourceLabel("speaker"), QString("Microphone"));
  }

  // The columns up to "reported" are what goes into CaptureSourceStatus::of, and the last two are
  // what must come out. The rows differ in few inputs at a time, to show which fact wins when
  // several are given.
  void aStatusIsBuiltFromItsLane_data() {
    QTest::addColumn<std::optional<QString>>("code");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<std::optional<QString>>("hostState");
    QTest::addColumn<bool>("hostPending");
    QTest::addColumn<bool>("reported");  // the host reported deviceChanged
    QTest::addColumn<std::optional<CaptureSourceIssue>>("issue");
    QTest::addColumn<bool>("pending");
    using Issue = std::optional<CaptureSourceIssue>;
    const std::optional<QString> none;
    const std::optional<QString> starting("starting");
    // Permission counts as pending in two rows of this table: the host says so, the lane is
    // unfinished and has no code, and the state is "starting" or absent. The rows around them
    // change one of these facts, to "recording", finished or a code, and pending turns false
    // although the host still reports it.
    QTest::newRow("recording") << none << false << std::optional<QString>("recording") << false << false << Issue()
                               << false;
    QTest::newRow("before any report") << none << false << none << true << false << Issue() << true;
    QTest::newRow("awaiting permission") << none << false << starting << true << false << Issue() << true;
    QTest::newRow("recording, pending ignored") << none << false << std::optional<QString>("recording") << true
                                                << false << Issue() << false;
    QTest::newRow("finished while starting") << none << true << starting << true << false << Issue() << false;
    QTest::newRow("failed while starting") << std::optional<QString>("capture_interrupted") << false << starting
                                           << true << false << Issue(CaptureSourceIssue::interrupted) << false;
    // The lane's code alone would give interrupted; the issue the host reported is more exact and
    // takes its place.
    QTest::newRow("reported issue") << std::optional<QString>("capture_interrupted") << true
                                    << std::optional<QString>("stopped") << false << true
                                    << Issue(CaptureSourceIssue::deviceChanged) << false;
    // A storage failure is the exception: it wins even though the host reported deviceChanged.
    QTest::newRow("storage failure over a report") << std::optional<QString>("storage_failure") << true << none
                                                   << false << true << Issue(CaptureSourceIssue::storageFailure)
                                                   << false;
    // Without a report the issue comes from the code itself.
    QTest::newRow("overflow") << std::optional<QString>("queue_overflow") << true << none << false << false
                              << Issue(CaptureSourceIssue::queueOverflow) << false;
  }
  void aStatusIsBuiltFromItsLane() {
    QFETCH(std::optional<QString>, code);
    QFETCH(bool, finished);
    QFETCH(std::optional<QString>, hostState);
    QFETCH(bool, hostPending);
    QFETCH(bool, reported);
    QFETCH(std::optional<CaptureSourceIssue>, issue);
    QFETCH(bool, pending);
    // The 31 extra bytes are less than a millisecond and must be dropped: 65 * 32,000 + 31 =
    // 2,080,031 bytes, which at 32 bytes a millisecond is a little over 65,000 ms and is saved as
    // 65,000.
    const auto status = CaptureSourceStatus::of(
        "system_audio", 65 * kSecondBytes + 31, finished, code, hostState, hostPending,
        reported ? std::optional(CaptureSourceIssue::deviceChanged) : std::nullopt);
    QCOMPARE(status.source, QString("system_audio"));
    QCOMPARE(status.savedMs, 65'000);
    // A lane is active until it is finished, whatever else happened: in "failed while starting" it
    // has a code and an issue and still counts as active.
    QCOMPARE(status.active, !finished);
    QCOMPARE(status.code, code);
    // A host that has not reported a state yet is shown as starting.
    QCOMPARE(status.state, hostState.value_or("starting"));
    QCOMPARE(status.issue, issue);
    QCOMPARE(status.permissionPending, pending);
  }

  // The rows also fix which state word wins. A code comes before the pause, and so does a pending
  // permission; without either, a finished source is "Saved" and an unfinished one shows whether
  // it is paused, recording or starting.
  void rowsSayWhatEachSourceDid_data() {
    QTest::addColumn<CaptureSourceStatus>("status");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("detail");
    // Passes no reported issue, so the issue of each status here follows from its code alone.
    const auto of = [](const char* source, std::int64_t bytes, bool finished, std::optional<QString> code,
                       const char* state, bool pending = false) {
      return CaptureSourceStatus::of(source, bytes, finished, std::move(code), QString(state), pending, std::nullopt);
    };
    QTest::newRow("failed before any audio")
        << of("microphone", 0, true, QString("capture_interrupted"), "failed") << false
        << QString::fromUtf8("Microphone \u00b7 Not recorded \u00b7 00:00")
        << guidance(CaptureSourceIssue::interrupted, "microphone");
    // The word depends on whole milliseconds: 31 bytes make 0 ms and read "Not recorded", as no
    // audio at all does.
    QTest::newRow("less than a millisecond counts as nothing")
        << of("microphone", 31, true, QString("capture_interrupted"), "failed") << false
        << QString::fromUtf8("Microphone \u00b7 Not recorded \u00b7 00:00")
        << guidance(CaptureSourceIssue::interrupted, "microphone");
    QTest::newRow("overflow after 65 s")
        << of("system_audio", 65 * kSecondBytes, true, QString("queue_overflow"), "stopped") << false
        << QString::fromUtf8("Computer audio \u00b7 Stopped; saved audio retained \u00b7 01:05")
        << QString("This source stopped because audio could not be saved fast enough.");
    // 32 bytes make 1 ms, enough for "saved audio retained" although the time still shows 00:00.
    // The source is unfinished and paused, yet the row tells of the failure.
    QTest::newRow("a failure outranks the pause")
        << of("system_audio", 32, false, QString("storage_failure"), "paused") << true
        << QString::fromUtf8("Computer audio \u00b7 Stopped; saved audio retained \u00b7 00:00")
        << guidance(CaptureSourceIssue::storageFailure, "system_audio");
    // One source may end without a code while the other goes on; that is no failure, so there is
    // no second line.
    QTest::newRow("saved while the other records")
        << of("microphone", 3 * kSecondBytes, true, std::nullopt, "stopped") << false
        << QString::fromUtf8("Microphone \u00b7 Saved \u00b7 00:03") << QString();
    QTest::newRow("recording") << of("system_audio", 3 * kSecondBytes, false, std::nullopt, "recording") << false
                               << QString::fromUtf8("Computer audio \u00b7 Recording \u00b7 00:03") << QString();
    QTest::newRow("paused") << of("system_audio", 3 * kSecondBytes, false, std::nullopt, "paused") << true
                            << QString::fromUtf8("Computer audio \u00b7 Paused \u00b7 00:03") << QString();
    QTest::newRow("starting") << of("microphone", 0, false, std::nullopt, "starting") << false
                              << QString::fromUtf8("Microphone \u00b7 Starting \u00b7 00:00") << QString();
    QTest::newRow("waiting for permission, even paused")
        << of("microphone", 0, false, std::nullopt, "starting", true) << true
        << QString::fromUtf8("Microphone \u00b7 Waiting for permission \u00b7 00:00")
        << QString("Allow access if prompted. You can stop recording at any time.");
    // Takes the issue away and keeps the code. The detail must then be worked out from the code,
    // so a status filled in by hand still explains itself.
    CaptureSourceStatus unexplained = of("microphone", 0, true, QString("queue_overflow"), "failed");
    unexplained.issue.reset();
    QTest::newRow("a code without an issue") << unexplained << false
                                             << QString::fromUtf8("Microphone \u00b7 Not recorded \u00b7 00:00")
                                             << guidance(CaptureSourceIssue::queueOverflow, "microphone");
  }
  void rowsSayWhatEachSourceDid() {
    QFETCH(CaptureSourceStatus, status);
    QFETCH(bool, paused);
    QFETCH(QString, summary);
    QFETCH(QString, detail);
    QCOMPARE(CaptureSourceStatuses::summary(status, paused), summary);
    QCOMPARE(CaptureSourceStatuses::detail(status), detail);
    // Builds the widget from the same status, so that the static texts and the labels on screen
    // cannot drift apart.
    CaptureSourceStatuses view({status}, paused, false);
    const auto summaries = labelsNamed(view, "summary");
    QCOMPARE(summaries.size(), std::size_t(1));
    QCOMPARE(summaries[0]->text(), summary);
    const auto details = labelsNamed(view, "detail");
    // A row without guidance has no detail label at all, rather than an empty one that would take
    // up space.
    QCOMPARE(details.size(), std::size_t(detail.isEmpty() ? 0 : 1));
    if (!detail.isEmpty()) QCOMPARE(details[0]->text(), detail);
  }

  void theViewListsEverySourceInOrder() {
    const std::vector<CaptureSourceStatus> statuses = {
        CaptureSourceStatus::of("microphone", 0, false, std::nullopt, QString("recording"), false, std::nullopt),
        CaptureSourceStatus::of("system_audio", 0, true, QString("capture_interrupted"), QString("stopped"), false,
                                CaptureSourceIssue::deviceChanged),
    };
    CaptureSourceStatuses normal(statuses, false, false);
    CaptureSourceStatuses compact(statuses, false, true);
    normal.resize(480, 200);
    compact.resize(480, 200);
    normal.show();
    compact.show();
    // Positions are compared below, and the layout has placed the rows by the time the window is
    // exposed.
    QVERIFY(QTest::qWaitForWindowExposed(&normal));
    QVERIFY(QTest::qWaitForWindowExposed(&compact));
    const auto summaries = labelsNamed(normal, "summary");
    QCOMPARE(summaries.size(), std::size_t(2));
    QVERIFY(summaries[0]->text().startsWith("Microphone"));
    QVERIFY(summaries[1]->text().startsWith("Computer audio"));
    // Each label's own position is relative to its row, so both are mapped to the view before
    // their heights are compared.
    QVERIFY(summaries[0]->mapTo(&normal, QPoint()).y() < summaries[1]->mapTo(&normal, QPoint()).y());
    QCOMPARE(labelsNamed(normal, "detail").at(0)->text(), guidance(CaptureSourceIssue::deviceChanged, "system_audio"));
    QVERIFY(compact.layout()->spacing() < normal.layout()->spacing());
    QVERIFY(desktop_testing::unnamedControls(&normal).isEmpty());
    QVERIFY(!normal.accessibleName().isEmpty());
    for (QLabel* icon : normal.findChildren<QLabel*>()) {
      // Text labels have no pixmap and are passed over; what remains are the icons.
      if (!icon->pixmap().isNull()) QCOMPARE(icon->size(), QSize(18, 18));
    }
    // The microphone's row shows the program's microphone in the text
    // colour, whatever icons the desktop's theme has.
    QLabel* microphoneIcon = nullptr;
    for (QLabel* icon : normal.findChildren<QLabel*>()) {
      // The icon is found by its accessible name, which for a source without an issue is the
      // source's label. The summary does not match, because its text goes on after the label.
      if (icon->accessibleName() == "Microphone") microphoneIcon = icon;
    }
    QVERIFY(microphoneIcon);
    const QColor ink = normal.palette().color(QPalette::WindowText);
    // Compares the images pixel by pixel, so a different colour, size or drawing fails, and so
    // would an icon taken from the desktop's theme.
    QCOMPARE(microphoneIcon->pixmap().toImage(),
             zelvan::ui::makeIcon(zelvan::ui::Icon::microphone, ink, 18).pixmap(18, 18).toImage());
    // An empty list is valid input and gives a view without rows.
    CaptureSourceStatuses empty({}, false, false);
    QVERIFY(labelsNamed(empty, "summary").empty());
  }

  // The statuses follow the recording many times a second: the rows of the
  // same sources stay the same widgets, their texts follow; other sources
  // make other rows.
  void theRowsChangeInPlace() {
    // A code also brings a reported deviceChanged, so one argument switches the row between
    // recording and failed while the source stays the same.
    const auto microphone = [](std::int64_t savedBytes, std::optional<QString> code) {
      return CaptureSourceStatus::of("microphone", savedBytes, false, code, QString("recording"), false,
                                     code ? std::optional(CaptureSourceIssue::deviceChanged) : std::nullopt);
    };
    const auto computer =
        CaptureSourceStatus::of("system_audio", 0, false, std::nullopt, QString("recording"), false, std::nullopt);
    CaptureSourceStatuses view({microphone(0, std::nullopt), computer}, false, false);
    // QPointer becomes null when its label is destroyed, which is how the test tells a row changed
    // in place from one that was rebuilt with the same text.
    const QPointer<QLabel> first = labelsNamed(view, "summary").at(0);
    const QString before = first->text();
    // 10,000,000 bytes are 312,500 ms, well over a second, so the shown time has to move on from
    // 00:00.
    view.setStatuses({microphone(10'000'000, std::nullopt), computer}, false);
    QVERIFY(first);
    QVERIFY(first->text() != before);
    QCOMPARE(first->text(), CaptureSourceStatuses::summary(microphone(10'000'000, std::nullopt), false));
    // The label's parent is the row, whose accessible name must follow the text too; otherwise
    // assistive technology would read out an old time.
    QCOMPARE(first->parentWidget()->accessibleName(), first->text());
    view.setStatuses({microphone(10'000'000, std::nullopt), computer}, true);
    QVERIFY(first);
    QCOMPARE(first->text(), CaptureSourceStatuses::summary(microphone(10'000'000, std::nullopt), true));
    // An issue adds its guidance to the row, and its end takes it away.
    const CaptureSourceStatus failed = microphone(10'000'000, QString("capture_interrupted"));
    view.setStatuses({failed, computer}, false);
    QVERIFY(first);
    QCOMPARE(labelsNamed(view, "detail").size(), std::size_t(1));
    QCOMPARE(labelsNamed(view, "detail").at(0)->text(), CaptureSourceStatuses::detail(failed));
    // With guidance present, the row's accessible name joins both lines with a full stop and a
    // space, so they are read as two sentences.
    QCOMPARE(first->parentWidget()->accessibleName(), first->text() + ". " + CaptureSourceStatuses::detail(failed));
    view.setStatuses({microphone(10'000'000, std::nullopt), computer}, false);
    // No event loop runs between the call and this check, so the detail label must be gone when
    // setStatuses returns; one left to deleteLater would still be found.
    QVERIFY(labelsNamed(view, "detail").empty());
    view.setStatuses({computer}, false);
    // Other sources mean other rows: the microphone's label must be destroyed, not hidden or given
    // the computer's text.
    QVERIFY(!first);
    QCOMPARE(labelsNamed(view, "summary").size(), std::size_t(1));
    QVERIFY(labelsNamed(view, "summary").at(0)->text().startsWith("Computer audio"));
  }
};

ZELVAN_QT_TEST_MAIN(CaptureSourceTest)
#include "capture_source_test.moc"
