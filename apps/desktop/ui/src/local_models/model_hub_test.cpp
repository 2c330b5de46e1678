// The model hub client against a loopback TLS hub: the requests it makes,
// the revision it pins, the files it offers, the failures the hub's answers
// cause, and a remote header read through growing ranged downloads.
#include "local_models/model_hub.h"

#include <QTest>

#include <memory>
#include <string>

#include "account_service_settings.h"
#include "channel/src/clock.h"
#include "engine/format_error.h"
#include "engine/storage_failure.h"
#include "fake_chat_server.h"
#include "local_models/desktop_gpu.h"
#include "local_models/desktop_model_fit.h"
#include "qt_test.h"
#include "task_wait.h"

using zelvan::testing::ChatReply;
using zelvan::testing::FakeChatServer;
using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::FormatError;
using zelvan::ui::GgufMetadata;
using zelvan::ui::HuggingFaceGguf;
using zelvan::ui::HuggingFaceLink;
using zelvan::ui::RemoteGgufCandidates;
using zelvan::ui::RemoteGgufFile;

namespace model_hub_fixture {

constexpr std::int64_t kGiBytes = 1073741824;
// Exactly 40 lower-case hexadecimal digits, so the client takes it as pinned and sends no revision
// request for it.
const QByteArray kSha = "0123456789abcdef0123456789abcdef01234567";
const QByteArray kRepository = "/api/models/Org/Model.Name-GGUF";

// JSON written with single quotes.
QByteArray quoted(QByteArray text) { return text.replace('\'', '"'); }

QByteArray digest(char c) { return QByteArray(64, c); }

// The query is part of the path that the tests compare, so its parameters and their order must
// match the client's request exactly.
QByteArray treePath(const QByteArray& revision = kSha) {
  return kRepository + "/tree/" + revision + "?recursive=true&blobs=true";
}

// The outer size is 10 whatever the real one, so a client that read it in place of the lfs size
// would fail the checks on file sizes.
QByteArray listedFile(const QByteArray& path, std::int64_t bytes, char digestChar) {
  const QByteArray size = QByteArray::number(static_cast<qint64>(bytes));
  return quoted("{'type':'file','path':'" + path + "','size':10,'lfs':{'size':" + size + ",'oid':'" +
                digest(digestChar) + "'}}");
}

// The larger model and the f32 projector come first on purpose: the expected results differ from
// the listing's order, so simply taking the first entry fails the tests. README.md has no lfs
// entry and must be left out.
QByteArray standardTree() {
  return "[" + listedFile("Model.Name-Q8_0.gguf", 9 * kGiBytes, 'b') + "," +
         listedFile("Model.Name-Q4_K_M.gguf", 5 * kGiBytes, 'a') + "," +
         listedFile("mmproj-f32.gguf", 800, 'c') + "," +
         listedFile("mmproj-bf16.gguf", 700, 'd') + "," + quoted("{'type':'file','path':'README.md','size':3}") +
         "]";
}

// "GGUF" version 3, no tensors, the shape a parse needs and one text pair
// of `padding` bytes, so that the header ends after about that many bytes.
QByteArray ggufHeader(qsizetype padding) {
  QByteArray bytes = "GGUF";
  // Copies the number as it lies in memory, which gives GGUF's little-endian layout on a
  // little-endian machine. The width comes from the argument's type, so each call below spells its
  // type out.
  const auto raw = [&bytes](const auto value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); };
  const auto text = [&](const QByteArray& value) {
    raw(std::uint64_t(value.size()));
    bytes.append(value);
  };
  const auto u32Pair = [&](const QByteArray& key, std::uint32_t value) {
    text(key);
    // Type 4 marks a 32-bit unsigned value; the type 8 used below marks text.
    raw(std::uint32_t(4));
    raw(value);
  };
  raw(std::uint32_t(3));
  raw(std::uint64_t(0));
  // The number of key-value pairs that follow: the architecture, three numbers and the
  // description. It must change with them, or the parser stops early or asks for more bytes.
  raw(std::uint64_t(5));
  text("general.architecture");
  raw(std::uint32_t(8));
  text("llama");
  u32Pair("llama.block_count", 2);
  u32Pair("llama.attention.head_count", 4);
  u32Pair("llama.embedding_length", 64);
  text("general.description");
  raw(std::uint32_t(8));
  // The padding comes last, so a prefix that ends inside it already holds every other pair and
  // still is not a complete header.
  text(QByteArray(padding, 'x'));
  return bytes;
}

