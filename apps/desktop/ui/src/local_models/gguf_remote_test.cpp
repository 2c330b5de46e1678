/*
 * Checks GGUF header parsing, the cache sizes computed from it, growing prefix reads, hub link
 * parsing, file choice from a hub listing, and hub addresses. Malformed headers are assembled byte
 * by byte in memory, while well-formed models go through a GGUF writer into a temporary directory
 * and are read back. Most results are flattened to one string, so that a table row can state a
 * success or a failure in the same column. The hub tests work on literal links and JSON text and
 * make no network request.
 */
#include "local_models/gguf_remote.h"

#include <QFile>
#include <QTest>

#include <cstring>
#include <string>

#include "engine/storage_failure.h"
#include "json/parse.h"
#include "qt_test.h"
#include "task_wait.h"
#include "testing/gguf_writer.h"

using ggml_runtime::testing::GgufWriter;
using ggml_runtime::testing::TempDir;
using zelvan::ui::FormatError;
using zelvan::ui::GgufMetadata;
using zelvan::ui::GgufNeedMoreBytes;
using zelvan::ui::readGgufMetadataPrefixes;
using zelvan::ui::readInstalledGgufMetadata;
using zelvan::ui::HuggingFaceLink;
using zelvan::ui::RemoteGgufCandidates;
using zelvan::ui::chooseRemoteGguf;

namespace gguf_fixture {

// Header bytes written by hand, for the headers the ggml writer refuses.
class HeaderBytes {
 public:
  // Numbers are appended in the host's byte order, which matches GGUF's little-endian layout on a
  // little-endian machine.
  HeaderBytes& u32(std::uint32_t value) { return raw(&value, 4); }
  HeaderBytes& u64(std::uint64_t value) { return raw(&value, 8); }
  // A GGUF string is a 64-bit byte count followed by the bytes, with no terminator: "llama" takes
  // 8 + 5 = 13 bytes.
  HeaderBytes& text(const std::string& value) {
    u64(value.size());
    bytes_ += value;
    return *this;
  }
  // "GGUF", the version, no tensors and the pair count.
  HeaderBytes& start(std::uint64_t pairs, std::uint32_t version = 3) {
    // The fixed part is 24 bytes: magic at 0, version at 4, tensor count at 8, pair count at 16.
    // The pair count is just a claim; callers must append that many pairs themselves, and several
    // rows deliberately append fewer.
    bytes_ += "GGUF";
    return u32(version).u64(0).u64(pairs);
  }
  // A pair is the key, a 32-bit type tag and the value. Tag 8 marks a string and tag 4 an unsigned
  // 32-bit number.
  HeaderBytes& textPair(const std::string& key, const std::string& value) { return text(key).u32(8).text(value); }
  HeaderBytes& u32Pair(const std::string& key, std::uint32_t value) { return text(key).u32(4).u32(value); }
  // The pairs a parse needs besides the one under test.
  HeaderBytes& shape() {
    // Adds four pairs, so a header made of this alone starts with start(4), and one with an extra
    // pair under test with start(5). The architecture comes first because the keys after it carry
    // its name as their prefix. The key and value lengths follow from 64 / 4 = 16.
    return textPair("general.architecture", "llama")
        .u32Pair("llama.block_count", 2)
        .u32Pair("llama.attention.head_count", 4)
        .u32Pair("llama.embedding_length", 64);
  }
  // The reference points into the builder. For a temporary builder it lasts until the end of the
  // full expression, so a caller that keeps the bytes has to copy them, as row() does.
  const std::string& bytes() const { return bytes_; }

