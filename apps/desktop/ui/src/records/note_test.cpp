/*
 * Checks how Note reads engine records, using small JSON texts built in the tests. Table-driven
 * tests cover the choice of transcript, the duration, the resolving of source references and the
 * formatting of times; the others read getters directly. A shared fixture holds two revisions of
 * one transcript with the same segment id at different times, so a lookup in the wrong revision
 * shows up as a wrong text or time.
 */
#include "records/note.h"

#include <QTest>

#include "json/parse.h"
#include "qt_test.h"
#include "test_json.h"

using core::json::Value;
using zelvan::ui::formatTime;
using zelvan::ui::Note;
using zelvan::ui::Record;

namespace {

using desktop_testing::json;

// A recording "r1" with transcripts "t1" (machine) and "t2" (user edit),
// the same segment "s1" in both at different times.
Note transcribed() {
  // The texts a, b and c each occur once, so a text tells exactly which segment was found. The
  // user edit t2 is last and is therefore the transcript in force.
  return Note(json(R"({"title":"Standup","version":3,"capture":{"recording_id":"r1","state":"ready"},
    "transcripts":[
      {"revision":{"id":"t1","source":"machine"},"segments":[{"id":"s1","start_ms":1000,"end_ms":2000,"text":"a"}]},
      {"revision":{"id":"t2","source":"user_edit"},"segments":[{"id":"s0","start_ms":0,"end_ms":500,"text":"b"},
                                                              {"id":"s1","start_ms":1500,"end_ms":2500,"text":"c"}]}]})"));
}

}  // namespace

class NoteTest : public QObject {
  Q_OBJECT

 private slots:
  // The first column lists the transcripts' sources from oldest to newest, the second the position
  // of the one that should be chosen. An empty expectation means there is none.
  void theTranscriptInForce_data() {
    QTest::addColumn<QString>("sources");
    QTest::addColumn<QString>("expected");
    QTest::newRow("user edit between machines") << "machine,user_edit,machine" << "1";
    QTest::newRow("machines only") << "machine,machine" << "1";
    QTest::newRow("newest user edit of two") << "user_edit,machine,user_edit" << "2";
    QTest::newRow("one machine") << "machine" << "0";
    QTest::newRow("none") << "" << "";
  }
  void theTranscriptInForce() {
    QFETCH(QString, sources);
    QFETCH(QString, expected);
    Value record = json(R"({"capture":{"recording_id":"r","state":"ready"}})");
    // Splitting an empty string still yields one empty part, so without this check the "none" row
    // would build a transcript. Skipping it leaves the key out of the record altogether.
    if (!sources.isEmpty()) {
      Value transcripts = Value::array();
      int index = 0;
      for (const QString& source : sources.split(',')) {
        Value revision = Value::object();
        // The id is the position in the list, which is what the expected column names.
        revision.set("id", std::to_string(index++));
        revision.set("source", source.toStdString());
        Value transcript = Value::object();
        transcript.set("revision", std::move(revision));
        transcripts.push(std::move(transcript));
      }
      record.set("transcripts", std::move(transcripts));
    }
    const Note note(record);
    const std::optional<Record> latest = note.latestTranscript();
    if (expected.isEmpty()) {
      QVERIFY(!latest);
    } else {
      QVERIFY(latest);
      QCOMPARE(QString::fromStdString(latest->find("revision")->find("id")->as_string()), expected);
    }
    // A transcript without segments has none.
    QVERIFY(note.segments().empty());
  }