// A ranged answer: the file's first `count` bytes, padded with zeros.
ChatReply partOf(const QByteArray& file, qint64 count, int status = 206) {
  ChatReply reply;
  reply.status = status;
  QByteArray body = file.left(count);
  // A short header is filled up to the requested length, as if tensor data followed it: with a
  // padding of 100 and a count of 1 MiB, a few hundred header bytes are followed by zeros. A 200
  // answer stays as long as the file itself.
  if (body.size() < count && status == 206) body.append(QByteArray(count - body.size(), '\0'));
  reply.headers.emplace_back("Content-Length", QByteArray::number(body.size()));
  reply.pieces.push_back({body});
  return reply;
}

ChatReply redirectTo(const QString& location) {
  ChatReply reply;
  reply.status = 302;
  reply.headers.emplace_back("Location", location.toUtf8());
  reply.headers.emplace_back("Content-Length", "0");
  return reply;
}

// Drops the result, which leaves a task without a value for aSilentHubTimesOut() to start. The
// client is held by reference and must outlive the task; the link is copied into it.
QCoro::Task<> listingOnly(HuggingFaceGguf& client, HuggingFaceLink link) { co_await client.candidates(link); }

}  // namespace model_hub_fixture

using namespace model_hub_fixture;

// The certificates are made once, but Qt Test runs init() and cleanup() around each test function
// and data row, so every row starts with a new server. The request counts and path lists below
// rely on this, since they compare everything the server has received.
class ModelHubTest : public QObject {
  Q_OBJECT

  zelvan::testing::TestCertificates certificates_;
  std::unique_ptr<FakeChatServer> server_;
  channel::FakeClock clock_;

  // Trusts the test authority alone, in place of the system's authorities, so that the loopback
  // server's certificate is accepted. The base is the current server's address, so a client must
  // be made after init() and not kept beyond the test.
  HuggingFaceGguf hub() {
    QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
    trust.setCaCertificates({certificates_.authority});
    return HuggingFaceGguf(clock_, server_->url(QString()), trust);
  }
  // Dereferences the parse result without a check, so the text must be a valid link.
  static HuggingFaceLink link(const QString& text) { return *HuggingFaceLink::parse(text); }
  std::vector<QByteArray> paths() const {
    std::vector<QByteArray> seen;
    for (const auto& request : server_->requests()) seen.push_back(request.path);
    return seen;
  }
  // One entry per request in the same order as paths(), so an index or back() means the same
  // request in both.
  std::vector<QByteArray> ranges() const {
    std::vector<QByteArray> seen;
    for (const auto& request : server_->requests()) seen.push_back(request.header("range"));
    return seen;
  }

 private slots:
  void initTestCase() { certificates_ = zelvan::testing::makeTestCertificates(); }
  void init() { server_ = std::make_unique<FakeChatServer>(certificates_.server, certificates_.serverKey); }
  void cleanup() { server_.reset(); }

