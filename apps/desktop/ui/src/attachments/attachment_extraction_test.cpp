// Reading a note's attachments before a generation, over a scripted engine:
// which blocks are read, how one attachment is driven to its end, and the
// failure on input that could not be read completely.
#include "attachments/attachment_extraction.h"

#include <QTest>

#include <map>
#include <string>
#include <vector>

#include "fake_notebook_api.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::AttachmentExtraction;
using zelvan::ui::NotebookApi;

namespace {

// An engine with one note and, per asset, the extraction replies it gives
// in turn: the first to "status", the next to "reset" when asked, then one
// per "step"; the last one repeats.
class ScriptedExtraction final : public NotebookApi {
 public:
  // Given back for a "documents" request whichever note is asked for, since call() does not look
  // at the id.
  Value document;
  // Each list is used up from the front as the replies go out. An asset without a list makes
  // replies.at() throw, so a test has to script each asset that might be asked for.
  std::map<std::string, std::vector<std::string>> replies;
  // The requests in the order they came, as short lines such as "get", "status a" or "step x eng".
  // The tests compare this list whole, so an extra request fails them as much as a missing one.
  std::vector<std::string> sent;

  // Sorts a request by its "op": "documents" logs "get" and returns the note, and anything else is
  // taken as an extraction command on one asset. The request is passed by value, so the references
  // into it stay valid for the whole coroutine.
  QCoro::Task<Value> call(Value request) override {
    const Value& command = *request.find("command");
    const std::string family = request.find("op")->as_string();
    if (family == "documents") {
      sent.push_back("get");
      co_return document;
    }
    const std::string action = command.find("action")->as_string();
    const std::string asset = command.find("asset_id")->as_string();
    const Value* language = command.find("language");
    // The language is logged only when the command carries one, so "step x eng" also checks that
    // the step was sent with the language, and "status x" that the status was sent without.
    sent.push_back(action + " " + asset + (language ? " " + language->as_string() : std::string()));
    std::vector<std::string>& left = replies.at(asset);
    // A copy, because the erase below destroys the string at the front.
    const std::string reply = left.front();
    // With the replies pending and complete, three calls get pending, complete, complete. The list
    // never becomes empty, so front() stays valid.
    if (left.size() > 1) left.erase(left.begin());
    co_return FakeNotebookApi::json(reply);
  }
};

// As a QStringList, a failed QCOMPARE can name the first entry that differs.
QStringList texts(const std::vector<std::string>& sent) {
  QStringList out;
  for (const std::string& line : sent) out << QString::fromStdString(line);
  return out;
}

// Finished and already in the extraction's own language, so an asset that answers with it needs
// neither a reset nor a step: the one request sent for it is its "status".
const char* const kComplete = R"({"state":"complete","reason":null,"cache":{"language":"eng"}})";

}  // namespace

// Qt Test runs each slot once per row of the table that the slot of the same name with `_data`
// fills. Each run builds its own engine, so no replies or logged requests carry over between rows.
class AttachmentExtractionTest : public QObject {
  Q_OBJECT