 private:
  HeaderBytes& raw(const void* data, std::size_t size) {
    bytes_.append(static_cast<const char*>(data), size);
    return *this;
  }
  std::string bytes_;
};

// What parsing gives: "more" for GgufNeedMoreBytes, the message of a
// format failure, or "ok".
std::string outcome(const std::string& bytes) {
  // The parsed metadata is dropped, since just the kind of ending matters here. An exception of
  // another type is not caught and passes on to the caller.
  try {
    GgufMetadata::parse(bytes);
    return "ok";
  } catch (const GgufNeedMoreBytes&) {
    return "more";
  } catch (const FormatError& failure) {
    return failure.what();
  }
}

GgufMetadata parseFile(const std::filesystem::path& path) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) qFatal("cannot read the fixture");
  // The view handed to parse() points into this array, so the array has to stay alive until
  // parse() returns. The result holds its own strings and vectors.
  const QByteArray bytes = file.readAll();
  return GgufMetadata::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// A written model of one architecture with a vocabulary that pads its header.
GgufWriter& shapedModel(GgufWriter& writer, std::uint32_t layers) {
  // Leaves out the key/value head count and the key and value lengths, so the defaults apply
  // unless a test adds them: 8 heads and 2048 / 8 = 256 elements each for key and value. It
  // returns the writer it was given, so further pairs can be chained on.
  return writer.set_string("general.architecture", "gemma")
      .set_u32("gemma.block_count", layers)
      .set_u32("gemma.attention.head_count", 8)
      .set_u32("gemma.embedding_length", 2048)
      .set_string_array("tokenizer.ggml.tokens", {"a", "b", "c"});
}

// A listing entry of the hub's tree with a large-file record.
std::string hubEntry(const std::string& path, long long bytes, char digit = 'a') {
  // The outer size is fixed at 1 and differs from the size in the large-file record, so the two
  // cannot be mistaken for each other. The digit is repeated to a 64-character digest; passing 'A'
  // gives an upper-case one. The path is inserted unescaped and must not contain quotes or
  // backslashes.
  return R"({"type":"file","path":")" + path + R"(","size":1,"lfs":{"size":)" + std::to_string(bytes) +
         R"(,"oid":")" + std::string(64, digit) + R"("}})";
}

core::json::Value hubListing(const QStringList& entries) {
  // The parse result is dereferenced without a check, so the entries must be valid JSON objects.
  // They are joined into one array.
  return *core::json::parse("[" + entries.join(',').toStdString() + "]");
}

QString linkText(const std::optional<HuggingFaceLink>& link) {
  // A missing revision or path shows as "-", so a plain repository link reads "Org/M @- -" and
  // cannot be confused with "none", a text that was refused.
  if (!link) return QStringLiteral("none");
  return link->repository() + " @" + link->revision.value_or("-") + " " + link->path.value_or("-");
}

QString choiceText(const RemoteGgufCandidates& choice) {
  QStringList paths;
  for (const auto& file : choice.files) paths << file.path;
  return paths.join(',') + " + " + (choice.projector ? choice.projector->path : QString("-"));
}

}  // namespace gguf_fixture

using namespace gguf_fixture;

// Qt Test runs the private slots. A slot whose name ends in _data fills the table for the slot of
// the same name without that ending, which then runs once per row. The names and types given to
// QFETCH must match the columns added there.
class GgufRemoteTest : public QObject {
  Q_OBJECT