  void aRepositoryIsPinnedAndListed() {
    server_->route(kRepository + "/revision/main", ChatReply::json(quoted("{'sha':'" + kSha + "'}")));
    server_->route(treePath(), ChatReply::json(standardTree()));
    HuggingFaceGguf client = hub();
    const RemoteGgufCandidates found = wait(client.candidates(link("Org/Model.Name-GGUF")));
    // The whole list is compared, which also shows that the models and the projector come from a
    // single listing request.
    QCOMPARE(paths(), (std::vector<QByteArray>{kRepository + "/revision/main", treePath()}));
    for (const auto& request : server_->requests()) QCOMPARE(request.header("accept"), QByteArray("application/json"));
    QCOMPARE(found.repository, QString("Org/Model.Name-GGUF"));
    QCOMPARE(found.revision, QString(kSha));
    QCOMPARE(found.files.size(), std::size_t(2));
    // The Q4 file is second in the listing but comes first here, and its size is the lfs entry's 5
    // GiB, not the outer 10.
    QCOMPARE(found.files[0].path, QString("Model.Name-Q4_K_M.gguf"));
    QCOMPARE(found.files[0].bytes, 5 * kGiBytes);
    QCOMPARE(found.files[0].sha256, QString(digest('a')));
    QCOMPARE(found.files[1].path, QString("Model.Name-Q8_0.gguf"));
    QVERIFY(found.projector);
    // Two projectors are listed and one is kept: bf16, although f32 stands before it.
    QCOMPARE(found.projector->path, QString("mmproj-bf16.gguf"));
  }

  // Only a revision of 40 lower-case hexadecimal characters is taken as
  // pinned; any other is resolved, encoded as one path component.
  void revisionsArePinnedThroughTheHub_data() {
    QTest::addColumn<QString>("revision");
    QTest::addColumn<QByteArray>("resolved");
    QTest::newRow("a commit") << QString(kSha) << QByteArray();
    // Guards the end of the revision pattern: the hash alone would pass, but with the line feed it
    // has to be resolved, encoded as %0A.
    QTest::newRow("a commit and a line feed") << QString(kSha + "\n") << kSha + "%0A";
    QTest::newRow("an upper-case commit") << QString(kSha).toUpper() << kSha.toUpper();
    QTest::newRow("a tag") << QString("v1.0") << QByteArray("v1.0");
    QTest::newRow("a branch with a slash") << QString("refs/pr/1") << QByteArray("refs%2Fpr%2F1");
  }
  void revisionsArePinnedThroughTheHub() {
    QFETCH(QString, revision);
    QFETCH(QByteArray, resolved);
    // An empty resolved column marks the row where no revision request is expected; no route is
    // set up for one either.
    if (!resolved.isEmpty()) {
      server_->route(kRepository + "/revision/" + resolved, ChatReply::json(quoted("{'sha':'" + kSha + "'}")));
    }
    server_->route(treePath(), ChatReply::json(standardTree()));
    HuggingFaceLink pinned = link("Org/Model.Name-GGUF");
    // Set on the link directly and not through its text, so that values such as the one with a
    // line feed reach candidates() unchanged.
    pinned.revision = revision;
    HuggingFaceGguf client = hub();
    QCOMPARE(wait(client.candidates(pinned)).revision, QString(kSha));
    std::vector<QByteArray> expected;
    if (!resolved.isEmpty()) expected.push_back(kRepository + "/revision/" + resolved);
    expected.push_back(treePath());
    // For the full commit hash this list holds the listing alone; for the other rows the revision
    // request must come first.
    QCOMPARE(paths(), expected);
  }

