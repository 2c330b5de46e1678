// The desktop jobs service as a client of a paired desktop, over a scripted
// desktop that answers every processing call from a table per job action:
// the translation of a scope chunk by chunk, the read loop's checks of each
// piece it reads back, and the texts of a desktop's pause reasons.
#include <QTest>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/desktop_jobs.h"
#include "event_pump.h"
#include "qt_test.h"
#include "testing/desktop_jobs_rig.h"

using namespace desktop_jobs_fixture;

namespace desktop_client_fixture {

// Polls until the desktop got the job's submit; 20 s of real time at most.
bool pollUntilSubmitted(JobsRig& rig, const ScriptedDesktop& desktop) {
  // The check looks at the calls the desktop has received, so it becomes true as soon as the
  // submit is sent, whether or not its answer has reached the job yet.
  const auto submitted = [&] { return !desktop.sent("submit").empty(); };
  return desktop_testing::pumpUntil([&] {
    // A poll runs only while the submit is still missing, and the condition is read again right
    // after it. This way no extra poll carries the job past the point where the caller wants to
    // step in.
    if (!submitted()) wait(rig.rig.sync->poll());
    return submitted();
  });
}

// A snapshot of chunk ("r", 0) as JSON text, with `members` added.
std::string translationPiece(std::string_view members) {
  // The fixed part ends in a comma, so `members` must hold at least one member and carry no comma
  // of its own at either end. An empty string would give invalid JSON.
  return std::string(R"({"result":"snapshot","job_id":"r","index":0,)") + std::string(members) + "}";
}

// A translation scope of one chunk, and what the service handed back.
struct DesktopTranslationCalls {
  // Grows by one entry for each call of the prepare callback, so an empty list proves that the
  // service stopped before preparing anything.
  std::vector<Value> offers;
  // One line per save, in the form "position raw model", such as "0 Hello world
  // desktop/translate/gemma/G1".
  std::vector<std::string> saved;
  // What the prepare callback returns. The default is one open chunk with two segments. Tests
  // change or replace it before they start the run, for example to add an output contract or to
  // report the scope as done.
  Value answer = json(
      R"({"done":false,"request_id":"r","id":"t","indices":[0],"prepared":{"system_prompt":"Translate.",)"
      R"("chunks":[{"segments":[{"text":"Hallo"},{"text":"Welt"}],"max_output_tokens":300}]}})");
  // When set, every save throws this failure after it has been recorded.
  std::optional<StorageFailure> saveFailure;
};

// Stands in for the prepare step. `calls` is a bare pointer, so the object must outlive the run,
// while the offer comes by value and stays valid inside the coroutine frame. The answer is copied,
// which keeps the original intact for a further call.
QCoro::Task<Value> preparedScope(DesktopTranslationCalls* calls, Value offer) {
  calls->offers.push_back(offer);
  co_return Value(calls->answer);
}

// Stands in for the save step. The line is recorded before the failure is thrown, so a save that
// fails still shows in `saved`.
QCoro::Task<> savedChunk(DesktopTranslationCalls* calls, Value, std::int64_t position, QString raw, QString model) {
  calls->saved.push_back(std::to_string(position) + " " + raw.toStdString() + " " + model.toStdString());
  if (calls->saveFailure) throw *calls->saveFailure;
  co_return;
}

// Starts a translation with both callbacks bound to `calls`. The outcome it returns is filled in
// as the run proceeds, and a refused start can already be done when this returns.
std::shared_ptr<Outcome<bool>> startTranslation(JobsRig& rig, DesktopTranslationCalls& calls) {
  DesktopTranslationCalls* held = &calls;
  return start(rig.jobs->translate([held](Value offer) { return preparedScope(held, std::move(offer)); },
                                   [held](Value job, std::int64_t position, QString raw, QString model) {
                                     return savedChunk(held, std::move(job), position, std::move(raw),
                                                       std::move(model));
                                   }));
}

// The "read" calls sent so far, answered or not.
int readsSent(const JobsRig& rig) {
  int count = 0;
  for (const Value& request : rig.rig.script->sent("processing_request")) {
    // Each logged request is expected to carry a command with an action. A request without them
    // would be a null dereference here, not a request that is left out of the count.
    count += request.find("command")->find("action")->as_string() == "read" ? 1 : 0;
  }
  return count;
}

// A note-generation job of one or more parts that records what the
// desktop run stores in it; a complete part is not handed out again.
class FakeDesktopNotesJob final : public zelvan::ui::DesktopNotesJob {
 public:
  // Shared by every job that one rig opens. A reconnect opens a new job object, and because `done`
  // lives here and not in the job, a part finished before the connection was lost is not offered
  // again.
  struct Record {
    // The parts in their original order. Their places in this list are the indices used in `done`
    // and `drafts`.
    std::vector<Value> chunks;
    std::set<std::size_t> done;
    // One entry per checkpoint, as "index:text", with "!" added when the part is complete: "0:Dra"
    // followed by "0:Draft!".
    std::vector<std::string> drafts;
    // The positions for which the service announced a new attempt, in the order the calls came.
    std::vector<std::size_t> restarts;
    // One line per opening with the arguments it got. Its size is also the number of the current
    // opening.
    std::vector<std::string> opened;
    int runs = 0;
    // The opening of this attempt (counted from 1) waits for `hold`.
    int heldOpening = 0;
    // The test opens this latch through the record while the opening waits on a copy of it, so the
    // hold relies on copies of a latch sharing one state.
    Latch hold;
  };
  explicit FakeDesktopNotesJob(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  QString jobId() const override { return QStringLiteral("J"); }
  // Turns a position among the open parts into the part's original index. With parts 0 to 2 and
  // part 0 done, the open list is {1, 2}, so position 0 gives index 1. A position outside the list
  // throws, and so does any call before `run` has filled it.
  std::size_t originalIndex(std::size_t position) override { return open_.at(position); }
  void newAttempt(std::size_t position) override { record_->restarts.push_back(position); }
  // Rebuilds the list of open parts from the record and hands exactly those parts to the stage.
  // When every part is done the stage still runs, with an empty chunk list.
  QCoro::Task<> run(GenerationSession::Stage stage) override {
    record_->runs += 1;
    Value prepared = json(R"({"system_prompt":"Notes.","chunks":[]})");
    open_.clear();
    for (std::size_t index = 0; index < record_->chunks.size(); ++index) {
      if (record_->done.count(index) != 0) continue;
      // The index goes into the list in the same step as the chunk goes into the prepared input.
      // The two must stay in the same order, or a checkpoint would be stored under the wrong part.
      open_.push_back(index);
      prepared.find("chunks")->push(record_->chunks[index]);
    }
    // The checkpoint function holds a bare pointer to this job, so the job has to stay alive until
    // the stage has finished. Awaiting the stage here keeps `run` open for that long.
    co_await stage(prepared, checkpointInto(this));
  }

 private:
  static GenerationSession::CheckpointFunction checkpointInto(FakeDesktopNotesJob* job) {
    return [job](std::size_t position, QString raw, bool complete) { return job->store(position, raw, complete); };
  }
  QCoro::Task<> store(std::size_t position, QString raw, bool complete) {
    // The stage speaks in positions, but the draft is filed under the original index, so entries
    // from different attempts can be compared.
    const std::size_t index = open_.at(position);
    record_->drafts.push_back(std::to_string(index) + ":" + raw.toStdString() + (complete ? "!" : ""));
    // From here on a later `run`, also one of a newly opened job, leaves this part out.
    if (complete) record_->done.insert(index);
    co_return;
  }
  std::shared_ptr<Record> record_;
  std::vector<std::size_t> open_;
};

// The opening is recorded before the hold is tested. A test can therefore see that the attempt has
// arrived while it is still waiting.
QCoro::Task<std::unique_ptr<zelvan::ui::DesktopNotesJob>> openFakeNotesJob(std::shared_ptr<FakeDesktopNotesJob::Record> record,
                                                                            std::string opened) {
  record->opened.push_back(std::move(opened));
  // The size after the push is the number of this opening, so `heldOpening` 2 stops the second
  // attempt and lets the first pass.
  if (int(record->opened.size()) == record->heldOpening) {
    const Latch hold = record->hold;
    co_await hold;
  }
  co_return std::unique_ptr<zelvan::ui::DesktopNotesJob>(new FakeDesktopNotesJob(record));
}

// The rig's service opens fake note jobs of these parts.
std::shared_ptr<FakeDesktopNotesJob::Record> fakeNotesJobs(JobsRig& rig, std::initializer_list<std::string_view> chunks) {
  auto record = std::make_shared<FakeDesktopNotesJob::Record>();
  for (std::string_view chunk : chunks) record->chunks.push_back(json(chunk));
  // The lambda keeps the record alive by shared ownership, so openings made by later reconnects
  // write into the same lists that the test reads.
  rig.jobs->openNotesJob = [record](std::int64_t chunkBytes, std::int64_t contextTokens,
                                    std::optional<QString> documentId, QString reference,
                                    zelvan::ui::GenerationTarget target) {
    // The line reads "chunk bytes, context tokens, document, notebook, reference, notes model",
    // with "-" for an absent value, as in "6000 4096 doc-1 - desktop/A/D2/e2/gemma/G1 gemma". A
    // target that asks for attachments adds a last word, which makes it differ from the lines the
    // tests expect.
    std::string opened = std::to_string(chunkBytes) + " " + std::to_string(contextTokens) + " " +
                         documentId.value_or("-").toStdString() + " " + target.notebookId.value_or("-").toStdString() +
                         " " + reference.toStdString() + " " + target.notesModel.value_or("-").toStdString() +
                         (target.prepareAttachments ? " attachments" : "");
    return openFakeNotesJob(record, std::move(opened));
  };
  return record;
}

// Two segments, so the submitted input shows how they are joined: the desktop gets the single
// string "one\ntwo".
constexpr const char* kDesktopNotesChunk = R"({"segments":[{"text":"one"},{"text":"two"}],"max_output_tokens":512})";
// A notes model beside a translation model. There is no extraction offer, which the attachment
// test uses for a desktop that cannot read the file.
constexpr const char* kDesktopNotesOffers =
    R"({"result":"capabilities","models":[{"id":"gemma/G1","kind":"gemma","context_tokens":4096,"chunk_bytes":6000},)"
    R"({"id":"translate/gemma/G1","kind":"translation","context_tokens":4096,"chunk_bytes":6000}]})";

// A snapshot of note part ("J", index).
std::string notePiece(int index, std::string_view members) {
  // As with the translation piece, `members` must not be empty, because the text before it ends in
  // a comma.
  return std::string(R"({"result":"snapshot","job_id":"J","index":)") + std::to_string(index) + "," +
         std::string(members) + "}";
}

// --- An attachment of the document "doc-1" for the desktop ---

constexpr const char* kDesktopExtractionOffers =
    R"({"result":"capabilities","models":[{"id":"gemma/G1","kind":"gemma","context_tokens":4096,"chunk_bytes":6000},)"
    R"({"id":"extraction/poppler-tesseract-v1","kind":"extraction","context_tokens":0,"chunk_bytes":32768}]})";
// The engine's answer for every part, whatever offset was asked for. The test can then compare
// what the desktop received with this text, and checks the offsets on the engine's side.
constexpr const char* kDesktopPartRequest = R"({"action":"attachment_part","job_id":"AJ","index":0,"offset":0,"data":"QUJD"})";
// A complete piece of one byte: it starts at 0, holds "x" and ends at 1, so a note part is
// finished with a single answer.
constexpr const char* kDesktopCompleteNote = R"("state":"complete","attempt":"a","raw":"x","offset":0,"next":1,"more":false)";

// A stored PDF of 65536 bytes, named in capitals and typed vaguely, whose
// text is not extracted yet; the cache holds page 1 for file digest `digest`.
void storeDesktopAttachment(JobsRig& rig, std::string_view digest) {
  auto& answers = rig.rig.engine.answers;
  // Of the two file blocks one is marked as removed, and the other refers to the attachment that
  // the remaining answers describe.
  answers["documents/get"].data = json(
      R"({"blocks":[{"kind":"text","data":{}},{"kind":"file","removed":true,"data":{"asset_id":"gone"}},)"
      R"({"kind":"file","data":{"asset_id":"as1"}}]})");
  // 65536 bytes make exactly two parts of 32768 bytes, the chunk size in the extraction offer.
  answers["documents/get_attachment"].data = json(
      R"({"media_type":"application/octet-stream","file_name":"Scan.PDF","complete":true,"byte_length":65536})");
  Value status = json(R"({"state":"partial","cache":{"language":"deu","pages":1}})");
  // The attachment input below reports the digest "S". With `digest` "S" the cached page belongs
  // to the same file and is not imported again; with any other value the cache does not count and
  // page 1 is imported too.
  status.find("cache")->set("sha256", Value(digest));
  answers["extraction/status"].data = status;
  answers["desktop_job/attachment_input"].data = json(
      R"({"model_id":"extraction/poppler-tesseract-v1","job_id":"AJ","index":0,"sha256":"S","bytes":65536,)"
      R"("pdf":true,"language":"deu"})");
  answers["desktop_job/attachment_part"].data = json(kDesktopPartRequest);
  answers["extraction/import_page"].data = json(R"({"state":"complete"})");
  // The engine stores a page only with one of the methods it knows.
  rig.rig.engine.checks["extraction/import_page"] = [](const Value& command) {
    // A missing method, one that is not text and one outside the list all fail alike. The "pdf"
    // page in the attachment cases relies on this to see an import refused.
    const Value* method = command.find("command")->find("method");
    static const std::set<std::string> known = {"mlkit", "tesseract", "poppler_text", "apple_vision"};
    if (method == nullptr || !method->is_string() || known.count(method->as_string()) == 0) {
      throw StorageFailure(QStringLiteral("invalid_config"), QStringLiteral("invalid configuration"));
    }
  };
}

// One page of the extraction result, with its line break.
std::string attachmentPage(int page, std::string_view method = "poppler_text") {
  // The line break stands outside the JSON object and ends the record, so a reader can tell a
  // whole page from one that is still arriving. For page 1 with the default method the line is 79
  // bytes long, the break included.
  return R"({"state":"ready","page":)" + std::to_string(page) + R"(,"total_pages":2,"text":"P)" +
         std::to_string(page) + R"(","method":")" + std::string(method) + R"("})" + "\n";
}

