// Model input: the user-message text by purpose with its argument errors,
// the image content with its size and format limits, and the working
// context estimate.
#include "engine/model_input.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

#include "engine/format_error.h"
#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::testing::wait;
using zelvan::ui::FormatError;
using zelvan::ui::gemmaWorkingContext;
using zelvan::ui::imageModelInput;
using zelvan::ui::textModelInput;

namespace input_fixture {

using desktop_testing::json;
using desktop_testing::text;

// The input text, or the argument error's message.
QString inputOrError(const Value& part) {
  // Only std::invalid_argument becomes text, marked "error: ", so one expected column can hold
  // both results and failures. Another exception leaves the helper and fails the running test.
  try {
    return textModelInput(part);
  } catch (const std::invalid_argument& error) {
    return "error: " + QString::fromUtf8(error.what());
  }
}

void noStop() {}

// The image input's result as JSON text, or its format error.
QString imageOrError(const Value& part) {
  // A FormatError thrown inside the coroutine comes out of wait and is caught here. Other
  // exceptions, such as one from the stop function, pass through.
  try {
    return text(wait(imageModelInput(part, noStop)));
  } catch (const FormatError& error) {
    return "error: " + QString::fromUtf8(error.what());
  }
}

// A part with one image as JSON text, which the callers parse again with json(). It names no
// purpose, so its input text is the plain segments JSON that the image test expects ahead of the
// instruction. The path is only written down here; the file need not exist.
QString imagePart(const QString& path, const QString& mimeType) {
  Value image = Value::object();
  image.set("source_id", "S");
  image.set("path", path.toStdString());
  image.set("mime_type", mimeType.toStdString());
  Value part = json(R"({"segments":[{"text":"chart"}]})");
  Value images = Value::array();
  images.push(std::move(image));
  part.set("images", std::move(images));
  return text(part);
}

// Has to match the instruction that imageModelInput appends byte for byte, since the image test
// compares whole contents. The leading newline separates it from the JSON text before it.
const char* const kInstruction =
    "\nThe attached image is the source for this part, even when the text segments are empty. Describe its "
    "visible objects, shapes, colors, layout and relationships in the summary; an image without written text is "
    "not empty. Include readable labels and values when present. Use the requested structure. Do not invent "
    "unreadable text or tasks.";

}  // namespace input_fixture

using namespace input_fixture;

// Qt Test calls a slot ending in _data first and then runs the slot without that suffix once per
// row. The two names must agree, and QFETCH must use a column's exact name and type.
class ModelInputTest : public QObject {
  Q_OBJECT