  // Answers that end a lookup, with the code and sentence the user sees;
  // a failed revision sends no listing request.
  void hubAnswersFailLookups_data() {
    QTest::addColumn<int>("revisionStatus");
    QTest::addColumn<QByteArray>("revisionBody");
    QTest::addColumn<int>("treeStatus");
    QTest::addColumn<QByteArray>("treeBody");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    const QByteArray sha = quoted("{'sha':'" + kSha + "'}");
    const QString gated = "This repository is gated or private. Only public models can be added here.";
    QTest::newRow("a gated listing") << 200 << sha << 403 << QByteArray() << "model_gated" << gated;
    // In the rows where the revision step fails, the tree columns are mere fillers, as the listing
    // is not requested.
    QTest::newRow("a private repository") << 401 << QByteArray() << 200 << QByteArray() << "model_gated" << gated;
    QTest::newRow("no such repository") << 404 << QByteArray() << 200 << QByteArray() << "model_lookup"
                                        << "Repository, revision or file not found on Hugging Face.";
    QTest::newRow("a hub error") << 200 << sha << 503 << QByteArray() << "model_lookup"
                                 << "Hugging Face returned 503.";
    QTest::newRow("no sha") << 200 << quoted("{'id':'x'}") << 200 << QByteArray() << "model_lookup"
                            << "Hugging Face did not return a pinned revision for this repository.";
    // The value is text, so it gets past the type check and is refused only by the 40-digit
    // pattern.
    QTest::newRow("a short sha") << 200 << quoted("{'sha':'abc'}") << 200 << QByteArray() << "model_lookup"
                                 << "Hugging Face did not return a pinned revision for this repository.";
    // Valid JSON of the wrong kind: fetch() accepts it, and the check for an object in
    // candidates() turns it down. The next row does the same for the listing's array.
    QTest::newRow("a revision list") << 200 << QByteArray("[]") << 200 << QByteArray() << "model_lookup"
                                     << "Unexpected Hugging Face reply.";
    QTest::newRow("a listing object") << 200 << sha << 200 << QByteArray("{}") << "model_lookup"
                                      << "Unexpected Hugging Face reply.";
    QTest::newRow("only shards")
        << 200 << sha << 200
        << "[" + listedFile("M-00001-of-00002.gguf", 10, 'a') + "," + listedFile("M-00002-of-00002.gguf", 10, 'b') +
               "]"
        << "model_lookup" << "No single-file GGUF model found in this repository.";
    // The brackets and quotes add 4 characters to the 16777216 of the text, so the reply is just
    // over the limit. It is well-formed JSON, so nothing but the size check can refuse it.
    QTest::newRow("a reply over the limit")
        << 200 << sha << 200 << quoted("['" + QByteArray(HuggingFaceGguf::kMaxReplyCharacters, 'a') + "']")
        << "model_lookup" << "Hugging Face reply too large.";
  }
  void hubAnswersFailLookups() {
    QFETCH(int, revisionStatus);
    QFETCH(QByteArray, revisionBody);
    QFETCH(int, treeStatus);
    QFETCH(QByteArray, treeBody);
    QFETCH(QString, code);
    QFETCH(QString, message);
    server_->route(kRepository + "/revision/main", ChatReply::json(revisionBody, revisionStatus));
    server_->route(treePath(), ChatReply::json(treeBody, treeStatus));
    HuggingFaceGguf client = hub();
    const zelvan::ui::StorageFailure failure = failureOf(client.candidates(link("Org/Model.Name-GGUF")));
    QCOMPARE(failure.code(), code);
    QCOMPARE(failure.message(), message);
    // Only the exact good revision answer leads on to the listing, hence two requests; in the
    // other rows the lookup ends after one.
    const bool listed = revisionStatus == 200 && revisionBody == quoted("{'sha':'" + kSha + "'}");
    QCOMPARE(server_->requests().size(), std::size_t(listed ? 2 : 1));
  }

  // Text that is not JSON, or not UTF-8, is a format failure.
  void malformedRepliesFailAsFormat_data() {
    QTest::addColumn<QByteArray>("body");
    // Valid UTF-8 that breaks off inside an array, so it passes the decoder and fails in the JSON
    // parser.
    QTest::newRow("not json") << QByteArray("[1,");
    // The byte 0xff does not occur in UTF-8 at all, so this row fails in the decoder before any
    // parsing.
    QTest::newRow("not utf-8") << quoted("['\xff']");
  }
  void malformedRepliesFailAsFormat() {
    QFETCH(QByteArray, body);
    server_->route(treePath(), ChatReply::json(body));
    HuggingFaceLink pinned = link("Org/Model.Name-GGUF");
    // With a pinned revision the listing is the first request, so the malformed body is the only
    // answer involved.
    pinned.revision = QString(kSha);
    HuggingFaceGguf client = hub();
    QVERIFY_THROWS_EXCEPTION(FormatError, wait(client.candidates(pinned)));
  }