// A snapshot of the attachment job as JSON text.
std::string attachmentPiece(std::string_view state, const std::string& raw, std::int64_t offset, bool more,
                            std::string_view reason = "") {
  // The piece is built as a value and not pasted together, because `raw` holds JSON lines with
  // quotes and line breaks that have to be escaped.
  Value piece = json(R"({"result":"snapshot","job_id":"AJ","index":0,"attempt":"x"})");
  piece.set("state", Value(state));
  piece.set("raw", raw);
  piece.set("offset", offset);
  // The end position counts the bytes of the unescaped text: 89 bytes from offset 0 end at 89,
  // however long the escaped JSON is.
  piece.set("next", offset + std::int64_t(raw.size()));
  piece.set("more", more);
  // Without a reason the member is left out altogether. It is not sent as null or as an empty
  // string.
  if (!reason.empty()) piece.set("reason", Value(reason));
  return text(piece);
}

// One attachment run. The rows fill it by position, so a field added in the middle or moved would
// shift the values of every row.
struct DesktopAttachmentCase {
  const char* name;
  std::string capabilities;
  // The digest of the cached page 1. "S" matches the attachment and any other text does not.
  std::string digest;
  // The desktop's answers to the attachment submit, which tell how far an upload has already come.
  std::vector<std::string> uploads;
  // The desktop's answers to the uploaded parts. An upload answer asks for the next part, and the
  // answer to the last part is a snapshot of the result.
  std::vector<std::string> parts;
  std::vector<std::string> reads;
  // The pages handed to the engine in order. A page that the engine then refuses is listed too,
  // because the call itself is counted.
  std::vector<std::int64_t> imported;
  // A progress line that must appear exactly once. When it is empty, progress is not checked.
  std::string notice;
  // The message the run ends with. Empty means that it succeeds and submits the note part once.
  std::string failure;
};

std::string repeatedLetter(char letter, std::size_t count) { return std::string(count, letter); }

}  // namespace desktop_client_fixture

using namespace desktop_client_fixture;

