// The places a topic or a task came from, as the engine answers them.
#include "records/source_attribution.h"

#include <QTest>

#include "engine/format_error.h"
#include "fake_notebook_api.h"
#include "qt_test.h"

using core::json::Value;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::AttributedSource;
using zelvan::ui::FormatError;
using zelvan::ui::SourceAttribution;

// Qt Test pairs sourceItems with sourceItems_data by name and runs it once per row. Both tests
// start from JSON text, so the difference between an integer, a float and a text reaches the
// readers as it would from a reply.
class SourceAttributionTest : public QObject {
  Q_OBJECT

 private slots:
  // Whether a source can be played, and the sentence beside it: a reason
  // wins over "available".
  void sourceItems_data() {
    // Each row streams its values in the order of these columns, and QFETCH in sourceItems looks
    // them up by the same names and types.
    QTest::addColumn<QString>("item");
    QTest::addColumn<bool>("playable");
    QTest::addColumn<QString>("explanation");
    // A valid range without the outer braces, so that a row can add its own flags after it. Rows
    // about the range itself spell out their whole item.
    const QString range = R"("source":{"recording_id":"r","start_ms":1000,"end_ms":5000})";
    QTest::newRow("playable range") << "{" + range + R"(,"available":true,"playable":true})" << true
                                    << "Source available";
    QTest::newRow("empty range")
        << R"({"source":{"recording_id":"r","start_ms":5000,"end_ms":5000},"available":true,"playable":true})"
        << false << "Source available";
    QTest::newRow("backwards range")
        << R"({"source":{"recording_id":"r","start_ms":6000,"end_ms":5000},"available":true,"playable":true})"
        << false << "Source available";
    // 1000.0 equals a whole number but isn't stored as an integer, so the range has no usable
    // start. The sentence still says available, because it depends on the flag and not on the
    // range.
    QTest::newRow("start as a float")
        << R"({"source":{"recording_id":"r","start_ms":1000.0,"end_ms":5000},"available":true,"playable":true})"
        << false << "Source available";
    QTest::newRow("no recording")
        << R"({"source":{"start_ms":1000,"end_ms":5000},"available":true,"playable":true})" << false
        << "Source available";
    QTest::newRow("not marked playable") << "{" + range + R"(,"available":true,"playable":false})" << false
                                         << "Source available";
    QTest::newRow("unavailable") << "{" + range + R"(,"available":false,"playable":true})" << false
                                 << "The saved source is unavailable.";
    // The text "true" isn't a boolean: it counts as false both for playing and for the sentence.
    QTest::newRow("available as text") << "{" + range + R"(,"available":"true","playable":true})" << false
                                       << "The saved source is unavailable.";
    // This item has no "playable" member, which reads as false; its unlisted reason leaves the
    // choice of sentence to "available".
    QTest::newRow("unknown reason, available") << "{" + range + R"(,"reason":"other","available":true})" << false
                                               << "Source available";
    struct Reason {
      const char* code;
      const char* text;
    };
    const Reason reasons[] = {
        {"source_has_no_audio", "Text or attachment source \u00b7 no audio"},
        {"source_changed", "The original text has changed; its saved version is unavailable."},
        {"transcript_revision_unavailable", "The linked transcript version is unavailable."},
        {"transcript_segment_unavailable", "The linked transcript segment is unavailable."},
        {"recording_unavailable", "The linked recording is unavailable on this device."},
        {"audio_unavailable", "Transcript available; source audio is unavailable on this device."},
        {"source_range_mismatch", "The saved audio range is unavailable."},
        {"invalid_audio_range", "The saved audio range is unavailable."},
    };
    for (const Reason& reason : reasons) {
      // Every row has a good range and both flags set, so playable stays true and only the
      // sentence changes with the reason.
      const QString item = QString(R"({%1,"available":true,"playable":true,"reason":"%2"})").arg(range, reason.code);
      QTest::newRow(reason.code) << item << true << QString::fromUtf8(reason.text);
    }
  }
  void sourceItems() {
    QFETCH(QString, item);
    QFETCH(bool, playable);
    QFETCH(QString, explanation);
    const AttributedSource read(FakeNotebookApi::json(item.toStdString()));
    QCOMPARE(read.playable(), playable);
    QCOMPARE(read.explanation(), explanation);
  }

  // The answer's items, status and scope; what is not a map fails.
  void replies() {
    // The second item has members of the wrong kind, a null source and a number as topic. They
    // must read as an empty object and as no topic, without failing the whole reply.
    const SourceAttribution full = SourceAttribution::fromJson(FakeNotebookApi::json(
        R"({"items":[{"attribution":"matched","topic_text":"Budget"},{"source":null,"topic_text":3}],
            "attribution":{"status":"ready"}})"));
    QCOMPARE(full.items.size(), std::size_t{2});
    QVERIFY(full.items[0].related());
    QCOMPARE(full.items[0].topicText(), std::optional<QString>("Budget"));
    QVERIFY(!full.items[1].related());
    QVERIFY(!full.items[1].topicText());
    QVERIFY(full.items[1].source() == Value::object());
    QCOMPARE(full.status, std::optional<QString>("ready"));
    QVERIFY(!full.scope);
    QVERIFY(SourceAttribution::fromJson(FakeNotebookApi::json(R"({"items":null})")).items.empty());

    // One case for each shape check: a reply that is a list, an item that is a text, and "items"
    // given as a map.
    for (const char* malformed : {R"([])", R"({"items":["x"]})", R"({"items":{"a":{}}})"}) {
      QVERIFY_THROWS_EXCEPTION(FormatError, SourceAttribution::fromJson(FakeNotebookApi::json(malformed)));
    }
  }
};

ZELVAN_QT_TEST_MAIN(SourceAttributionTest)
#include "source_attribution_test.moc"