  // Redirects are followed, but never from https to plain http: such a
  // redirect is the answer.
  void redirectsAreFollowedWhenNoLessSafe() {
    // Made without a certificate, this server speaks plain http and serves a good answer: if the
    // client followed the redirect to it, the second lookup would get past the revision step.
    FakeChatServer plain;
    plain.route(kRepository + "/revision/main", ChatReply::json(quoted("{'sha':'" + kSha + "'}")));
    server_->route(treePath(), redirectTo(server_->url("/elsewhere/tree")));
    server_->route("/elsewhere/tree", ChatReply::json(standardTree()));
    server_->route(kRepository + "/revision/main", redirectTo(plain.url(kRepository + "/revision/main")));
    HuggingFaceLink pinned = link("Org/Model.Name-GGUF");
    pinned.revision = QString(kSha);
    HuggingFaceGguf client = hub();
    QCOMPARE(wait(client.candidates(pinned)).files.size(), std::size_t(2));
    // Checked before the second lookup, which adds its own request to the same server's list.
    QCOMPARE(paths(), (std::vector<QByteArray>{treePath(), "/elsewhere/tree"}));
    // This link carries no revision, so the lookup begins at revision/main, whose redirect leads
    // to plain http. The 302 then reaches fetch() as a status other than 200.
    QCOMPARE_FAILURE(failureOf(client.candidates(link("Org/Model.Name-GGUF"))), "model_lookup",
                     "Hugging Face returned 302.");
    QCOMPARE(plain.requests().size(), std::size_t(0));
  }

  // A JSON answer's head must come within 60 s.
  void aSilentHubTimesOut() {
    ChatReply silent = ChatReply::json("[]");
    silent.headHeld = true;
    server_->route(treePath(), silent);
    HuggingFaceLink pinned = link("Org/Model.Name-GGUF");
    pinned.revision = QString(kSha);
    HuggingFaceGguf client = hub();
    const auto outcome = zelvan::testing::started(listingOnly(client, pinned));
    // Waits until the request has arrived, so that the limit on the head is already running when
    // the clock is moved.
    QVERIFY(zelvan::testing::runUntil([&]() { return !server_->requests().empty(); }));
    clock_.advance(std::chrono::seconds(59));
    // Gives a limit that fired too early the chance to finish the task, without which the next
    // check could pass by mistake.
    QCoreApplication::processEvents();
    QVERIFY(!outcome->done);
    // Brings the total to exactly 60 s, the value of kJsonLimit.
    clock_.advance(std::chrono::seconds(1));
    QVERIFY(zelvan::testing::runUntil([&]() { return outcome->done; }));
    QVERIFY2(outcome->otherFailure && !outcome->failure, outcome->describe().constData());
    // Lets the held answer go before cleanup() destroys the server.
    server_->release();
  }