// Qt Test runs each private slot as a test, and a slot ending in `_data` supplies the rows for the
// one it is named after. A test that runs a job sets up its own rig and scripted desktop, so
// calls, answers and clock do not carry over to the next row.
class DesktopJobsClientTest : public QObject {
  Q_OBJECT

 private slots:
  // One chunk from start to end. The submit is itself answered with the first piece, "Hello" from
  // 0 to 5, and one read brings " world" from 5 to 11. The chunk is saved once, with the joined
  // text, and then released.
  void translationRunsChunkByChunk() {
    JobsRig rig(kChosenDesktop);
    ScriptedDesktop desktop(rig);
    desktop.script("submit", {translationPiece(R"("state":"running","attempt":"a1","raw":"Hello","offset":0,"next":5,"more":true)")});
    desktop.script("read", {translationPiece(R"("state":"complete","attempt":"a1","raw":" world","offset":5,"next":11,"more":false)")});
    DesktopTranslationCalls calls;
    auto run = startTranslation(rig, calls);
    driveClient(rig, run);
    QCOMPARE(run->failure, std::optional<std::string>());
    // The texts-v2 offer is preferred for the preparation.
    QCOMPARE(calls.offers.size(), std::size_t(1));
    QCOMPARE(text(*calls.offers[0].find("id")), std::string(R"("translate/texts-v2/gemma/G1")"));
    QCOMPARE(desktop.actions(), (std::vector<std::string>{"capabilities", "submit", "read", "release"}));
    // The chunk names no output contract, so the plain model id is submitted although the
    // preparation saw the texts-v2 offer. The two segments travel as one string joined by a line
    // break.
    QCOMPARE(text(desktop.sent("submit")[0]),
             std::string(R"({"action":"submit","input":{"job_id":"r","index":0,"model_id":"translate/gemma/G1",)"
                         R"("system_prompt":"Translate.","segments":["Hallo\nWelt"],"context_tokens":4096,)"
                         R"("max_output_tokens":300}})"));
    // The read names the attempt and the offset reached so far, so the desktop can go on from byte
    // 5 instead of sending "Hello" again.
    QCOMPARE(text(desktop.sent("read")[0]),
             std::string(R"({"action":"read","job_id":"r","index":0,"offset":5,"attempt":"a1"})"));
    QCOMPARE(text(desktop.sent("release")[0]), std::string(R"({"action":"release","job_id":"r","index":0})"));
    QCOMPARE(calls.saved, (std::vector<std::string>{"0 Hello world desktop/translate/gemma/G1"}));
    const std::vector<Value> closed = rig.rig.script->sent("processing_close");
    QCOMPARE(closed.size(), std::size_t(1));
    QCOMPARE(text(closed[0]), std::string(R"({"action":"processing_close","channel":5})"));
    QVERIFY(!rig.jobs->sending());
  }

  // In each row the first reply answers the submit and the others answer the reads in order. An
  // empty `code` means the run succeeds with `saved` as its text; otherwise code and message must
  // match and nothing may be saved.
  void readLoopChecksEveryPiece_data() {
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    const QString invalid = QStringLiteral("Invalid desktop translation position.");
    // 4096 bytes is the largest piece accepted. The second string is one byte longer, and its row
    // gives offsets that fit its length, so the size alone is what gets it refused.
    const QString big = QString::fromStdString(repeatedLetter('x', 4096));
    const QString tooBig = QString::fromStdString(repeatedLetter('x', 4097));
    auto piece = [](const QString& members) { return QString::fromStdString(translationPiece(members.toStdString())); };
    QTest::newRow("pieces of 4096 bytes with more ready")
        << QStringList{piece(R"("state":"running","attempt":"a","raw":")" + big + R"(","offset":0,"next":4096,"more":true)"),
                       piece(R"("state":"complete","attempt":"a","raw":"!","offset":4096,"next":4097,"more":false)")}
        << big + "!" << "" << "";
    QTest::newRow("a piece of 4097 bytes")
        << QStringList{piece(R"("state":"complete","attempt":"a","raw":")" + tooBig + R"(","offset":0,"next":4097,"more":false)")}
        << "" << "desktop_response" << invalid;
    QTest::newRow("a result past 131072 bytes")
        << QStringList{piece(R"("state":"running","attempt":"a","raw":"","offset":0,"next":0,"more":false)"),
                       piece(R"("state":"complete","attempt":"a","raw":"x","offset":131072,"next":131073,"more":false)")}
        << "" << "desktop_response" << invalid;
    // The two characters take 2 and 3 bytes in UTF-8, so the piece ends at 5. The next row sends
    // the same text with the character count 2 and is refused.
    QTest::newRow("next counts UTF-8 bytes")
        << QStringList{piece(R"("state":"complete","attempt":"a","raw":"\u00e9\u20ac","offset":0,"next":5,"more":false)")}
        << QString::fromUtf8("\u00e9\u20ac") << "" << "";
    QTest::newRow("next counted in characters")
        << QStringList{piece(R"("state":"complete","attempt":"a","raw":"\u00e9\u20ac","offset":0,"next":2,"more":false)")}
        << "" << "desktop_response" << invalid;
    // "ab" ends at 2, so the following piece has to start there. The one sent covers 1 to 2, which
    // is consistent in itself but would overlap text already held.
    QTest::newRow("an offset other than the one reached")
        << QStringList{piece(R"("state":"running","attempt":"a","raw":"ab","offset":0,"next":2,"more":true)"),
                       piece(R"("state":"complete","attempt":"a","raw":"c","offset":1,"next":2,"more":false)")}
        << "" << "desktop_response" << invalid;
    // The attempt id changes from "a" to "b", so the three bytes already read are dropped and
    // offset 0 is valid again. The saved text is "new", not "oldnew".
    QTest::newRow("a new attempt restarts at offset 0")
        << QStringList{piece(R"("state":"running","attempt":"a","raw":"old","offset":0,"next":3,"more":true)"),
                       piece(R"("state":"complete","attempt":"b","raw":"new","offset":0,"next":3,"more":false)")}
        << "new" << "" << "";
    // Text is accepted only from a named attempt, since a later piece could not be matched to it
    // otherwise. The next row shows that an empty piece may come without one while the job is
    // queued.
    QTest::newRow("text without an attempt")
        << QStringList{piece(R"("state":"running","attempt":null,"raw":"x","offset":0,"next":1,"more":false)")}
        << "" << "desktop_response" << invalid;
    QTest::newRow("an empty piece without an attempt")
        << QStringList{piece(R"("state":"queued","attempt":null,"raw":"","offset":0,"next":0,"more":false)"),
                       piece(R"("state":"complete","attempt":"a","raw":"ok","offset":0,"next":2,"more":false)")}
        << "ok" << "" << "";
    // As long as more text is ready, the paused state and its reason are not acted on. The read
    // goes on, and the final state is the one that counts.
    QTest::newRow("paused with more ready is read on")
        << QStringList{piece(R"("state":"paused","attempt":"a","raw":"o","offset":0,"next":1,"more":true,"reason":"cancelled")"),
                       piece(R"("state":"complete","attempt":"a","raw":"k","offset":1,"next":2,"more":false)")}
        << "ok" << "" << "";
    // With nothing more to read, the pause ends the run. The desktop's reason becomes the failure
    // code, and the message is the text chosen for that reason.
    QTest::newRow("paused by the provider key")
        << QStringList{piece(R"("state":"paused","attempt":"a","raw":"","offset":0,"next":0,"more":false,"reason":"provider_key")")}
        << "" << "provider_key"
        << "The desktop provider rejected the request. Check its model, API key and settings on the desktop. Saved "
           "drafts are retained.";
    QTest::newRow("paused without a reason")
        << QStringList{piece(R"("state":"paused","attempt":"a","raw":"","offset":0,"next":0,"more":false,"reason":null)")}
        << "" << "desktop_paused"
        << "Desktop processing failed. Check the selected model on the desktop. Saved drafts are retained.";
    QTest::newRow("rejected by the desktop")
        << QStringList{R"({"result":"rejected","code":"job_busy"})"} << "" << "job_busy"
        << "Desktop translation paused.";
    // The chunk submitted was index 0. A snapshot for index 1 is refused even though its state and
    // its positions are valid.
    QTest::newRow("another chunk's snapshot")
        << QStringList{R"({"result":"snapshot","job_id":"r","index":1,"state":"complete","attempt":"a","raw":"","offset":0,"next":0,"more":false})"}
        << "" << "desktop_response" << "Unexpected desktop translation response.";
  }
  void readLoopChecksEveryPiece() {
    QFETCH(QStringList, replies);
    QFETCH(QString, saved);
    QFETCH(QString, code);
    QFETCH(QString, message);
    JobsRig rig(kChosenDesktop);
    ScriptedDesktop desktop(rig);
    desktop.answers["submit"] = {json(replies.front().toStdString())};
    // The list is emptied first, so the row's own replies are the only answers to reads.
    desktop.answers["read"].clear();
    // Starts at 1 because reply 0 has already been used to answer the submit.
    for (qsizetype index = 1; index < replies.size(); ++index) {
      desktop.answers["read"].push_back(json(replies[index].toStdString()));
    }
    DesktopTranslationCalls calls;
    auto run = startTranslation(rig, calls);
    driveClient(rig, run);
    QVERIFY(run->done);
    if (code.isEmpty()) {
      QCOMPARE(run->failure, std::optional<std::string>());
      QCOMPARE(calls.saved, (std::vector<std::string>{"0 " + saved.toStdString() + " desktop/translate/gemma/G1"}));
    } else {
      QCOMPARE(run->code, std::optional<QString>(code));
      QCOMPARE(run->failure, std::optional<std::string>(message.toStdString()));
      // Text gathered before a bad piece is thrown away, since a translation is saved only as a
      // whole chunk.
      QVERIFY(calls.saved.empty());
    }
    // Every path closes the channel and ends the job.
    QCOMPARE(rig.rig.script->sent("processing_close").size(), std::size_t(1));
    QVERIFY(!rig.jobs->sending());
  }