 private slots:
  void partsBecomeTheirInputText_data() {
    QTest::addColumn<QString>("part");
    QTest::addColumn<QString>("expected");
    // The prefix flag drops the source and leaves the trimmed question after its heading.
    QTest::newRow("focused with the prefix flag")
        << R"({"purpose":"focused_notes","source_context":"Notes","question":"  What next? ","prefix_in_user_message":true})"
        << "\nQUESTION\nWhat next?";
    // The source loses white space only at its end: the two leading spaces stay.
    QTest::newRow("focused with its source")
        << R"({"purpose":"focused_notes","source_context":"  Notes \n\n","question":"What next?"})"
        << "SOURCE\n  Notes\nQUESTION\nWhat next?";
    // A ledger of nothing but white space counts as no ledger and becomes "(none)", just as when
    // the field is absent in the next row.
    QTest::newRow("events placeholder, blank ledger")
        << R"({"purpose":"events","source_context":"Talk ","question":" Track it ","ledger_placeholder":true,"ledger_state":"  \n"})"
        << "CURRENT STATE\n(none)\n\nNEW SOURCE\nTalk\n\nTrack it";
    QTest::newRow("events placeholder, no ledger")
        << R"({"purpose":"events","source_context":"Talk","question":"Q","ledger_placeholder":true})"
        << "CURRENT STATE\n(none)\n\nNEW SOURCE\nTalk\n\nQ";
    // The ledger's closing newline is cut before the blank line is added; otherwise two blank
    // lines would stand before NEW SOURCE.
    QTest::newRow("events placeholder with a ledger")
        << R"({"purpose":"events","source_context":"Talk","question":"Q","ledger_placeholder":true,"ledger_state":"#1 open\n"})"
        << "CURRENT STATE\n#1 open\n\nNEW SOURCE\nTalk\n\nQ";
    QTest::newRow("events without a placeholder")
        << R"({"purpose":"events","source_context":"Talk","question":"Q"})" << "SOURCE\nTalk\n\nQ";
    // The prefix flag wins over the ledger placeholder: both the state and the source disappear.
    QTest::newRow("events with the prefix flag")
        << R"({"purpose":"events","source_context":"Talk","question":" Q ","prefix_in_user_message":true,"ledger_placeholder":true})"
        << "\n\nQ";
    // A rendered passage keeps its outer spaces, yet a passage of a single space counts as missing
    // in the error row below.
    QTest::newRow("reconcile") << R"({"purpose":"reconcile","model_input":{"passage":" Rendered "}})"
                               << " Rendered ";
    QTest::newRow("events summary")
        << R"({"purpose":"summary_synthesis","events_state_id":"E","model_input":{"passage":"All"}})" << "All";
    // Without events_state_id the purpose does not select the passage, so model_input is written
    // out as JSON.
    QTest::newRow("summary without an events state falls through")
        << R"({"purpose":"summary_synthesis","model_input":{"passage":"All"}})" << R"({"passage":"All"})";
    QTest::newRow("note question unchanged") << R"({"purpose":"note_question","question":"  Why? "})" << "  Why? ";
    QTest::newRow("note question with the prefix flag")
        << R"({"purpose":"note_question","question":"  Why? ","prefix_in_user_message":true})" << "\nQUESTION\nWhy?";
    QTest::newRow("translation") << R"({"purpose":"translation","segments":[{"id":"1","text":"Hola"}]})" << "Hola";
    QTest::newRow("source passage")
        << R"({"input_contract":"notes-text-passages-v5","model_input":{"passage":"P"}})" << "P";
    // Segments are cut down to their text: id and start_ms do not reach the model.
    QTest::newRow("plain part") << R"({"purpose":"notes","segments":[{"id":"1","text":"a","start_ms":0},{"text":"b"}]})"
                                << R"({"segments":[{"text":"a"},{"text":"b"}]})";
    // A model_input replaces the segments and is written as given, even when its entries are not
    // segment objects.
    QTest::newRow("plain part with its input") << R"({"model_input":{"segments":[1]},"segments":[{"text":"a"}]})"
                                               << R"({"segments":[1]})";
    QTest::newRow("focused without a question")
        << R"({"purpose":"focused_notes","source_context":"Notes","question":"  "})"
        << "error: A focused request requires its saved source and question";
    QTest::newRow("events without a source") << R"({"purpose":"events","question":"Q"})"
                                             << "error: An events request requires its saved source and question";
    QTest::newRow("reconcile without input") << R"({"purpose":"reconcile","model_input":{"passage":" "}})"
                                             << "error: A reconcile call requires its core-rendered input";
    QTest::newRow("events summary without input")
        << R"({"purpose":"summary_synthesis","events_state_id":"E"})"
        << "error: An events summary requires its core-rendered input";
    // A question of the wrong type is refused, not converted: 7 does not become "7".
    QTest::newRow("note question without text") << R"({"purpose":"note_question","question":7})"
                                                << "error: A note question requires nonempty question text";
    QTest::newRow("passage missing") << R"({"input_contract":"notes-text-passages-v6","model_input":{}})"
                                     << "error: A source passage requires its core-rendered message";
    QTest::newRow("translation of two segments")
        << R"({"purpose":"translation","segments":[{"text":"a"},{"text":"b"}]})"
        << "error: A translation request requires exactly one segment";
  }
  void partsBecomeTheirInputText() {
    QFETCH(QString, part);
    QFETCH(QString, expected);
    QCOMPARE(inputOrError(json(part)), expected);
  }

  // An empty error column marks a row that must be accepted. The sizes stand on both sides of the
  // limit: 8388608 bytes pass and 8388609 do not.
  void imagesAreCheckedAndSentInline_data() {
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("error");
    // The casts are needed because Qt Test requires a streamed value to have exactly the column's
    // type; a plain int does not fit a qint64 column.
    QTest::newRow("largest PNG") << "image/png" << qint64(zelvan::ui::kLargestModelImageBytes) << QString();
    QTest::newRow("JPEG") << "image/jpeg" << qint64(3) << QString();
    QTest::newRow("one byte more") << "image/png" << qint64(zelvan::ui::kLargestModelImageBytes + 1)
                                   << "Image exceeds input size limit";
    QTest::newRow("empty file") << "image/png" << qint64(0) << "Invalid image size";
    // Three bytes are within the size limits, so only the type can cause this refusal.
    QTest::newRow("GIF") << "image/gif" << qint64(3) << "Unsupported image";
  }
  void imagesAreCheckedAndSentInline() {
    QFETCH(QString, mimeType);
    QFETCH(qint64, bytes);
    QFETCH(QString, error);
    QTemporaryDir folder;
    const QString path = folder.filePath("image");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The content is a run of "i", not a real picture, so the accepted rows rest on the stated
    // MIME type and the size.
    const QByteArray content(bytes, 'i');
    QCOMPARE(file.write(content), bytes);
    // Closing flushes QFile's buffer; without it the reader could find a file that is still short
    // or empty.
    file.close();
    const QString answer = imageOrError(json(imagePart(path, mimeType)));
    if (!error.isEmpty()) {
      QCOMPARE(answer, "error: " + error);
      return;
    }
    Value expected = json(R"([{"type":"text"},{"type":"image_url","image_url":{}}])");
    expected.as_array()[0].set("text", (QString(R"({"segments":[{"text":"chart"}]})") + kInstruction).toStdString());
    // In the JPEG row the bytes "iii" encode to "aWlp", which gives "data:image/jpeg;base64,aWlp".
    expected.as_array()[1].find("image_url")->set(
        "url", ("data:" + mimeType + ";base64," + QString::fromLatin1(content.toBase64())).toStdString());
    // For the largest PNG both texts hold more than 11 million base64 characters; QVERIFY reports
    // a mismatch without printing them.
    QVERIFY(answer == text(expected));
  }