  // The header is read through prefixes of 1, 4, 16 MiB (each cut at the
  // file's size) with "accept-encoding: identity".
  void headersAreReadThroughGrowingPrefixes_data() {
    QTest::addColumn<qsizetype>("padding");
    QTest::addColumn<qint64>("fileBytes");
    QTest::addColumn<std::vector<qint64>>("prefixes");
    QTest::addColumn<bool>("read");
    QTest::newRow("a small header") << qsizetype(100) << qint64(50 << 20) << std::vector<qint64>{1 << 20} << true;
    // The header ends a little past 5 MiB, so the prefixes of 1 and 4 MiB are too short and the
    // one of 16 MiB is the first to hold it.
    QTest::newRow("a 5 MiB header") << qsizetype(5 << 20) << qint64(50 << 20)
                                    << std::vector<qint64>{1 << 20, 4 << 20, 16 << 20} << true;
    // The second prefix would be 4 MiB but is cut to the file's 3 MiB. No longer prefix exists
    // after that, so the lookup fails after two requests.
    QTest::newRow("a header past a 3 MiB file")
        << qsizetype(5 << 20) << qint64(3 << 20) << std::vector<qint64>{1 << 20, 3 << 20} << false;
  }
  void headersAreReadThroughGrowingPrefixes() {
    QFETCH(qsizetype, padding);
    QFETCH(qint64, fileBytes);
    QFETCH(std::vector<qint64>, prefixes);
    QFETCH(bool, read);
    const QByteArray file = ggufHeader(padding);
    // Queued answers are used in the order of the requests, one per expected prefix. Each is cut
    // from the same file, so a header longer than the count arrives incomplete.
    for (const qint64 count : prefixes) server_->enqueue(partOf(file, count));
    HuggingFaceGguf client = hub();
    const RemoteGgufFile remote{"sub/Model.Name-Q4_K_M.gguf", fileBytes, QString(digest('a'))};
    if (read) {
      const GgufMetadata metadata = wait(client.metadata("Org/Model.Name-GGUF", kSha, remote));
      QCOMPARE(metadata.architecture, QString("llama"));
    } else {
      const zelvan::ui::StorageFailure failure = failureOf(client.metadata("Org/Model.Name-GGUF", kSha, remote));
      QCOMPARE(failure.code(), QString("model_metadata"));
      QCOMPARE(failure.message(), QString("The GGUF metadata could not be read from Hugging Face."));
    }
    std::vector<QByteArray> expectedRanges;
    for (const qint64 count : prefixes) expectedRanges.push_back("bytes=0-" + QByteArray::number(count - 1));
    // For the 5 MiB header these are bytes=0-1048575, bytes=0-4194303 and bytes=0-16777215; the
    // exact list also rules out a further request once the header is read.
    QCOMPARE(ranges(), expectedRanges);
    for (const auto& request : server_->requests()) {
      // The slash in the file's path stays a separator, unlike the one in a revision, which is
      // sent as %2F.
      QCOMPARE(request.path, QByteArray("/Org/Model.Name-GGUF/resolve/" + kSha + "/sub/Model.Name-Q4_K_M.gguf"));
      QCOMPARE(request.header("accept-encoding"), QByteArray("identity"));
    }
  }

  // A hub that ignores the range is cut off at the count; a refused file
  // tells its status.
  void prefixAnswersAreBounded() {
    // The file is more than 3 MiB long and sent whole with status 200, while the client asks for 1
    // MiB. The header lies within that first part, so one answer is enough.
    const QByteArray file = ggufHeader(100) + QByteArray(3 << 20, 'z');
    server_->enqueue(partOf(file, file.size(), 200));
    HuggingFaceGguf client = hub();
    const RemoteGgufFile remote{"m.gguf", file.size(), QString(digest('a'))};
    QCOMPARE(wait(client.metadata("Org/Model.Name-GGUF", kSha, remote)).architecture, QString("llama"));
    // A 403 for the file itself gets the message of prefix() with its status, not the sentence
    // about gated repositories that a JSON request's 403 gives.
    server_->enqueue(ChatReply::json("{}", 403));
    const zelvan::ui::StorageFailure refused = failureOf(client.metadata("Org/Model.Name-GGUF", kSha, remote));
    QCOMPARE(refused.message(), QString("Hugging Face returned 403 for the model file."));
  }