  // The submit is answered with `more` false while the job is still running, so the next read is
  // held back. Were `more` true, waiting would only slow down text that is already there.
  void readsWaitOnlyWhenNothingMoreIsReady() {
    JobsRig rig(kChosenDesktop);
    ScriptedDesktop desktop(rig);
    desktop.script("submit", {translationPiece(R"("state":"running","attempt":"a","raw":"","offset":0,"next":0,"more":false)")});
    desktop.script("read", {translationPiece(R"("state":"complete","attempt":"a","raw":"z","offset":0,"next":1,"more":false)")});
    DesktopTranslationCalls calls;
    auto run = startTranslation(rig, calls);
    QVERIFY(pollUntilSubmitted(rig, desktop));
    // The poll that answered the submit has run; the read waits 250 ms.
    QCoreApplication::processEvents();
    // 249 ms leaves the wait one millisecond short, so no read may have been sent. The next single
    // millisecond reaches 250 and must bring exactly one. Events are processed before each count,
    // because otherwise a read that is due but not yet run would go unseen.
    rig.rig.advanceMs(249);
    QCoreApplication::processEvents();
    QCOMPARE(readsSent(rig), 0);
    rig.rig.advanceMs(1);
    QCoreApplication::processEvents();
    QCOMPARE(readsSent(rig), 1);
    driveClient(rig, run);
    QCOMPARE(run->failure, std::optional<std::string>());
    QCOMPARE(calls.saved, (std::vector<std::string>{"0 z desktop/translate/gemma/G1"}));
  }

  // `direct` is the text the rig is built with. The first row also names a valid desktop, which
  // shows that keeping work on the device wins over a chosen target.
  void translationStartsOnlyWhenItMay_data() {
    QTest::addColumn<QString>("direct");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("keep on device") << R"({"keep_on_device":true,"processing_target":{"kind":"desktop","peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"}}})"
                                    << "local_only" << "Keep-on-device mode prevents Desktop AI translation.";
    QTest::newRow("no desktop chosen") << "{}" << "desktop_unavailable"
                                       << "Choose an available desktop before processing.";
  }
  void translationStartsOnlyWhenItMay() {
    QFETCH(QString, direct);
    QFETCH(QString, code);
    QFETCH(QString, message);
    JobsRig rig(direct.toStdString());
    ScriptedDesktop desktop(rig);
    // Clears the calls logged during setup, so the check below sees only what the start itself
    // caused.
    rig.rig.script->log.clear();
    DesktopTranslationCalls calls;
    auto run = startTranslation(rig, calls);
    // Nothing has driven the rig at this point: a refusal is final when the start returns, and no
    // channel has been opened that would need closing.
    QVERIFY(run->done);
    QCOMPARE(run->code, std::optional<QString>(code));
    QCOMPARE(run->failure, std::optional<std::string>(message.toStdString()));
    QVERIFY(rig.rig.script->sent("processing_open").empty());
    QVERIFY(!rig.jobs->sending());
  }

  // Only one job may run at a time. The second start fails at once with "busy" and is not queued.
  // The first is then cancelled and driven to its end, after which the service is free again.
  void aSecondTranslationIsBusy() {
    JobsRig rig(kChosenDesktop);
    ScriptedDesktop desktop(rig);
    DesktopTranslationCalls calls;
    auto first = startTranslation(rig, calls);
    QVERIFY(rig.jobs->sending());
    auto second = startTranslation(rig, calls);
    QCOMPARE(second->code, std::optional<QString>("busy"));
    rig.jobs->cancel();
    driveClient(rig, first);
    QVERIFY(first->done);
    QVERIFY(!rig.jobs->sending());
  }

  // Two choices are tested here. The offer handed to the preparation depends on what the desktop
  // lists, and the model submitted depends on the contract named by the prepared chunk. An empty
  // `prepareOffer` means that the preparation is not reached.
  void translationOffersByContract_data() {
    QTest::addColumn<QString>("capabilities");
    QTest::addColumn<QString>("contract");
    QTest::addColumn<QString>("prepareOffer");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("failure");
    // A desktop without the texts-v2 offer: it lists only the model without a contract and the
    // plain-v1 variant.
    const QString older =
        R"({"result":"capabilities","models":[{"id":"translate/gemma/G1","kind":"translation","context_tokens":10},)"
        R"({"id":"translate/plain-v1/gemma/G1","kind":"translation","context_tokens":10}]})";
    const QString update =
        QStringLiteral("Update the selected desktop to use this translation format. Saved translations are retained.");
    QTest::newRow("no contract takes the first offer") << QString(kTranslationOffers) << "" << "translate/texts-v2/gemma/G1"
                                                       << "translate/gemma/G1" << "";
    QTest::newRow("texts contract") << QString(kTranslationOffers) << "translation-texts-v2"
                                    << "translate/texts-v2/gemma/G1" << "translate/texts-v2/gemma/G1" << "";
    // Preparation falls back to the first id because texts-v2 is missing, and the chunk's plain
    // contract then selects the plain-v1 id for the submit.
    QTest::newRow("plain contract") << older << "translation-plain-v1" << "translate/gemma/G1"
                                    << "translate/plain-v1/gemma/G1" << "";
    // The contract is known only once the chunk has been prepared. Preparation therefore still
    // takes place, and the run stops just before the submit.
    QTest::newRow("an older desktop and the texts contract")
        << older << "translation-texts-v2" << "translate/gemma/G1" << "" << update;
    QTest::newRow("no translation offer")
        << R"({"result":"capabilities","models":[{"id":"gemma/G1","kind":"gemma","context_tokens":10}]})" << "" << ""
        << "" << "The selected desktop needs an update or an available translation model.";
  }
  void translationOffersByContract() {
    QFETCH(QString, capabilities);
    QFETCH(QString, contract);
    QFETCH(QString, prepareOffer);
    QFETCH(QString, model);
    QFETCH(QString, failure);
    JobsRig rig(kChosenDesktop);
    ScriptedDesktop desktop(rig);
    desktop.script("capabilities", {capabilities.toStdString()});
    desktop.script("submit", {translationPiece(R"("state":"complete","attempt":"a","raw":"T","offset":0,"next":1,"more":false)")});
    DesktopTranslationCalls calls;
    if (!contract.isEmpty()) {
      // This is a reference into the prepared answer, so setting the contract changes what the
      // callback returns. It has to happen before the run starts.
      Value& chunk = calls.answer.find("prepared")->find("chunks")->as_array()[0];
      chunk.set("output_contract", contract.toStdString());
    }
    auto run = startTranslation(rig, calls);
    driveClient(rig, run);
    if (prepareOffer.isEmpty()) {
      QVERIFY(calls.offers.empty());
    } else {
      QCOMPARE(calls.offers.size(), std::size_t(1));
      QCOMPARE(calls.offers[0].find("id")->as_string(), prepareOffer.toStdString());
    }
    if (failure.isEmpty()) {
      QCOMPARE(run->failure, std::optional<std::string>());
      QCOMPARE(desktop.sent("submit")[0].find("input")->find("model_id")->as_string(), model.toStdString());
      QCOMPARE(calls.saved, (std::vector<std::string>{"0 T desktop/" + model.toStdString()}));
    } else {
      // Both kinds of missing offer share this code. Only the message tells an outdated desktop
      // from one without a translation model.
      QCOMPARE(run->code, std::optional<QString>("translation_unavailable"));
      QCOMPARE(run->failure, std::optional<std::string>(failure.toStdString()));
      QVERIFY(desktop.sent("submit").empty());
    }
    QCOMPARE(rig.rig.script->sent("processing_close").size(), std::size_t(1));
  }