 private slots:
  // Removed blocks, text and non-PDF files are not read; a PDF is known by
  // its media type or its name in any case; images are read unless the
  // generation reads them itself.
  void whichBlocksAreRead_data() {
    QTest::addColumn<QString>("blocks");
    QTest::addColumn<bool>("vision");
    QTest::addColumn<QStringList>("assets");
    QTest::newRow("removed PDF and text")
        << R"([{"kind":"file","removed":true,"data":{"media_type":"application/pdf","file_name":"a.pdf","asset_id":"a"}},
              {"kind":"text","data":{"text":"hello"}}])"
        << false << QStringList();
    // The media type says nothing about a PDF here, so the block can qualify by its name alone,
    // and only if the ending is compared without regard to case.
    QTest::newRow("PDF by name in upper case")
        << R"([{"kind":"file","data":{"media_type":"application/octet-stream","file_name":"REPORT.PDF","asset_id":"r"}}])"
        << false << QStringList{"r"};
    // The name is null rather than missing, so it must not be read as a text without a check.
    QTest::newRow("PDF by media type without a name")
        << R"([{"kind":"file","data":{"media_type":"application/pdf","file_name":null,"asset_id":"p"}}])" << false
        << QStringList{"p"};
    QTest::newRow("plain text file")
        << R"([{"kind":"file","data":{"media_type":"text/plain","file_name":"notes.txt","asset_id":"t"}}])" << false
        << QStringList();
    QTest::newRow("image without vision")
        << R"([{"kind":"image","data":{"media_type":"image/png","file_name":"shot.png","asset_id":"i"}},
              {"kind":"file","data":{"media_type":"application/pdf","file_name":"b.pdf","asset_id":"b"}}])"
        << false << QStringList{"i", "b"};
    // The same blocks as in the row before, so the flag is the only difference: the image drops
    // out and the PDF stays.
    QTest::newRow("image with vision")
        << R"([{"kind":"image","data":{"media_type":"image/png","file_name":"shot.png","asset_id":"i"}},
              {"kind":"file","data":{"media_type":"application/pdf","file_name":"b.pdf","asset_id":"b"}}])"
        << true << QStringList{"b"};
    // "removed" is a text here, not the boolean true, so the block counts as present. It also has
    // no "file_name" at all, which an image does not need.
    QTest::newRow("removed only when true")
        << R"([{"kind":"image","removed":"yes","data":{"media_type":"image/png","asset_id":"i"}}])" << false
        << QStringList{"i"};
  }
  void whichBlocksAreRead() {
    QFETCH(QString, blocks);
    QFETCH(bool, vision);
    QFETCH(QStringList, assets);
    ScriptedExtraction engine;
    engine.document = FakeNotebookApi::json(R"({"document":{"id":"D"},"blocks":)" + blocks.toStdString() + "}");
    // Assets that must not be read have a reply too. If one is read by mistake, it shows as an
    // extra "status" line in the comparison instead of an exception from the fake engine.
    for (const char* asset : {"a", "r", "p", "t", "i", "b"}) engine.replies[asset] = {kComplete};
    AttachmentExtraction extraction(engine);
    const std::vector<Value> replies = zelvan::testing::wait(extraction.prepareDocument("D", vision));
    // For the row "image without vision" this becomes "get", "status i", "status b": the note is
    // fetched once, then its attachments are asked for in block order.
    QStringList expected{"get"};
    for (const QString& asset : assets) expected << "status " + asset;
    QCOMPARE(texts(engine.sent), expected);
    QCOMPARE(replies.size(), std::size_t(assets.size()));
  }

  // One attachment: a cache in another language is reset before stepping,
  // one in English is not; steps run while the engine reports work left.
  void drivingOneAttachment_data() {
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QStringList>("sent");
    // The four replies answer the four requests in turn: complete in "deu" leads to the reset,
    // pending and partial each lead to a step, and complete in "eng" ends the loop.
    QTest::newRow("cached in German")
        << QStringList{R"({"state":"complete","cache":{"language":"deu"}})", R"({"state":"pending","cache":null})",
                       R"({"state":"partial","cache":null})", kComplete}
        << QStringList{"status x", "reset x", "step x eng", "step x eng"};
    QTest::newRow("cached in English") << QStringList{kComplete} << QStringList{"status x"};
    QTest::newRow("nothing cached")
        << QStringList{R"({"state":"pending","cache":null})", R"({"state":"partial","cache":null})", kComplete}
        << QStringList{"status x", "step x eng", "step x eng"};
    // "paused" is neither "pending" nor "partial", so the stepping stops. extract() hands this
    // reply back as it is; turning an unfinished state into a failure is left to
    // prepareDocument().
    QTest::newRow("paused ends the steps")
        << QStringList{R"({"state":"pending","cache":null})", R"({"state":"paused","cache":null})"}
        << QStringList{"status x", "step x eng"};
  }
  void drivingOneAttachment() {
    QFETCH(QStringList, replies);
    QFETCH(QStringList, sent);
    ScriptedExtraction engine;
    for (const QString& reply : replies) engine.replies["x"].push_back(reply.toStdString());
    AttachmentExtraction extraction(engine);
    const Value last = zelvan::testing::wait(extraction.extract("x"));
    QCOMPARE(texts(engine.sent), sent);
    // Both sides go through the same writer, so the spacing of the scripted text does not matter,
    // only its content.
    QCOMPARE(QString::fromStdString(*core::json::write(last)),
             QString::fromStdString(*core::json::write(FakeNotebookApi::json(replies.back().toStdString()))));
  }

  // An attachment that does not end "complete" stops the preparation with
  // its reason, and the attachments after it are not looked at.
  void unfinishedAttachments_data() {
    QTest::addColumn<QString>("final");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("named");
    // With a null reason the code falls back to "extraction_incomplete".
    QTest::newRow("limited without a reason")
        << R"({"state":"limited","reason":null,"cache":null})" << R"("scan.pdf")" << "extraction_incomplete"
        << "scan.pdf";
    QTest::newRow("failed with a reason")
        << R"({"state":"failed","reason":"damaged_file","cache":null})" << R"("scan.pdf")" << "damaged_file"
        << "scan.pdf";
    // The column holds raw JSON, either a quoted name or null, because it is pasted into the
    // document below. Null leads to the words "this attachment" in the message.
    QTest::newRow("unavailable without a name")
        << R"({"state":"platform_unavailable","reason":null,"cache":null})" << "null" << "extraction_incomplete"
        << "this attachment";
  }
  void unfinishedAttachments() {
    QFETCH(QString, final);
    QFETCH(QString, fileName);
    QFETCH(QString, code);
    QFETCH(QString, named);
    ScriptedExtraction engine;
    engine.document = FakeNotebookApi::json(
        R"({"blocks":[{"kind":"file","data":{"media_type":"application/pdf","file_name":)" +
        fileName.toStdString() +
        R"(,"asset_id":"s"}},{"kind":"file","data":{"media_type":"application/pdf","file_name":"next.pdf","asset_id":"n"}}]})");
    engine.replies["s"] = {R"({"state":"pending","cache":null})", final.toStdString()};
    // The second file could be read without trouble, so its absence from the requests below shows
    // that the first failure ended the preparation.
    engine.replies["n"] = {kComplete};
    AttachmentExtraction extraction(engine);
    const auto failure = zelvan::testing::failureOf(extraction.prepareDocument("D", false));
    QCOMPARE(failure.code(), code);
    QCOMPARE(failure.message(), "Could not finish reading " + named +
                                    ". Extracted pages are saved; notes have not been generated from incomplete input.");
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    QCOMPARE(texts(engine.sent), (QStringList{"get", "status s", "step s eng"}));
  }

  // Replies of the wrong shape end the preparation as errors, not as an
  // empty list of attachments.
  void malformedReplies_data() {
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("state");
    QTest::newRow("no blocks") << R"({"document":{}})" << QString(kComplete);
    QTest::newRow("data not an object") << R"({"blocks":[{"kind":"file","data":"x"}]})" << QString(kComplete);
    // Valid JSON, but an array where the reply to "status" must be an object.
    QTest::newRow("state not an object")
        << R"({"blocks":[{"kind":"image","data":{"asset_id":"x"}}]})" << R"(["complete"])";
  }
  void malformedReplies() {
    QFETCH(QString, document);
    QFETCH(QString, state);
    ScriptedExtraction engine;
    engine.document = FakeNotebookApi::json(document.toStdString());
    engine.replies["x"] = {state.toStdString()};
    AttachmentExtraction extraction(engine);
    // Passes for std::runtime_error and types derived from it. A normal return, such as an empty
    // list, fails the test.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, zelvan::testing::wait(extraction.prepareDocument("D", false)));
  }
};

ZELVAN_QT_TEST_MAIN(AttachmentExtractionTest)
#include "attachment_extraction_test.moc"