  // A pasted link checked as the controller does: its listing and the
  // header of the chosen file read at its listed size from the hub's base,
  // and an entry that names the public hub whichever base the requests
  // went to.
  void aPastedLinkIsListedReadAndEstimated() {
    server_->route(kRepository + "/revision/main", ChatReply::json(quoted("{'sha':'" + kSha + "'}")));
    server_->route(treePath(), ChatReply::json(standardTree()));
    const QByteArray file = ggufHeader(100);
    server_->enqueue(partOf(file, 1 << 20));
    HuggingFaceGguf client = hub();
    // The spaces around the link are part of the test: pasted text must parse in spite of them.
    const RemoteGgufCandidates listed = wait(client.candidates(link(" Org/Model.Name-GGUF ")));
    const GgufMetadata header = wait(client.metadata(listed.repository, listed.revision, listed.files[0]));
    QCOMPARE(paths().back(), QByteArray("/Org/Model.Name-GGUF/resolve/" + kSha + "/Model.Name-Q4_K_M.gguf"));
    QCOMPARE(ranges().back(), QByteArray("bytes=0-1048575"));
    // Neither memory figure is known, so the estimate below must say that the model does not fit.
    const zelvan::ui::DesktopGpuSnapshot noMemory(std::nullopt, std::nullopt, clock_);
    const zelvan::ui::DesktopModelFit fit = zelvan::ui::estimateDesktopFit(
        header, listed.files[0], listed.projector, listed.repository, listed.revision, noMemory);
    // The id joins repository and file name in lower case without the .gguf ending; dots and
    // underscores become hyphens, so Q4_K_M turns into q4-k-m.
    QCOMPARE(fit.id, QString("hf-org-model-name-gguf-model-name-q4-k-m"));
    QVERIFY(!fit.fits);
    const core::json::Value spec = fit.spec();
    const auto& files = spec.find("files")->as_array();
    QCOMPARE(files.size(), std::size_t(2));
    // The requests went to the loopback server, yet the entry must carry the public address;
    // modelHubDownloadAddress() maps it to a moved base when the file is downloaded.
    QCOMPARE(QString::fromStdString(files[0].find("url")->as_string()),
             zelvan::ui::kModelHubBase + "/Org/Model.Name-GGUF/resolve/" + kSha + "/Model.Name-Q4_K_M.gguf");
    QCOMPARE(files[0].find("bytes")->to_i64(), std::optional<std::int64_t>(5 * kGiBytes));
    // The chosen projector follows the model as the entry's second file.
    QCOMPARE(QString::fromStdString(files[1].find("file")->as_string()), QString("mmproj-bf16.gguf"));
  }

  // With the hub's base moved, downloads of the public hub's files follow
  // it; other addresses stay.
  void downloadsFollowAMovedHub() {
    // Without test seams modelHubBase() ignores the variable, so the base cannot be moved.
    if (!zelvan::ui::account_build::kTestSeams) QSKIP("a build without test seams");
    const QString published = zelvan::ui::kModelHubBase + "/o/r/resolve/" + kSha + "/m.gguf";
    // With the variable not yet set, the base is the public one and the address comes back as it
    // is.
    QCOMPARE(zelvan::ui::modelHubDownloadAddress(published), QUrl(published));
    qputenv("QUADREL_MODEL_HUB_BASE", server_->url(QString()).toUtf8());
    QCOMPARE(zelvan::ui::modelHubDownloadAddress(published), QUrl(server_->url("/o/r/resolve/" + kSha + "/m.gguf")));
    // This address lies on the server that now acts as the hub but does not begin with the public
    // base, so it must stay unchanged.
    const QString other = server_->url("/elsewhere/m.gguf");
    QCOMPARE(zelvan::ui::modelHubDownloadAddress(other), QUrl(other));
    // The variable belongs to the whole process: left set, it would keep moving the base for later
    // calls of modelHubBase().
    qunsetenv("QUADREL_MODEL_HUB_BASE");
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(ModelHubTest)
#include "model_hub_test.moc"