  // The answer holds nothing but `done`, so the run must stop before it looks for indices or
  // chunks. No chunk was submitted and none is released, but the channel was opened for the
  // capabilities and must still be closed.
  void aFinishedScopeSubmitsNothing() {
    JobsRig rig(kChosenDesktop);
    ScriptedDesktop desktop(rig);
    DesktopTranslationCalls calls;
    calls.answer = json(R"({"done":true})");
    auto run = startTranslation(rig, calls);
    driveClient(rig, run);
    QCOMPARE(run->failure, std::optional<std::string>());
    QCOMPARE(desktop.actions(), (std::vector<std::string>{"capabilities"}));
    QCOMPARE(rig.rig.script->sent("processing_close").size(), std::size_t(1));
  }

  // The save fails after the desktop has finished the chunk. The desktop is still told to release
  // it, and that call fails as well. The run must report the save's "vault_locked", not the later
  // error of the release.
  void aFailedSaveReleasesTheChunk() {
    JobsRig rig(kChosenDesktop);
    ScriptedDesktop desktop(rig);
    desktop.script("submit", {translationPiece(R"("state":"complete","attempt":"a","raw":"T","offset":0,"next":1,"more":false)")});
    desktop.script("release", {R"({"error":"closed"})"});
    DesktopTranslationCalls calls;
    calls.saveFailure = StorageFailure("vault_locked", "Notebook is locked.");
    auto run = startTranslation(rig, calls);
    driveClient(rig, run);
    QCOMPARE(run->code, std::optional<QString>("vault_locked"));
    QCOMPARE(desktop.actions(), (std::vector<std::string>{"capabilities", "submit", "release"}));
    QVERIFY(!rig.jobs->sending());
  }

  // The cancel comes after the submit has gone out. Its reply says the job is still running, which
  // would normally lead to a read. Instead the run ends as cancelled, and the "T" that arrived is
  // not saved.
  void aCancelStopsAtTheNextReply() {
    JobsRig rig(kChosenDesktop);
    ScriptedDesktop desktop(rig);
    desktop.script("submit", {translationPiece(R"("state":"running","attempt":"a","raw":"T","offset":0,"next":1,"more":false)")});
    DesktopTranslationCalls calls;
    auto run = startTranslation(rig, calls);
    QVERIFY(pollUntilSubmitted(rig, desktop));
    rig.jobs->cancel();
    driveClient(rig, run);
    QCOMPARE(run->code, std::optional<QString>("cancelled"));
    QCOMPARE(run->failure, std::optional<std::string>("Translation is paused. Saved translations are retained."));
    QVERIFY(desktop.sent("read").empty());
    QVERIFY(calls.saved.empty());
  }

  // Note generation for one document. Unlike a translation, which is saved once per chunk, the
  // draft is checkpointed after each piece that brings text.
  void documentNotesRunOnTheDesktop() {
    JobsRig rig(kChosenDesktop);
    ScriptedDesktop desktop(rig);
    desktop.script("capabilities", {kDesktopNotesOffers});
    desktop.script("submit", {notePiece(0, R"("state":"running","attempt":"a","raw":"Dra","offset":0,"next":3,"more":true)")});
    desktop.script("read", {notePiece(0, R"("state":"complete","attempt":"a","raw":"ft","offset":3,"next":5,"more":false)")});
    auto jobs = fakeNotesJobs(rig, {kDesktopNotesChunk});
    auto run = start(rig.jobs->generate(QStringLiteral("doc-1"), std::nullopt));
    QVERIFY(rig.jobs->sending());
    driveClient(rig, run);
    QCOMPARE(run->failure, std::optional<std::string>());
    QCOMPARE(text(rig.rig.script->sent("processing_open")[0]),
             std::string(R"({"action":"processing_open","peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"},"id":1})"));
    QCOMPARE(desktop.actions(), (std::vector<std::string>{"capabilities", "submit", "read", "release"}));
    QCOMPARE(text(desktop.sent("submit")[0]),
             std::string(R"({"action":"submit","input":{"job_id":"J","index":0,"model_id":"gemma/G1",)"
                         R"("system_prompt":"Notes.","segments":["one\ntwo"],"context_tokens":4096,)"
                         R"("max_output_tokens":512}})"));
    // Chunk size and context come from the chosen offer. The reference joins account, device,
    // endpoint and model id, so drafts can be traced to one model on one desktop.
    QCOMPARE(jobs->opened, (std::vector<std::string>{"6000 4096 doc-1 - desktop/A/D2/e2/gemma/G1 gemma"}));
    // Each checkpoint holds the whole text so far: "Dra" ends at 3, "ft" brings it to 5, and the
    // second entry is "Draft", not "ft".
    QCOMPARE(jobs->drafts, (std::vector<std::string>{"0:Dra", "0:Draft!"}));
    QCOMPARE(text(rig.rig.script->sent("processing_close")[0]), std::string(R"({"action":"processing_close","channel":5})"));
    // The last entry is empty, which takes the progress line away when the run ends.
    QCOMPARE(rig.progress, (std::vector<std::string>{"Connecting to selected desktop", "Desktop notes: 1/1", ""}));
    QVERIFY(!rig.jobs->sending());
  }