 private slots:
  void malformedHeadersFailClearly_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");
    const auto row = [](const char* name, const std::string& bytes, const char* expected) {
      // The size is passed explicitly because the headers contain zero bytes, at which a
      // conversion from a C string would stop.
      QTest::newRow(name) << QByteArray(bytes.data(), qsizetype(bytes.size())) << QString(expected);
    };
    row("empty prefix", "", "more");
    row("three bytes", "GGU", "more");
    row("magic alone", "GGUF", "more");
    row("other magic", "GGUX", "Not a GGUF file");
    row("version 1", HeaderBytes().start(0, 1).bytes(), "Unsupported GGUF version 1");
    row("version 4", HeaderBytes().start(0, 4).bytes(), "Unsupported GGUF version 4");
    row("version 2", HeaderBytes().start(4, 2).shape().bytes(), "ok");
    // Byte 60 falls inside the first pair: 24 bytes of fixed header, 8 + 20 for the key and 4 for
    // the type reach 56, so half of the value's 8-byte length is present.
    row("cut inside a pair", HeaderBytes().start(4).shape().bytes().substr(0, 60), "more");
    row("pairs announced but missing", HeaderBytes().start(5).shape().bytes(), "more");
    // Nothing follows the pair count, so this message shows that the limit is checked before the
    // first pair is read. With 65536, the next row, the count passes and the parser runs out of
    // bytes instead.
    row("too many keys", HeaderBytes().start(65537).bytes(), "Too many GGUF keys");
    row("65536 keys are allowed to start", HeaderBytes().start(65536).bytes(), "more");
    // start() always writes a tensor count of zero, so the count is overwritten afterwards in a
    // copy, at offset 8, behind the magic and the version.
    HeaderBytes hugeTensors;
    hugeTensors.start(0);
    std::string tensors = hugeTensors.bytes();
    const std::uint64_t tooMany = 2147483648ULL;
    std::memcpy(tensors.data() + 8, &tooMany, 8);
    row("tensor count of 2^31", tensors, "GGUF length out of range");
    // The key means nothing to the model's shape, yet its 64-bit value is still range-checked. The
    // limit lies between this row and the next: 2147483648 fails and 2147483647 passes.
    row("type-10 value of 2^31", HeaderBytes().start(5).shape().text("other.count").u32(10).u64(tooMany).bytes(),
        "GGUF length out of range");
    row("type-10 value of 2^31 - 1", HeaderBytes().start(5).shape().text("other.count").u32(10).u64(2147483647).bytes(),
        "ok");
    // No elements follow the count, so a parser that tried to walk them first would ask for more
    // bytes rather than report the range.
    row("array count of 2^31", HeaderBytes().start(5).shape().text("x").u32(9).u32(4).u64(tooMany).bytes(),
        "GGUF length out of range");
    row("nested array", HeaderBytes().start(5).shape().text("x").u32(9).u32(9).u64(1).bytes(),
        "Nested GGUF arrays are not supported");
    row("unknown value type", HeaderBytes().start(5).shape().text("x").u32(13).u32(0).bytes(),
        "Unsupported GGUF value type 13");
    row("unknown element type", HeaderBytes().start(5).shape().text("x").u32(9).u32(13).u64(1).u32(0).bytes(),
        "Unsupported GGUF value type 13");
    // The length alone decides: 16777217 is one byte over 16 MiB and is refused at once, although
    // the text itself is absent. Exactly 16 MiB is allowed, so the next row asks for a longer
    // prefix.
    row("string over 16 MiB", HeaderBytes().start(1).text("x").u32(8).u64(16777217).bytes(), "GGUF string too long");
    row("string of 16 MiB still to come", HeaderBytes().start(1).text("x").u32(8).u64(16777216).bytes(), "more");
    row("no architecture", HeaderBytes().start(1).u32Pair("llama.block_count", 2).bytes(), "GGUF has no architecture");
    row("empty architecture", HeaderBytes().start(1).textPair("general.architecture", "").bytes(),
        "GGUF has no architecture");
    row("no layer count",
        HeaderBytes().start(3).textPair("general.architecture", "llama").u32Pair("llama.attention.head_count", 4)
            .u32Pair("llama.embedding_length", 64).bytes(),
        "GGUF has no layer count");
    // This pair repeats a key that shape() has already set to 2. The earlier valid value does not
    // hide the later bad one, which the rows below for text, zero heads and a negative length rely
    // on as well.
    row("1025 layers", HeaderBytes().start(5).shape().u32Pair("llama.block_count", 1025).bytes(),
        "GGUF has no layer count");
    row("layer count as text", HeaderBytes().start(5).shape().textPair("llama.block_count", "2").bytes(),
        "GGUF has no layer count");
    row("no heads", HeaderBytes().start(5).shape().u32Pair("llama.attention.head_count", 0).bytes(),
        "GGUF has no attention shape");
    // Type 5 is a signed 32-bit number, so these four bytes read as -1.
    row("negative embedding", HeaderBytes().start(5).shape().text("llama.embedding_length").u32(5).u32(0xffffffffU).bytes(),
        "GGUF has no attention shape");
  }
  void malformedHeadersFailClearly() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(outcome(bytes.toStdString())), expected);
  }

  void lossyTextAndNames() {
    // 0xC3 opens a two-byte UTF-8 sequence, but a space follows. The lone byte becomes U+FFFD, the
    // space is kept and the parse does not fail.
    const std::string header = HeaderBytes().start(5).shape().textPair("general.name", "caf\xc3 x").bytes();
    const GgufMetadata metadata = GgufMetadata::parse(header);
    QCOMPARE(*metadata.name, QString::fromUtf8("caf\xef\xbf\xbd x"));
    QCOMPARE(metadata.architecture, QString("llama"));
    QCOMPARE(metadata.keyLength, 16);
    QCOMPARE(metadata.valueLength, 16);
    // Without a key/value head count of its own, the model takes its attention head count, 4, as a
    // single entry.
    QCOMPARE(metadata.headCountKv, std::vector<std::int64_t>{4});
    QVERIFY(!metadata.contextLength);
    QCOMPARE(outcome(HeaderBytes().start(5).shape().u32Pair("general.name", 3).bytes()), std::string("GGUF name is not text"));
  }

  void writtenModelsGiveTheirShape() {
    TempDir dir;
    GgufWriter writer;
    writer.set_u32("gemma.context_length", 4096);  // before the architecture: not yet wanted
    shapedModel(writer, 48)
        .set_string("general.name", "Shaped")
        .set_u32("general.file_type", 15)
        .set_u32("gemma.attention.head_count_kv", 2)
        .set_u32("gemma.attention.key_length", 256)
        .set_u32("gemma.attention.value_length", 256)
        .set_u32("gemma.full_attention_interval", 4)
        .set_i32("gemma.attention.sliding_window", -1);
    // The negative sliding window counts as no window, which the check on slidingWindow below
    // confirms.
    writer.write(dir / "model.gguf");
    const GgufMetadata metadata = parseFile(dir / "model.gguf");
    QCOMPARE(metadata.architecture, QString("gemma"));
    QCOMPARE(*metadata.name, QString("Shaped"));
    QCOMPARE(*metadata.fileType, 15);
    QCOMPARE(metadata.blockCount, 48);
    QVERIFY(!metadata.contextLength);
    QVERIFY(!metadata.slidingWindow);
    // With an interval of 4, 48 / 4 = 12 layers hold a cache that grows with the context, and the
    // rest add nothing. Two heads of 256 + 256 elements make 1024 per token and layer, so 1024 *
    // 131072 * 12 * 1.0625 = 1711276032.
    QCOMPARE(metadata.kvCacheBytes(131072), 1711276032.0);
    QCOMPARE(metadata.kvCacheBytes(131072, 2.0), 1711276032.0 / 1.0625 * 2.0);
    QCOMPARE(metadata.kvBytesPerToken(), 1711276032.0 / 131072);
  }

  void slidingWindowLayers() {
    TempDir dir;
    GgufWriter writer;
    shapedModel(writer, 12)
        .set_u32("gemma.context_length", 8192)
        .set_u32("gemma.attention.sliding_window", 1024)
        .set_u32("gemma.attention.sliding_window_pattern", 6);
    writer.write(dir / "model.gguf");
    const GgufMetadata metadata = parseFile(dir / "model.gguf");
    QCOMPARE(*metadata.contextLength, 8192);
    // 256 + 256 per head and 8 heads: ten sliding layers of 1024 tokens and
    // two full ones of 8192.
    const double perToken = 512.0 * 8;
    // A pattern of 6 makes one layer in six a full one, 2 of 12. The sliding layers stop growing
    // at their window, which gives 4096 * (10240 + 16384) = 109051904 bytes.
    QCOMPARE(metadata.kvCacheBytes(8192, 1.0), perToken * (10 * 1024 + 2 * 8192));
    // 512 tokens do not fill the window of 1024, so sliding and full layers cost the same.
    QCOMPARE(metadata.kvCacheBytes(512, 1.0), perToken * 12 * 512);
  }

  void headCountsPerLayer_data() {
    QTest::addColumn<std::vector<std::int32_t>>("heads");
    QTest::addColumn<double>("expected");
    // Four layers, 256 + 256 per head, 10 tokens.
    QTest::newRow("one per layer") << std::vector<std::int32_t>{1, 2, 3, 4} << 5120.0 * 10;
    // Three entries do not fit four layers, so the list is not read layer by layer. The expected
    // total charges 3 heads to all four layers, 4 * 3 = 12, where summing the entries would give
    // 5.
    QTest::newRow("another length") << std::vector<std::int32_t>{3, 1, 1} << 5120.0 * 12;
    // An empty list falls back to the attention head count: 4 layers * 8 heads = 32.
    QTest::newRow("empty") << std::vector<std::int32_t>{} << 5120.0 * 32;
  }
  void headCountsPerLayer() {
    QFETCH(std::vector<std::int32_t>, heads);
    QFETCH(double, expected);
    TempDir dir;
    GgufWriter writer;
    shapedModel(writer, 4).set_i32_array("gemma.attention.head_count_kv", heads);
    writer.write(dir / "model.gguf");
    QCOMPARE(parseFile(dir / "model.gguf").kvCacheBytes(10, 1.0), expected);
  }

  void prefixesGrowUpToTheFile() {
    // A header of about 3 MiB: a vocabulary walked but not kept.
    TempDir dir;
    GgufWriter writer;
    // 196608 strings of 8 bytes, each behind an 8-byte length, make 3 MiB. The context length is
    // written after them, so it can be found only by walking past the whole array.
    std::vector<std::string> vocabulary(3 * 1024 * 64, std::string(8, 't'));
    shapedModel(writer, 2).set_string_array("tokenizer.ggml.merges", vocabulary).set_u32("gemma.context_length", 2048);
    writer.write(dir / "big.gguf");
    QFile file(QString::fromStdString((dir / "big.gguf").string()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray whole = file.readAll();
    // The expected reads depend on this range: the header must not fit the first prefix of 1 MiB,
    // and the file must be shorter than the second of 4 MiB.
    QVERIFY(whole.size() > (2 << 20) && whole.size() < (4 << 20));

    std::vector<std::int64_t> reads;
    const auto counting = [&](std::int64_t size) {
      reads.push_back(size);
      return whole.left(size);
    };
    QCOMPARE(*readGgufMetadataPrefixes(whole.size(), counting).contextLength, 2048);
    // The second read would be 4 MiB and is cut to the file's length.
    QCOMPARE(reads, (std::vector<std::int64_t>{1 << 20, whole.size()}));

    // The same file cut short of its last pair never parses.
    reads.clear();
    // Four bytes into the key leaves "gemm", so the last pair is announced but incomplete. Once
    // the whole shortened file has been read there is no longer prefix to try, and the exception
    // reaches the caller.
    const qsizetype cut = whole.indexOf("gemma.context_length") + 4;
    const QByteArray shortened = whole.left(cut);
    const auto truncated = [&](std::int64_t size) {
      reads.push_back(size);
      return shortened.left(size);
    };
    QVERIFY_THROWS_EXCEPTION(GgufNeedMoreBytes, readGgufMetadataPrefixes(shortened.size(), truncated));
    QCOMPARE(reads, (std::vector<std::int64_t>{1 << 20, shortened.size()}));

    // A header that never ends stops at 64 MiB.
    reads.clear();
    const auto endless = [&](std::int64_t size) {
      reads.push_back(size);
      // The file is claimed to be 2^40 bytes long while the reader keeps answering with the same
      // short data, so the length never ends the search and the 64 MiB limit has to.
      return shortened.left(std::min<std::int64_t>(size, shortened.size()));
    };
    QVERIFY_THROWS_EXCEPTION(GgufNeedMoreBytes, readGgufMetadataPrefixes(std::int64_t{1} << 40, endless));
    QCOMPARE(reads, (std::vector<std::int64_t>{1 << 20, 4 << 20, 16 << 20, 64 << 20}));

    // The installed file itself.
    QCOMPARE(zelvan::testing::wait(readInstalledGgufMetadata(file.fileName())).blockCount, 2);
    QVERIFY_THROWS_EXCEPTION(std::system_error,
                             zelvan::testing::wait(readInstalledGgufMetadata(file.fileName() + ".missing")));
  }

  void hubLinks_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("parsed");
    QTest::newRow("bare") << " Org/Model.Name-GGUF " << "Org/Model.Name-GGUF @- -";
    QTest::newRow("repository") << "https://huggingface.co/Org/M" << "Org/M @- -";
    QTest::newRow("www and case") << "https://WWW.HuggingFace.co/Org/M/" << "Org/M @- -";
    // After "tree" just the next segment is taken as the revision; what follows it is dropped.
    // After "blob" or "resolve" the remaining segments form the file's path.
    QTest::newRow("short host") << "https://hf.co/Org/M/tree/v1/ignored" << "Org/M @v1 -";
    QTest::newRow("sub-folder file") << "https://huggingface.co/Org/M/blob/main/q4/M-Q4_K_M.GGUF"
                                     << "Org/M @main q4/M-Q4_K_M.GGUF";
    // The link has to be split at its slashes before it is decoded. Decoding first would turn
    // "refs%2Fpr%2F1" into three segments and leave "refs" as the revision.
    QTest::newRow("encoded") << "https://huggingface.co/Org/M/resolve/refs%2Fpr%2F1/a%20b.gguf"
                             << "Org/M @refs/pr/1 a b.gguf";
    // Both the scheme and the host are wrong here. The next row keeps an accepted host, so that
    // the scheme is the sole reason for refusal.
    QTest::newRow("plain http") << "http://hub/x/y" << "none";
    QTest::newRow("http hub host") << "http://huggingface.co/Org/M" << "none";
    QTest::newRow("user information") << "https://me@huggingface.co/Org/M" << "none";
    QTest::newRow("other host") << "https://example.com/Org/M" << "none";
    QTest::newRow("tree without revision") << "https://huggingface.co/Org/M/tree" << "none";
    QTest::newRow("blob not gguf") << "https://huggingface.co/Org/M/blob/main/README.md" << "none";
    QTest::newRow("one segment") << "https://huggingface.co/Org" << "none";
    QTest::newRow("bad owner") << "-Org/M" << "none";
    QTest::newRow("other third segment") << "Org/M/discussions" << "none";
    QTest::newRow("empty") << "  " << "none";
  }
  void hubLinks() {
    QFETCH(QString, text);
    QFETCH(QString, parsed);
    QCOMPARE(linkText(HuggingFaceLink::parse(text)), parsed);
  }

  // Single-file models of a listing, smallest first, and the projector.
  void hubChoices_data() {
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("failure");
    // Of these entries two remain as models, returned by size although the larger is listed first.
    // The shard, the entry without a large-file record, the one with an upper-case digest, the
    // directory and the README are left out. The projectors are kept apart from the models, and
    // the bf16 one is taken over the f32 one listed before it.
    const QStringList repository{
        QString::fromStdString(hubEntry("M-Q8_0.gguf", 800)), QString::fromStdString(hubEntry("M-Q4_K_M.gguf", 400)),
        QString::fromStdString(hubEntry("big/M-00001-of-00002.gguf", 900)),
        QString::fromStdString(hubEntry("mmproj-M-f32.gguf", 90)),
        QString::fromStdString(hubEntry("mmproj-M-bf16.gguf", 60)),
        R"({"type":"file","path":"M-nolfs.gguf","size":5})",
        QString::fromStdString(hubEntry("M-upper.gguf", 10, 'A')), R"({"type":"directory","path":"q4.gguf"})",
        QString::fromStdString(hubEntry("README.md", 3))};
    QTest::newRow("repository") << repository << "Org/M" << "M-Q4_K_M.gguf,M-Q8_0.gguf + mmproj-M-bf16.gguf" << "";
    QTest::newRow("one file") << repository << "Org/M/blob/main/M-Q8_0.gguf" << "M-Q8_0.gguf + mmproj-M-bf16.gguf"
                              << "";
    // No entry has this full path, so the link is matched by its file name alone.
    QTest::newRow("same name elsewhere") << repository << "Org/M/blob/main/other/M-Q8_0.gguf"
                                         << "M-Q8_0.gguf + mmproj-M-bf16.gguf" << "";
    // A shard named by the link gets its own message, while shards met in a whole repository are
    // skipped and can at most leave no model at all.
    QTest::newRow("shard") << repository << "Org/M/blob/main/big/M-00001-of-00002.gguf" << ""
                           << "Split (multi-part) GGUF files are not supported. Choose a single-file quantization.";
    QTest::newRow("projector") << repository << "Org/M/blob/main/mmproj-M-f32.gguf" << ""
                               << "That file is not a GGUF model in this repository revision.";
    QTest::newRow("only shards") << QStringList{QString::fromStdString(hubEntry("M-00001-of-00002.gguf", 9))}
                                 << "Org/M" << "" << "No single-file GGUF model found in this repository.";
    QTest::newRow("no projector") << QStringList{QString::fromStdString(hubEntry("M.gguf", 9))} << "Org/M"
                                  << "M.gguf + -" << "";
    QTest::newRow("unmatched projector") << QStringList{QString::fromStdString(hubEntry("M.gguf", 9)),
                                                        QString::fromStdString(hubEntry("mmproj-a.gguf", 9)),
                                                        QString::fromStdString(hubEntry("mmproj-b.gguf", 9))}
                                         << "Org/M" << "M.gguf + mmproj-a.gguf" << "";
  }
  void hubChoices() {
    QFETCH(QStringList, entries);
    QFETCH(QString, link);
    QFETCH(QString, chosen);
    QFETCH(QString, failure);
    const std::optional<HuggingFaceLink> parsed = HuggingFaceLink::parse(link);
    QVERIFY(parsed);
    try {
      // The revision passed in is the one reported back, even where the link itself says "main".
      const RemoteGgufCandidates candidates = chooseRemoteGguf(hubListing(entries), *parsed, "r1");
      QCOMPARE(choiceText(candidates), chosen);
      QCOMPARE(candidates.repository, parsed->repository());
      QCOMPARE(candidates.revision, QString("r1"));
      QVERIFY(failure.isEmpty());
    } catch (const zelvan::ui::StorageFailure& refused) {
      // A row expecting success has an empty failure text, so an unexpected refusal fails here. In
      // the opposite case the comparison of the chosen files fails, because a row expecting a
      // refusal leaves that text empty.
      QCOMPARE(refused.message(), failure);
    }
  }

  // The hub's request addresses: the revision as one component, a file's
  // path segment by segment.
  void hubAddresses() {
    const QString base = "https://huggingface.co";
    const QString sha(40, 'c');
    QCOMPARE(zelvan::ui::modelHubRevisionUrl(base, "Org/Model.Name-GGUF", "main").toString(QUrl::FullyEncoded),
             QString("https://huggingface.co/api/models/Org/Model.Name-GGUF/revision/main"));
    // The slashes of the revision are encoded too, or the server would see three path components.
    // A bare question mark would begin the query.
    QCOMPARE(zelvan::ui::modelHubRevisionUrl(base, "Org/M", "refs/pr/1 x?").toString(QUrl::FullyEncoded),
             QString("https://huggingface.co/api/models/Org/M/revision/refs%2Fpr%2F1%20x%3F"));
    QCOMPARE(zelvan::ui::modelHubTreeUrl(base, "Org/M", sha).toString(QUrl::FullyEncoded),
             "https://huggingface.co/api/models/Org/M/tree/" + sha + "?recursive=true&blobs=true");
    // Here the slash between folder and file stays a separator, while "#" must become %23 because
    // it would otherwise start a fragment and cut the name short.
    QCOMPARE(zelvan::ui::modelHubFileUrl(base, "Org/M", sha, "q4/M Q4#1.gguf").toString(QUrl::FullyEncoded),
             "https://huggingface.co/Org/M/resolve/" + sha + "/q4/M%20Q4%231.gguf");
  }
};

ZELVAN_QT_TEST_MAIN(GgufRemoteTest)
#include "gguf_remote_test.moc"
