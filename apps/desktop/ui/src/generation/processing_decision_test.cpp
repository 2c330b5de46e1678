// The processing decision's values: the paired desktops offered as choices
// with their availability, a document's visual attachments and the text
// forms.
#include <QTest>

#include "generation/processing_decision.h"
#include "qt_test.h"
#include "test_json.h"

using desktop_testing::json;
using zelvan::ui::DesktopOption;
using zelvan::ui::ProcessingDecision;
using zelvan::ui::ProcessingEngine;

namespace processing_decision_fixture {

// This device D1, desktops of every platform spelling, a phone, a tablet
// and a record without a platform.
constexpr const char* kDecisionDevices =
    R"([{"id":"D1","name":"Desk","platform":"linux","online":true},)"
    R"({"id":"D2","name":"Box","platform":"WINDOWS","online":true},)"
    R"({"id":"D3","name":"Phone","platform":"android","online":true},)"
    R"({"id":"D4","name":"Pad","platform":"ios","online":true},)"
    R"({"id":"D5","name":"Unknown","online":true},)"
    R"({"id":"D6","platform":"macOS","online":false},)"
    R"({"id":7,"platform":"linux"},)"
    R"({"id":"D8","name":"Old","platform":"linux","revoked":true,"online":true}])";

// Compares options by their text, so a failing row shows id, name and status in readable form.
QStringList optionTexts(const std::vector<DesktopOption>& options) {
  QStringList texts;
  for (const DesktopOption& option : options) texts.push_back(zelvan::ui::toString(option));
  return texts;
}

}  // namespace processing_decision_fixture

using namespace processing_decision_fixture;

// Runs the functions on small JSON texts in tables of named rows, where each row isolates one rule
// or the precedence between two.
class ProcessingDecisionTest : public QObject {
  Q_OBJECT

 private slots:
  // Out of the eight records, D1 is this device, D3 and D4 are not desktops, D5 has no platform
  // and the id 7 is not a string. D2, D6 and D8 remain, in list order, in each row below.
  void desktopOptions_data() {
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("approved");
    QTest::addColumn<QStringList>("expected");
    // D2 and D6 differ in `online`, D6 also lacks a name and so prints null. D8 is online too, but
    // its revocation is reported first.
    QTest::newRow("active and approved")
        << true << true
        << QStringList{"DesktopOption(D2, Box, Online)", "DesktopOption(D6, null, Offline)",
                       "DesktopOption(D8, Old, Access revoked)"};
    // D2 is online and approved, yet the missing account is what it reports: the account is
    // checked before the connection.
    QTest::newRow("signed out")
        << false << true
        << QStringList{"DesktopOption(D2, Box, Active account required)",
                       "DesktopOption(D6, null, Active account required)", "DesktopOption(D8, Old, Access revoked)"};
    // Lack of approval hides the difference between the online D2 and the offline D6, while D8
    // still reports its revocation.
    QTest::newRow("not approved")
        << true << false
        << QStringList{"DesktopOption(D2, Box, Pairing required)", "DesktopOption(D6, null, Pairing required)",
                       "DesktopOption(D8, Old, Access revoked)"};
  }
  void desktopOptions() {
    QFETCH(bool, active);
    QFETCH(bool, approved);
    QFETCH(QStringList, expected);
    // Gives the same approval for every device, so differences within a row come from the records
    // alone.
    const auto approves = [approved](const core::json::Value&) { return approved; };
    // The qualified name is needed because this slot has the same name and would hide the
    // function.
    QCOMPARE(optionTexts(zelvan::ui::desktopOptions(active, approves, json(kDecisionDevices), "D1")), expected);
  }

  void noDevicesGiveNoOptions() {
    const auto approves = [](const core::json::Value&) { return true; };
    QVERIFY(zelvan::ui::desktopOptions(true, approves, json("[]"), "D1").empty());
    // A value that is not an array gives an empty list, just like an empty array.
    QVERIFY(zelvan::ui::desktopOptions(true, approves, json("null"), "D1").empty());
  }

  void visualAttachments_data() {
    QTest::addColumn<QString>("document");
    QTest::addColumn<bool>("visual");
    QTest::newRow("no blocks") << "{}" << false;
    QTest::newRow("text only") << R"({"blocks":[{"kind":"text","data":{}}]})" << false;
    // The string "x" is not an object; it is skipped and the scan goes on to the image.
    QTest::newRow("an image") << R"({"blocks":["x",{"kind":"image"}]})" << true;
    QTest::newRow("a lone removed image") << R"({"blocks":[{"kind":"image","removed":true}]})" << false;
    // The media type is enough on its own, without a file name.
    QTest::newRow("a PDF by media type") << R"({"blocks":[{"kind":"file","data":{"media_type":"application/pdf"}}]})"
                                         << true;
    QTest::newRow("SCAN.PDF without a media type") << R"({"blocks":[{"kind":"file","data":{"file_name":"SCAN.PDF"}}]})"
                                                   << true;
    QTest::newRow("another file") << R"({"blocks":[{"kind":"file","data":{"file_name":"notes.txt","media_type":"text/plain"}}]})"
                                  << false;
    // `data` must be a map, so a bare string ending in .pdf is not taken for a file name.
    QTest::newRow("a file without data") << R"({"blocks":[{"kind":"file","data":"scan.pdf"}]})" << false;
    // The removed PDF is skipped without ending the scan, and "removed":false leaves the image
    // counted.
    QTest::newRow("a removed PDF beside an image")
        << R"({"blocks":[{"kind":"file","removed":true,"data":{"file_name":"a.pdf"}},{"kind":"image","removed":false}]})"
        << true;
  }
  void visualAttachments() {
    QFETCH(QString, document);
    QFETCH(bool, visual);
    QCOMPARE(zelvan::ui::documentHasVisualAttachments(json(document.toStdString())), visual);
  }

  void textForms() {
    QCOMPARE(zelvan::ui::toString(ProcessingEngine::desktop), QString("ProcessingEngine.desktop"));
    QCOMPARE(zelvan::ui::toString(ProcessingEngine::local), QString("ProcessingEngine.local"));
    QCOMPARE(zelvan::ui::toString(zelvan::ui::ProcessingDecisionKind::start), QString("ProcessingDecisionKind.start"));
    ProcessingDecision decision;
    // Differs from the default engine, local, so the text below has to come from the value that
    // was set.
    decision.engine = ProcessingEngine::provider;
    QCOMPARE(zelvan::ui::toString(decision),
             QString("ProcessingDecision(start, engine=provider, reason=null, options=[], preselected=null, "
                     "setup=[], estimate=null)"));
  }
};

ZELVAN_QT_TEST_MAIN(ProcessingDecisionTest)
#include "processing_decision_test.moc"