  // In each row the first reply answers the submit and the rest answer reads. `drafts` lists the
  // checkpoints expected in order, also for rows that fail, since what was stored before the
  // failure must stay.
  void notePiecesAreCheckedAndCheckpointed_data() {
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QStringList>("drafts");
    QTest::addColumn<int>("restarts");
    QTest::addColumn<QString>("failure");
    const QString invalid = QStringLiteral("Desktop returned an invalid draft position. Saved drafts are retained.");
    auto piece = [](const char* members) { return QString::fromStdString(notePiece(0, members)); };
    // The restart is announced because text of attempt "a" had already been stored. In the next
    // row a first attempt follows an empty piece, and that does not count as a restart.
    QTest::newRow("a new attempt after some text starts a new draft")
        << QStringList{piece(R"("state":"running","attempt":"a","raw":"old","offset":0,"next":3,"more":true)"),
                       piece(R"("state":"complete","attempt":"b","raw":"new","offset":0,"next":3,"more":false)")}
        << QStringList{"0:old", "0:new!"} << 1 << "";
    QTest::newRow("an empty running piece without an attempt")
        << QStringList{piece(R"("state":"running","attempt":null,"raw":"","offset":0,"next":0,"more":false)"),
                       piece(R"("state":"complete","attempt":"a","raw":"x","offset":0,"next":1,"more":false)")}
        << QStringList{"0:x!"} << 0 << "";
    // The same empty piece is accepted while the job is running, but a complete result has to
    // belong to an attempt.
    QTest::newRow("an empty complete piece without an attempt")
        << QStringList{piece(R"("state":"complete","attempt":null,"raw":"","offset":0,"next":0,"more":false)")}
        << QStringList{} << 0 << invalid;
    // An empty id is treated like a missing one: it may not carry text.
    QTest::newRow("an empty attempt id with text")
        << QStringList{piece(R"("state":"running","attempt":"","raw":"x","offset":0,"next":1,"more":false)")}
        << QStringList{} << 0 << invalid;
    // One byte from offset 4 should end at 5, not at 131073. The piece is refused, and the
    // checkpoint of "kept" made before it is not taken back.
    QTest::newRow("drafts checkpointed before a bad piece stay")
        << QStringList{piece(R"("state":"running","attempt":"a","raw":"kept","offset":0,"next":4,"more":true)"),
                       piece(R"("state":"complete","attempt":"a","raw":"x","offset":4,"next":131073,"more":false)")}
        << QStringList{"0:kept"} << 0 << invalid;
    QTest::newRow("rejected")
        << QStringList{R"({"result":"rejected","code":"job_busy"})"} << QStringList{} << 0
        << "Desktop job could not continue. Saved drafts are retained.";
    QTest::newRow("another job's snapshot")
        << QStringList{R"({"result":"snapshot","job_id":"K","index":0,"state":"complete","attempt":"a","raw":"","offset":0,"next":0,"more":false})"}
        << QStringList{} << 0 << "Desktop returned an unexpected job response.";
  }
  void notePiecesAreCheckedAndCheckpointed() {
    QFETCH(QStringList, replies);
    QFETCH(QStringList, drafts);
    QFETCH(int, restarts);
    QFETCH(QString, failure);
    JobsRig rig(kChosenDesktop);
    ScriptedDesktop desktop(rig);
    desktop.script("capabilities", {kDesktopNotesOffers});
    desktop.answers["submit"] = {json(replies.front().toStdString())};
    desktop.answers["read"].clear();
    for (qsizetype index = 1; index < replies.size(); ++index) {
      desktop.answers["read"].push_back(json(replies[index].toStdString()));
    }
    auto jobs = fakeNotesJobs(rig, {kDesktopNotesChunk});
    auto run = start(rig.jobs->generate(std::nullopt, QStringLiteral("nb-1")));
    driveClient(rig, run);
    QVERIFY(run->done);
    std::vector<std::string> wanted;
    for (const QString& draft : drafts) wanted.push_back(draft.toStdString());
    QCOMPARE(jobs->drafts, wanted);
    QCOMPARE(int(jobs->restarts.size()), restarts);
    if (failure.isEmpty()) {
      QCOMPARE(run->failure, std::optional<std::string>());
    } else {
      QCOMPARE(run->failure, std::optional<std::string>(failure.toStdString()));
    }
    // The channel is closed however the attempt ends.
    QCOMPARE(rig.rig.script->sent("processing_close").size(), std::size_t(1));
    QVERIFY(!rig.jobs->sending());
  }

  // The models a desktop offers decide which one writes the notes. A document accepts any of the
  // notes models shown here, including a provider, while a notebook passes over providers.
  void notesModelsOnOffer_data() {
    QTest::addColumn<bool>("notebook");
    QTest::addColumn<QString>("capabilities");
    QTest::addColumn<QString>("opened");
    QTest::addColumn<QString>("progress");
    QTest::addColumn<QString>("failure");
    const QString provider =
        R"({"result":"capabilities","models":[{"id":"provider/P","kind":"provider","context_tokens":8192,"chunk_bytes":7000},)"
        R"({"id":"qwen/Q","kind":"qwen","context_tokens":2048,"chunk_bytes":3000}]})";
    const QString onlyProvider =
        R"({"result":"capabilities","models":[{"id":"provider/P","kind":"provider","context_tokens":8192,"chunk_bytes":7000}]})";
    // A provider gives no notes model, hence the "-" at the end of the opening line. It also has
    // its own progress text, which tells the user that the desktop's provider is at work.
    QTest::newRow("a document takes the first offer, a provider")
        << false << provider << "7000 8192 doc-1 - desktop/A/D2/e2/provider/P -"
        << "Selected desktop is using its configured provider: 1/1" << "";
    QTest::newRow("a notebook ignores the provider")
        << true << provider << "3000 2048 - nb-1 desktop/A/D2/e2/qwen/Q qwen" << "Desktop notes: 1/1" << "";
    QTest::newRow("a notebook with only a provider") << true << onlyProvider << "" << ""
                                                     << "The selected desktop has no available notes model.";
    QTest::newRow("a desktop that cannot take jobs") << false << R"({"result":"rejected","code":"busy"})" << "" << ""
                                                     << "Desktop cannot accept model jobs.";
  }
  void notesModelsOnOffer() {
    QFETCH(bool, notebook);
    QFETCH(QString, capabilities);
    QFETCH(QString, opened);
    QFETCH(QString, progress);
    QFETCH(QString, failure);
    JobsRig rig(kChosenDesktop);
    ScriptedDesktop desktop(rig);
    desktop.script("capabilities", {capabilities.toStdString()});
    // Compared only in the rows that succeed. In the others no model is chosen.
    const std::string model = notebook ? "qwen/Q" : "provider/P";
    desktop.script("submit", {notePiece(0, R"("state":"complete","attempt":"a","raw":"x","offset":0,"next":1,"more":false)")});
    auto jobs = fakeNotesJobs(rig, {kDesktopNotesChunk});
    // Exactly one of the two ids is given, and that is what makes the run one for a document or
    // one for a notebook.
    const std::optional<QString> document = notebook ? std::nullopt : std::optional<QString>("doc-1");
    const std::optional<QString> book = notebook ? std::optional<QString>("nb-1") : std::nullopt;
    auto run = start(rig.jobs->generate(document, book));
    driveClient(rig, run);
    if (failure.isEmpty()) {
      QCOMPARE(run->failure, std::optional<std::string>());
      QCOMPARE(jobs->opened, (std::vector<std::string>{opened.toStdString()}));
      QCOMPARE(desktop.sent("submit")[0].find("input")->find("model_id")->as_string(), model);
      // Entry 0 is the line about connecting, so the line for the first part is entry 1.
      QCOMPARE(rig.progress[1], progress.toStdString());
    } else {
      QCOMPARE(run->failure, std::optional<std::string>(failure.toStdString()));
      // The offer is checked before a job is opened, so a failure here leaves no job behind.
      QVERIFY(jobs->opened.empty());
    }
    QCOMPARE(rig.rig.script->sent("processing_close").size(), std::size_t(1));
  }

  // `closedSubmits` is the number of submits that fail with a closed channel before one succeeds.
  // `lateRun` is the opening to be held back, or 0 for none, and `opens` counts the channels
  // expected in all.
  void reconnectsToTheSameModel_data() {
    QTest::addColumn<int>("closedSubmits");
    QTest::addColumn<QString>("laterCapabilities");
    QTest::addColumn<int>("lateRun");
    QTest::addColumn<int>("opens");
    QTest::addColumn<QString>("failure");
    const QString closed = QStringLiteral("Desktop connection failed (closed). Saved drafts remain available.");
    const QString otherModel =
        R"({"result":"capabilities","models":[{"id":"qwen/Q","kind":"qwen","context_tokens":2048,"chunk_bytes":3000}]})";
    QTest::newRow("one lost connection") << 1 << "" << 0 << 2 << "";
    // Three losses use up three reconnects: 1 + 3 = 4 channels. In the next row the fourth loss
    // also happens on channel 4, but it ends the run.
    QTest::newRow("three lost connections") << 3 << "" << 0 << 4 << "";
    QTest::newRow("the fourth is passed on") << 4 << "" << 0 << 4 << closed;
    // Only one reconnect has been used here, yet the second loss is passed on. Reconnecting is
    // limited by the time since the first loss as well as by number.
    QTest::newRow("a loss 35 s after the first") << 2 << "" << 2 << 2 << closed;
    // A reconnect looks for the model the run began with. Another usable notes model on the same
    // desktop is not taken in its place.
    QTest::newRow("the desktop lost the model") << 1 << otherModel << 0 << 2
                                                << "Selected desktop model is unavailable.";
  }
  void reconnectsToTheSameModel() {
    QFETCH(int, closedSubmits);
    QFETCH(QString, laterCapabilities);
    QFETCH(int, lateRun);
    QFETCH(int, opens);
    QFETCH(QString, failure);
    JobsRig rig(kChosenDesktop);
    ScriptedDesktop desktop(rig);
    desktop.script("capabilities", {kDesktopNotesOffers});
    // Added behind the first answer, so the first connection still sees the original model and the
    // one after it sees the other list.
    if (!laterCapabilities.isEmpty()) desktop.answers["capabilities"].push_back(json(laterCapabilities.toStdString()));
    desktop.answers["submit"].clear();
    // Each lost connection uses one of these answers, and the complete piece waits behind them.
    // With four losses that piece is not reached.
    for (int lost = 0; lost < closedSubmits; ++lost) desktop.answers["submit"].push_back(json(R"({"error":"closed"})"));
    desktop.answers["submit"].push_back(
        json(notePiece(0, R"("state":"complete","attempt":"a","raw":"x","offset":0,"next":1,"more":false)")));
    auto jobs = fakeNotesJobs(rig, {kDesktopNotesChunk});
    jobs->heldOpening = lateRun;
    auto run = start(rig.jobs->generate(QStringLiteral("doc-1"), std::nullopt));
    if (lateRun != 0) {
      // The second attempt is slow to begin its job: 35 s pass meanwhile.
      for (int step = 0; step < 200 && int(jobs->opened.size()) < lateRun; ++step) {
        wait(rig.rig.sync->poll());
        rig.rig.advanceMs(50);
      }
      // 35 steps of 1000 ms pass while the second attempt waits at its latch. Polling in between
      // keeps the connection's own work going.
      for (int second = 0; second < 35; ++second) {
        wait(rig.rig.sync->poll());
        rig.rig.advanceMs(1000);
      }
      // Lets the second attempt go on to its submit, which meets the second closed channel, now
      // more than 35 s after the first.
      jobs->hold.open();
    }
    driveClient(rig, run);
    QVERIFY(run->done);
    if (failure.isEmpty()) {
      QCOMPARE(run->failure, std::optional<std::string>());
      QCOMPARE(jobs->drafts, (std::vector<std::string>{"0:x!"}));
    } else {
      // A run that wrongly succeeds shows up as "none" in the comparison.
      QCOMPARE(QString::fromStdString(run->failure.value_or("none")), failure);
    }
    QCOMPARE(int(rig.rig.script->sent("processing_open").size()), opens);
    // Each attempt closes its channel, the failed ones too.
    QCOMPARE(int(rig.rig.script->sent("processing_close").size()), opens);
    const std::vector<std::string>& lines = rig.progress;
    // The first connection is not a reconnect, so there is one such line fewer than there are
    // channels.
    QCOMPARE(int(std::count(lines.begin(), lines.end(), "Reconnecting to selected desktop")), opens - 1);
    QVERIFY(rig.rig.script->sent("refresh").size() >= std::size_t(opens - 1));
    QVERIFY(!rig.jobs->sending());
  }