  void imageInputEdges() {
    // Without an image the input text comes back as it is.
    QVERIFY(wait(imageModelInput(json(R"({"segments":[{"text":"a"}],"images":[]})"), noStop)) ==
            Value(std::string(R"({"segments":[{"text":"a"}]})")));
    // No file exists at this path, so the expected message also shows that the images are counted
    // before one is opened.
    Value two = json(imagePart("/nonexistent", "image/png"));
    two.find("images")->as_array().push_back(two.find("images")->as_array()[0]);
    QCOMPARE(imageOrError(two), QString("error: One image per generation chunk"));
    // The stop test's failure passes through before anything is read.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             wait(imageModelInput(json(imagePart("/nonexistent", "image/png")),
                                                  []() { throw std::runtime_error("stopped"); })));
  }

  // The sum is input, system prompt, output and 128, raised to a multiple of 256 and then kept
  // within 1024 and the maximum. Without max_output_tokens the output counts as large as the
  // input. The local prompt row tells the two prompts apart: the shared one alone would give 1026
  // + 1 + 1026 + 128 = 2181, raised to 2304 instead of 2560.
  void workingContextCountsBytes_data() {
    QTest::addColumn<QString>("prepared");
    QTest::addColumn<qint64>("maximum");
    QTest::addColumn<qint64>("expected");
    // The JSON around the text, {"segments":[{"text":""}]}, adds the other 26 bytes. Counting
    // characters instead of bytes would make the input 526 and the budgeted row 2816.
    const QString thousand = QString(500, QChar(0x00e9));  // 1000 UTF-8 bytes, an input of 1026
    const QString budgeted =
        QString(R"({"chunks":[{"segments":[{"text":"%1"}],"system_prompt":"%2","max_output_tokens":2000}]})")
            .arg(thousand, QString(100, 's'));
    // The input is 28 bytes, so the sum is 28 + 0 + 28 + 128 = 184, and the lower bound of 1024
    // decides.
    QTest::newRow("one short part") << R"({"chunks":[{"segments":[{"text":"hi"}]}]})" << qint64(32768) << qint64(1024);
    // There are no chunks to count here, so the flag alone leads to the maximum.
    QTest::newRow("thinking") << R"({"enable_thinking":true,"chunks":[]})" << qint64(32768) << qint64(32768);
    QTest::newRow("an image") << R"({"chunks":[{"segments":[],"images":[{"source_id":"S"}]}]})" << qint64(16384)
                              << qint64(16384);
    // 1026 + 100 + 2000 + 128 = 3254, raised to 3328.
    QTest::newRow("output budget") << budgeted << qint64(32768) << qint64(3328);
    // The same sum gives 3328 as above. The cap comes after the rounding, so the result is 3000
    // although that is no multiple of 256.
    QTest::newRow("capped by the maximum") << budgeted << qint64(3000) << qint64(3000);
    // 1026 + 300 + 1026 + 128 = 2480, raised to 2560: the local prompt
    // counts before the shared one.
    QTest::newRow("local system prompt")
        << QString(R"({"local_system_prompt":"%1","system_prompt":"s","chunks":[{"segments":[]},{"segments":[{"text":"%2"}]}]})")
               .arg(QString(300, 'l'), thousand)
        << qint64(32768) << qint64(2560);
    // 2 * (1026 + 30) + 0 + 128 = 2240, raised to 2304.
    QTest::newRow("prefix context")
        << QString(R"({"chunks":[{"segments":[{"text":"%1"}],"prefix_context":"%2"}]})").arg(thousand, QString(30, 'p'))
        << qint64(32768) << qint64(2304);
  }
  void workingContextCountsBytes() {
    QFETCH(QString, prepared);
    QFETCH(qint64, maximum);
    QFETCH(qint64, expected);
    QCOMPARE(gemmaWorkingContext(json(prepared), maximum), expected);
  }
};

// The test class is declared in a .cpp file, so the moc output must be included below; without it
// the class's meta-object would be undefined at link time.
ZELVAN_QT_TEST_GUILESS_MAIN(ModelInputTest)
#include "model_input_test.moc"