  // The first column is a piece of JSON placed inside the capture object, so that a row can also
  // leave the lists out.
  void durationCoversSegmentsAndGaps_data() {
    QTest::addColumn<QString>("capture");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("ends in a gap")
        << R"("committed_segments":[{"monotonic_start_ns":0,"duration_ns":5000000000}],
              "gaps":[{"monotonic_start_ns":5000000000,"duration_ns":2500000000}])" << qint64(7500);
    // The first segment ends at 1,001,999,999 ns, which is 1,001 whole milliseconds. The one
    // listed after it ends earlier, so taking the last entry would give 0.
    QTest::newRow("segments only, remainder dropped")
        << R"("committed_segments":[{"monotonic_start_ns":1000000000,"duration_ns":1999999},
                                    {"monotonic_start_ns":0,"duration_ns":500000}])" << qint64(1001);
    QTest::newRow("empty lists") << R"("committed_segments":[],"gaps":[])" << qint64(0);
    QTest::newRow("absent lists") << "" << qint64(0);
  }
  void durationCoversSegmentsAndGaps() {
    QFETCH(QString, capture);
    QFETCH(qint64, expected);
    // The comma belongs to the inserted piece: without lists it would trail after the state and
    // make the JSON invalid.
    const QString separator = capture.isEmpty() ? "" : ",";
    const Note note(json(QStringLiteral(R"({"capture":{"recording_id":"r","state":"ready"%1%2}})")
                             .arg(separator, capture)
                             .toStdString()));
    QCOMPARE(note.durationMs(), expected);
  }

  // Reads one record with few keys and one with many, so that both the defaults and the stored
  // values are seen.
  void gettersReadTheRecordAndDefaultAbsentKeys() {
    const Note bare(json(R"({"title":"T","version":1,"capture":{"recording_id":"r","state":"recording"}})"));
    QCOMPARE(bare.id(), QString("r"));
    QCOMPARE(bare.title(), QString("T"));
    QCOMPARE(bare.version(), 1);
    // The state "recording" is covered here, the two others that count as in progress by the loop
    // at the end.
    QVERIFY(bare.recording());
    QCOMPARE(bare.body(), QString());
    QCOMPARE(bare.captureSource(), QString("microphone"));
    QCOMPARE(bare.captureSourceLabel(), QString("Microphone"));
    QVERIFY(!bare.error());
    QVERIFY(!bare.captureGroupId());
    QVERIFY(!bare.latestGeneration());
    QVERIFY(bare.transcripts().empty());
    QVERIFY(bare.segments().empty());
    QVERIFY(!bare.evidenceTime("s", "t"));

    // "failed" is a state outside those in progress. The edits and generations have two entries
    // each, which tells the last from the first.
    const Note full(json(R"({"title":"T","version":2,"capture":{"recording_id":"r","state":"failed"},
      "capture_source":"system_audio","capture_group_id":"g","last_error_code":"queue_overflow",
      "edits":[{"body_markdown":"first"},{"body_markdown":"second"}],
      "generations":[{"id":"g1"},{"id":"g2"}]})"));
    QVERIFY(!full.recording());
    QCOMPARE(full.body(), QString("second"));
    QCOMPARE(full.captureSourceLabel(), QString("Computer audio"));
    QCOMPARE(full.error(), std::optional<QString>("queue_overflow"));
    QCOMPARE(full.captureGroupId(), std::optional<QString>("g"));
    QCOMPARE(full.latestGeneration()->find("id")->as_string(), std::string("g2"));

    // The title may be missing from a record, and it then reads as empty text instead of failing.
    const Note untitled(json(R"({"version":1,"capture":{"recording_id":"r","state":"ready"}})"));
    QCOMPARE(untitled.title(), QString());

    for (const char* state : {"paused", "finalizing"}) {
      // A copy of the record, so changing its state leaves the note it came from alone.
      Value record = bare.record();
      record.find("capture")->set("state", state);
      QVERIFY(Note(record).recording());
    }
  }

  void getterListsAreCopies() {
    const Note note = transcribed();
    auto segments = note.segments();
    // The first segment of the transcript in force is s0, whose text is b. The change goes to the
    // copy, and a fresh read must still give b.
    segments.front().set("text", "changed");
    QCOMPARE(note.segments().front().find("text")->as_string(), std::string("b"));
  }

  // Each failing row departs from the matching reference in one respect, so that it shows which
  // check turns it down.
  void sourceReferencesResolve_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("segmentText");  // "" for none
    const char* good = R"({"recording_id":"r1","transcript_revision_id":"t2","segment_id":"s1","start_ms":1500,"end_ms":2500})";
    QTest::newRow("matching") << good << "c";
    // A reference may name a revision that is no longer in force. It resolves to that revision's
    // own segment, a, and not to the newer c.
    QTest::newRow("older revision")
        << R"({"recording_id":"r1","transcript_revision_id":"t1","segment_id":"s1","start_ms":1000,"end_ms":2000})" << "a";
    // An empty span is turned down before segments are compared.
    QTest::newRow("start equals end")
        << R"({"recording_id":"r1","transcript_revision_id":"t2","segment_id":"s1","start_ms":1500,"end_ms":1500})" << "";
    QTest::newRow("negative start")
        << R"({"recording_id":"r1","transcript_revision_id":"t2","segment_id":"s1","start_ms":-1,"end_ms":2500})" << "";
    // The fraction must not be cut to 1500, which would match the segment.
    QTest::newRow("non-integer time")
        << R"({"recording_id":"r1","transcript_revision_id":"t2","segment_id":"s1","start_ms":1500.5,"end_ms":2500})" << "";
    QTest::newRow("text time")
        << R"({"recording_id":"r1","transcript_revision_id":"t2","segment_id":"s1","start_ms":"1500","end_ms":2500})" << "";
    QTest::newRow("empty segment id")
        << R"({"recording_id":"r1","transcript_revision_id":"t2","segment_id":"","start_ms":1500,"end_ms":2500})" << "";
    QTest::newRow("another recording")
        << R"({"recording_id":"r2","transcript_revision_id":"t2","segment_id":"s1","start_ms":1500,"end_ms":2500})" << "";
    QTest::newRow("empty revision id")
        << R"({"recording_id":"r1","transcript_revision_id":"","segment_id":"s1","start_ms":1500,"end_ms":2500})" << "";
    // These are the times s1 has in t1. In t2 it runs from 1,500 to 2,500, so a reference with the
    // right id but old times finds nothing.
    QTest::newRow("times moved since")
        << R"({"recording_id":"r1","transcript_revision_id":"t2","segment_id":"s1","start_ms":1000,"end_ms":2000})" << "";
    QTest::newRow("unknown revision")
        << R"({"recording_id":"r1","transcript_revision_id":"t9","segment_id":"s1","start_ms":1500,"end_ms":2500})" << "";
  }
  void sourceReferencesResolve() {
    QFETCH(QString, source);
    QFETCH(QString, segmentText);
    // The note is a temporary, but the segment returned is a copy and can be read after the note
    // is gone.
    const std::optional<Record> segment = transcribed().segmentForSource(json(source.toStdString()));
    if (segmentText.isEmpty()) {
      QVERIFY(!segment);
    } else {
      QVERIFY(segment);
      QCOMPARE(QString::fromStdString(segment->find("text")->as_string()), segmentText);
    }
  }

  // Here the reference needs no segment or times, just the recording and the revision.
  void transcriptForSourceNamesOneRevision() {
    const Note note = transcribed();
    const auto segments = note.transcriptForSource(json(R"({"recording_id":"r1","transcript_revision_id":"t2"})"));
    QVERIFY(segments);
    QCOMPARE(segments->size(), std::size_t(2));
    QVERIFY(!note.transcriptForSource(json(R"({"recording_id":"r2","transcript_revision_id":"t2"})")));
    QVERIFY(!note.transcriptForSource(json(R"({"recording_id":"r1","transcript_revision_id":"t3"})")));
    // A reference without a revision finds nothing; it does not fall back to the newest
    // transcript.
    QVERIFY(!note.transcriptForSource(json(R"({"recording_id":"r1"})")));
  }

  void evidenceTimeFindsTheSegmentOfTheRevision() {
    const Note note = transcribed();
    QCOMPARE(note.evidenceTime("s1", "t1"), std::optional<std::int64_t>(1000));
    QCOMPARE(note.evidenceTime("s1", "t2"), std::optional<std::int64_t>(1500));
    // A start of 0 is a real answer and must differ from not found, which is why the result is
    // optional.
    QCOMPARE(note.evidenceTime("s0", "t2"), std::optional<std::int64_t>(0));
    // s0 exists in t2 alone, so asking for it in t1 must not search the other revision.
    QVERIFY(!note.evidenceTime("s0", "t1"));
    QVERIFY(!note.evidenceTime("s1", "t3"));
  }

  // Minutes go on counting past 59 instead of turning into hours: 7,627,000 ms are 7,627 seconds,
  // or 127 minutes and 7 seconds. Parts of a second are dropped, so 59,999 ms still reads 00:59.
  void formatTimeNeverWrapsMinutes_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("expected");
    QTest::newRow("zero") << qint64(0) << "00:00";
    QTest::newRow("just under a minute") << qint64(59'999) << "00:59";
    QTest::newRow("a minute and five") << qint64(65'000) << "01:05";
    QTest::newRow("a hundred minutes") << qint64(6'000'000) << "100:00";
    QTest::newRow("over two hours") << qint64(7'627'000) << "127:07";
  }
  void formatTimeNeverWrapsMinutes() {
    QFETCH(qint64, ms);
    QFETCH(QString, expected);
    QCOMPARE(formatTime(ms), expected);
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(NoteTest)
#include "note_test.moc"