  // Here no call fails. The channel disappears while the job waits between two reads, and the run
  // has to notice that without sending anything on it.
  void aChannelClosedMidChunkReconnects() {
    JobsRig rig(kChosenDesktop);
    ScriptedDesktop desktop(rig);
    desktop.script("capabilities", {kDesktopNotesOffers});
    // The first answer leaves the part running with nothing more ready, which puts the job into
    // its read wait. The second is for the submit on the new channel and comes from another
    // attempt.
    desktop.script("submit", {notePiece(0, R"("state":"running","attempt":"a","raw":"x","offset":0,"next":1,"more":false)"),
                              notePiece(0, R"("state":"complete","attempt":"b","raw":"done","offset":0,"next":4,"more":false)")});
    auto jobs = fakeNotesJobs(rig, {kDesktopNotesChunk});
    auto run = start(rig.jobs->generate(QStringLiteral("doc-1"), std::nullopt));
    QVERIFY(pollUntilSubmitted(rig, desktop));
    // The connection drops the channel while the read waits.
    desktop.status = incomingStatus();
    wait(rig.rig.sync->poll());
    QCOMPARE(rig.rig.script->sent("processing_close").size(), std::size_t(1));
    // 300 ms is more than the 250 ms read wait, so the job wakes up, finds its channel gone and
    // announces the reconnect.
    rig.rig.advanceMs(300);
    QCOMPARE(rig.progress.back(), std::string("Reconnecting to selected desktop"));
    // The usable status has to be back before the run is driven on, because the reconnect needs a
    // connected desktop.
    desktop.status = desktopClientStatus();
    driveClient(rig, run);
    QCOMPARE(QString::fromStdString(run->failure.value_or("")), QString());
    QCOMPARE(rig.rig.script->sent("processing_open").size(), std::size_t(2));
    // The part starts over on the new channel: "x" stays as a stored draft, but it is not joined
    // to "done".
    QCOMPARE(jobs->drafts, (std::vector<std::string>{"0:x", "0:done!"}));
    QVERIFY(desktop.sent("read").empty());
    QCOMPARE(int(std::count(rig.progress.begin(), rig.progress.end(), "Reconnecting to selected desktop")), 1);
  }

  void reconnectWaitsThroughATransientAccountState_data() {
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("reconnects");
    QTest::newRow("connection unavailable") << "connection_unavailable" << true;
    QTest::newRow("another error") << "authorization" << false;
  }
  // The closed channel and the bad account state come together. For a passing connection problem
  // the run waits until the account is usable again; any other error ends it without a second
  // channel.
  void reconnectWaitsThroughATransientAccountState() {
    QFETCH(QString, error);
    QFETCH(bool, reconnects);
    JobsRig rig(kChosenDesktop);
    ScriptedDesktop desktop(rig);
    desktop.script("capabilities", {kDesktopNotesOffers});
    desktop.script("submit", {R"({"error":"closed"})",
                              notePiece(0, R"("state":"complete","attempt":"a","raw":"x","offset":0,"next":1,"more":false)")});
    Value waiting = desktopClientStatus();
    waiting.set("phase", "waiting");
    waiting.set("active", false);
    waiting.set("error", error.toStdString());
    auto jobs = fakeNotesJobs(rig, {kDesktopNotesChunk});
    auto run = start(rig.jobs->generate(QStringLiteral("doc-1"), std::nullopt));
    // The connection drops out for three seconds while the desktop closes
    // the channel.
    QVERIFY(pollUntilSubmitted(rig, desktop));
    desktop.status = waiting;
    // 12 steps of 250 ms make the three seconds. The loop ends early when the run is done, which
    // is expected only in the row that must not reconnect.
    for (int step = 0; step < 12 && !run->done; ++step) {
      wait(rig.rig.sync->poll());
      rig.rig.advanceMs(250);
    }
    // Checked while the status is still bad. The first row must be waiting here, neither failed
    // nor finished.
    QVERIFY2(run->done == !reconnects, run->failure.value_or("none").c_str());
    desktop.status = desktopClientStatus();
    driveClient(rig, run);
    QCOMPARE(run->failure.has_value(), !reconnects);
    QCOMPARE(int(rig.rig.script->sent("processing_open").size()), reconnects ? 2 : 1);
  }

  // A document's attachment is sent to the desktop, its pages are imported, and only then is the
  // note part submitted. The table covers resuming by offset, broken answers, and which failures
  // stop the run or merely skip the file.
  void attachmentsGoFirst() {
    const std::string line1 = attachmentPage(1);
    const std::string line2 = attachmentPage(2);
    const std::string notice = "One attachment could not be read; saved content will still be processed.";
    // The desktop's reply to the attachment submit: next 0 means that it holds nothing yet. The
    // reply below acknowledges the first part and asks for the one from 32768.
    const std::string upload0 = R"({"result":"upload","job_id":"AJ","index":0,"next":0})";
    const std::string upload1 = R"({"result":"upload","job_id":"AJ","index":0,"next":32768})";
    // In the first row page 1 is 79 bytes long and 10 bytes of page 2 follow it, so the first
    // piece ends at 89, in the middle of a line. The second piece starts at 89. Page 2 can be
    // imported only after both parts of its line are joined, and page 1 is skipped because the
    // cache has it.
    const std::vector<DesktopAttachmentCase> cases = {
        {"pages split mid-line, the cached one skipped", kDesktopExtractionOffers, "S", {upload0},
         {upload1, attachmentPiece("running", line1 + line2.substr(0, 10), 0, true)},
         {attachmentPiece("complete", line2.substr(10), std::int64_t(line1.size()) + 10, false)}, {2}, "", ""},
        {"another digest imports every page", kDesktopExtractionOffers, "OTHER", {upload0},
         {upload1, attachmentPiece("complete", line1 + line2, 0, false)}, {}, {1, 2}, "", ""},
        {"the second part acknowledged as an upload", kDesktopExtractionOffers, "S", {upload0},
         {upload1, R"({"result":"upload","job_id":"AJ","index":0,"next":65536})"}, {}, {}, "",
         "Desktop returned an invalid attachment position."},
        {"an upload position off the part size", kDesktopExtractionOffers, "S",
         {R"({"result":"upload","job_id":"AJ","index":0,"next":1000})"}, {}, {}, {}, "",
         "Desktop returned an invalid attachment position."},
        {"a changed acknowledgement", kDesktopExtractionOffers, "S", {upload0},
         {R"({"result":"upload","job_id":"AJ","index":0,"next":40000})"}, {}, {}, "",
         "Desktop attachment acknowledgement changed. Retry to resume."},
        {"a last line without its line break", kDesktopExtractionOffers, "OTHER", {upload0},
         {upload1, attachmentPiece("complete", line1 + line2.substr(0, line2.size() - 1), 0, false)}, {}, {1}, "",
         "Desktop attachment result is incomplete. Saved pages are retained."},
        {"a page too large is skipped", kDesktopExtractionOffers, "S", {upload0},
         {upload1, attachmentPiece("paused", "", 0, false, "page_too_large")}, {}, {}, notice, ""},
        {"a cancelled extraction fails the attempt", kDesktopExtractionOffers, "S", {upload0},
         {upload1, attachmentPiece("paused", "", 0, false, "cancelled")}, {}, {}, "",
         "Desktop extraction paused. Retry to continue saved pages."},
        {"a page the engine refuses fails the attempt", kDesktopExtractionOffers, "OTHER", {upload0},
         {upload1, attachmentPiece("complete", attachmentPage(1, "pdf"), 0, false)}, {}, {1}, "",
         "invalid configuration"},
        {"a desktop without the extraction offer", kDesktopNotesOffers, "S", {upload0}, {}, {}, {},
         "Desktop cannot read one attachment; available note content will still be processed.", ""},
    };
    for (const DesktopAttachmentCase& sample : cases) {
      JobsRig rig(kChosenDesktop);
      ScriptedDesktop desktop(rig);
      // Must come before the run starts, since the engine's answers decide whether an attachment
      // is found and which pages are already cached.
      storeDesktopAttachment(rig, sample.digest);
      desktop.script("capabilities", {sample.capabilities});
      desktop.script("submit_attachment", sample.uploads);
      desktop.script("attachment_part", sample.parts);
      // The attachment's reads come first and the note's answer is queued behind them, in the
      // order the jobs run.
      desktop.answers["read"].clear();
      for (const std::string& piece : sample.reads) desktop.answers["read"].push_back(json(piece));
      desktop.answers["read"].push_back(json(notePiece(0, kDesktopCompleteNote)));
      desktop.script("submit", {notePiece(0, kDesktopCompleteNote)});
      auto jobs = fakeNotesJobs(rig, {kDesktopNotesChunk});
      auto run = start(rig.jobs->generate(QStringLiteral("doc-1"), std::nullopt));
      driveClient(rig, run);
      const char* name = sample.name;
      QVERIFY2(run->done, name);
      std::vector<std::int64_t> imported;
      // Goes through all engine calls and keeps the page imports in order. Not every command has
      // an action, hence the null check before it is compared.
      for (const Value& command : rig.rig.engine.calls) {
        const Value* inner = command.find("command");
        if (inner->find("action") != nullptr && inner->find("action")->as_string() == "import_page") {
          imported.push_back(*inner->find("page")->to_i64());
          // Pages are filed under the digest of the file that was sent, also in the rows where the
          // cache holds another one.
          QVERIFY2(text(*inner->find("sha256")) == R"("S")", name);
        }
      }
      QVERIFY2(imported == sample.imported, name);
      const std::vector<std::string>& lines = rig.progress;
      QVERIFY2(sample.notice.empty() || std::count(lines.begin(), lines.end(), sample.notice) == 1, name);
      if (sample.failure.empty()) {
        // A skipped attachment counts as success: the note part is still submitted.
        QVERIFY2(!run->failure, run->failure.value_or(name).c_str());
        QVERIFY2(desktop.sent("submit").size() == 1, name);
      } else {
        QVERIFY2(run->failure == std::optional<std::string>(sample.failure), run->failure.value_or(name).c_str());
        // A failed attachment stops the run before the note part, so no notes are written without
        // its text.
        QVERIFY2(desktop.sent("submit").empty(), name);
      }
      // Chosen by the name of the row, so renaming that row without changing this text would drop
      // these checks without any test failing.
      if (std::string(name) == "pages split mid-line, the cached one skipped") {
        // Each part is the engine's answer, sent unchanged.
        const std::vector<Value> parts = desktop.sent("attachment_part");
        QCOMPARE(parts.size(), std::size_t(2));
        QCOMPARE(text(parts[0]), std::string(kDesktopPartRequest));
        std::vector<std::int64_t> offsets;
        // The offsets are read from the commands to the engine, because its fixed answer carries
        // offset 0 for both parts.
        for (const Value& call : rig.jobCommands("attachment_part")) offsets.push_back(*call.find("offset")->to_i64());
        QCOMPARE(offsets, (std::vector<std::int64_t>{0, 32768}));
        QCOMPARE(text(*desktop.sent("submit_attachment")[0].find("input")->find("language")), std::string(R"("deu")"));
        // After the first of two parts, 32768 of 65536 bytes have been sent, which is 50%.
        QCOMPARE(int(std::count(lines.begin(), lines.end(), "Sending attachment to selected desktop: 50%")), 1);
        // The first release belongs to the attachment job, which is given up before the note job
        // has its own.
        QCOMPARE(text(desktop.sent("release")[0]), std::string(R"({"action":"release","job_id":"AJ","index":0})"));
      }
    }
  }

  // `text` leaves out the closing sentence about saved drafts, which the test adds to every row.
  void pauseReasonsReadAsTheyMean_data() {
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("provider connection") << "provider_connection" << "provider_connection"
                                         << "The desktop could not complete its provider request. Check the provider "
                                            "connection and settings on the desktop.";
    QTest::newRow("provider timeout") << "provider_timeout" << "provider_timeout"
                                      << "The desktop provider stopped sending data. Check its connection and retry.";
    QTest::newRow("provider truncated")
        << "provider_truncated" << "provider_truncated"
        << QString::fromUtf8("The desktop provider reported that its token limit was reached before finishing. Check "
                             "the provider\u2019s output-token setting, including reasoning tokens.");
    QTest::newRow("output limit") << "provider_output_limit" << "provider_output_limit"
                                  << QString::fromUtf8("The desktop provider\u2019s response exceeded the app\u2019s "
                                                       "response-size limit. The unfinished draft is saved.");
    QTest::newRow("capture priority") << "capture_priority" << "capture_priority"
                                      << "Desktop processing paused. Retry when the desktop is available.";
    QTest::newRow("memory") << "memory_pressure" << "memory_pressure"
                            << "The desktop needs more available memory to run the selected model.";
    QTest::newRow("runtime") << "engine_unavailable" << "engine_unavailable"
                             << "The selected model or runtime is unavailable on the desktop.";
    QTest::newRow("timeout") << "generation_timeout" << "generation_timeout" << "The desktop model timed out.";
    // An unknown reason is kept as the code, so it can still be told apart, while the message
    // falls back to the general one. In the row below there is no reason at all, and the code
    // becomes "desktop_paused".
    QTest::newRow("unknown") << "odd" << "odd" << "Desktop processing failed. Check the selected model on the desktop.";
    QTest::newRow("none") << "" << "desktop_paused" << "Desktop processing failed. Check the selected model on the desktop.";
  }
  void pauseReasonsReadAsTheyMean() {
    QFETCH(QString, reason);
    QFETCH(QString, code);
    // Inside this method the name hides the helper `text()` that the other tests use to print a
    // value.
    QFETCH(QString, text);
    // A table cell cannot be absent, so an empty string stands for a desktop that gave no reason.
    const std::optional<QString> given = reason.isEmpty() ? std::nullopt : std::optional<QString>(reason);
    const StorageFailure failure = DesktopJobsService::desktopNotesFailure(given);
    QCOMPARE(failure.code(), code);
    QCOMPARE(failure.message(), text + " Saved drafts are retained.");
  }
};

// The class with Q_OBJECT is declared in a source file and not in a header, so its generated
// meta-object code has to be included here, after the class.
ZELVAN_QT_TEST_MAIN(DesktopJobsClientTest)
#include "desktop_jobs_client_test.moc"
