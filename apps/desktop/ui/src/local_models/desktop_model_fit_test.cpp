// The fit estimate of a remote model: the memory it is measured against,
// the context that would fit, the line the user reads, the model's
// identifier and quantization label, and the settings entry it installs.
#include "local_models/desktop_model_fit.h"

#include <QTest>

#include "channel/src/clock.h"
#include "qt_test.h"
#include "test_json.h"

using zelvan::ui::DesktopModelFit;
using zelvan::ui::DesktopGpu;
using zelvan::ui::DesktopGpuSnapshot;
using zelvan::ui::GgufMetadata;
using zelvan::ui::GpuMemoryKind;
using zelvan::ui::RemoteGgufFile;
using zelvan::ui::customDesktopModelIdFor;
using zelvan::ui::estimateDesktopFit;
using zelvan::ui::quantizationLabel;

namespace model_fit_fixture {

constexpr std::int64_t kGiB = 1073741824;
// 40 distinct-looking digits, so a revision that is cut or swapped shows up in the addresses
// compared below.
const QString kRevision = "0123456789abcdef0123456789abcdef01234567";

// 32 layers of 8 heads of 128 + 128: 69632 cache bytes per token, 8.5 GiB
// at 128K.
GgufMetadata shape(std::optional<QString> name = std::nullopt, std::optional<std::int64_t> fileType = std::nullopt) {
  // 32 × 8 × (128 + 128) gives 65536 cache values per token. q8_0 stores 32 values in 34 bytes,
  // which makes 69632 bytes.
  GgufMetadata metadata;
  metadata.architecture = "llama";
  metadata.name = std::move(name);
  metadata.blockCount = 32;
  metadata.headCount = 8;
  metadata.headCountKv = {8};
  metadata.keyLength = 128;
  metadata.valueLength = 128;
  metadata.fileType = fileType;
  return metadata;
}

// The default of 4 GiB keeps the sums easy to follow: the runtime share is 1 GiB plus the base of
// 0.75 GiB.
RemoteGgufFile modelFile(const QString& path = "Model.Name-Q4_K_M.gguf", std::int64_t bytes = 4 * kGiB) {
  return RemoteGgufFile{path, bytes, QString(64, 'a')};
}

DesktopGpu dedicatedGpu(const QString& label, std::int64_t available) {
  DesktopGpu gpu;
  // The label doubles as the id, so labels must differ within one snapshot to keep the devices
  // apart.
  gpu.id = label;
  gpu.label = label;
  gpu.backend = "vulkan";
  gpu.memoryKind = GpuMemoryKind::dedicated;
  gpu.availableBytes = available;
  return gpu;
}

}  // namespace model_fit_fixture

using namespace model_fit_fixture;

// Drives the estimate with made-up metadata and memory figures, without network or hardware. Most
// tests are tables whose rows Qt Test feeds to the function of the same name.
class DesktopModelFitTest : public QObject {
  Q_OBJECT

  channel::FakeClock clock_;

 private slots:
  // Where the estimate is measured, and what the user reads of it.
  void theBestMemoryDecidesTheFit_data() {
    // Qt Test checks that each streamed value has exactly the type of its column, which is why the
    // rows spell out std::optional and std::int64_t. Plain string literals are the exception and
    // become QString.
    QTest::addColumn<std::optional<std::int64_t>>("systemBytes");
    QTest::addColumn<std::vector<std::int64_t>>("gpuBytes");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("fits");
    QTest::addColumn<std::int64_t>("context");
    QTest::addColumn<QString>("summary");
    // Shared by all rows, because the model is the same and only the memory changes. The exact
    // sums are 1.75 GiB for the runtime and 14.25 GiB in total, shown with one decimal.
    const QString sizes = "weights 4.0 GiB + KV cache 8.5 GiB at 128K tokens (q8_0) + runtime 1.8 GiB = 14.3 GiB";
    QTest::newRow("nothing known") << std::optional<std::int64_t>() << std::vector<std::int64_t>{}
                                   << "CPU and system memory" << false << std::int64_t(0)
                                   << "Does not fit on CPU and system memory (0.0 GiB usable): " + sizes +
                                          ". The weights alone leave no room for a context.";
    // Of 20 GiB, 2 are held back and 18 are usable. Taking off 4 for the weights and 1.75 for the
    // runtime leaves 12.25 GiB for the cache, which is 188416 tokens in whole steps.
    QTest::newRow("system memory") << std::optional<std::int64_t>(20 * kGiB) << std::vector<std::int64_t>{}
                                   << "CPU and system memory" << true << std::int64_t(188416)
                                   << "Fits on CPU and system memory: " + sizes + " of 18.0 GiB usable.";
    // Both pools offer 18 GiB. Only a GPU with strictly more replaces system memory, so the target
    // stays.
    QTest::newRow("a GPU equal to system memory")
        << std::optional<std::int64_t>(20 * kGiB) << std::vector<std::int64_t>{20 * kGiB} << "CPU and system memory"
        << true << std::int64_t(188416) << "Fits on CPU and system memory: " + sizes + " of 18.0 GiB usable.";
    // System memory offers 2 GiB here. GPU 0 beats it, GPU 1 beats GPU 0, and GPU 2 merely equals
    // GPU 1 and so does not replace it.
    QTest::newRow("the larger of two GPUs")
        << std::optional<std::int64_t>(4 * kGiB) << std::vector<std::int64_t>{8 * kGiB, 20 * kGiB, 20 * kGiB}
        << "GPU 1" << true << std::int64_t(188416) << "Fits on GPU 1: " + sizes + " of 18.0 GiB usable.";
    // 8 GiB usable less 5.75 leaves 2.25 GiB, enough for 34695 tokens. Rounded down to a multiple
    // of 1024 that is 33792, shown as 33K: short of the 128K asked for, but above the 4096 from
    // which the summary names a figure.
    QTest::newRow("some context") << std::optional<std::int64_t>(10 * kGiB) << std::vector<std::int64_t>{}
                                  << "CPU and system memory" << false << std::int64_t(33792)
                                  << "Does not fit on CPU and system memory (8.0 GiB usable): " + sizes +
                                         ". About 33K tokens of context would fit.";
    // Unknown system memory does not stop a GPU from being chosen. The space left would hold over
    // 14 million tokens, so the result is the cap of 4194304.
    QTest::newRow("a huge GPU") << std::optional<std::int64_t>() << std::vector<std::int64_t>{1024 * kGiB}
                                << "GPU 0" << true << std::int64_t(4194304)
                                << "Fits on GPU 0: " + sizes + " of 921.6 GiB usable.";
  }
  void theBestMemoryDecidesTheFit() {
    QFETCH(std::optional<std::int64_t>, systemBytes);
    QFETCH(std::vector<std::int64_t>, gpuBytes);
    QFETCH(QString, target);
    QFETCH(bool, fits);
    QFETCH(std::int64_t, context);
    QFETCH(QString, summary);
    std::vector<DesktopGpu> gpus;
    for (std::size_t i = 0; i < gpuBytes.size(); ++i) {
      gpus.push_back(dedicatedGpu("GPU " + QString::number(i), gpuBytes[i]));
    }
    // Both memory arguments get the same figure, so a row describes system memory with one number.
    const DesktopGpuSnapshot snapshot(systemBytes, systemBytes, clock_, gpus);
    const DesktopModelFit fit =
        estimateDesktopFit(shape(), modelFile(), std::nullopt, "Org/Model.Name-GGUF", kRevision, snapshot);
    // 69632 bytes per token times 131072 tokens. It is written as a number, so that a change in
    // the cache formula is caught here and not repeated by the test.
    QCOMPARE(fit.kvCacheBytes, std::int64_t(9126805504));
    QCOMPARE(fit.runtimeBytes, std::int64_t(kGiB + 805306368));
    QCOMPARE(fit.estimatedBytes, 4 * kGiB + fit.kvCacheBytes + fit.runtimeBytes);
    QCOMPARE(fit.target, target);
    QCOMPARE(fit.fits, fits);
    QCOMPARE(fit.fittingContextTokens, context);
    QCOMPARE(fit.summary(), summary);
  }

  // A name of blanks only must act like a missing one, otherwise the label would begin with the
  // bare separator.
  void theLabelNamesTheModelAndItsQuantization_data() {
    QTest::addColumn<std::optional<QString>>("name");
    QTest::addColumn<QString>("label");
    QTest::newRow("no name") << std::optional<QString>() << "Model.Name-Q4_K_M";
    QTest::newRow("a blank name") << std::optional<QString>("  ") << "Model.Name-Q4_K_M";
    QTest::newRow("a name") << std::optional<QString>(" Model Name ") << "Model Name · Q4_K_M";
  }
  void theLabelNamesTheModelAndItsQuantization() {
    QFETCH(std::optional<QString>, name);
    QFETCH(QString, label);
    const DesktopGpuSnapshot snapshot(std::nullopt, std::nullopt, clock_);
    // File type 7 alone would give "Q8_0"; the labels expect "Q4_K_M" because the file name goes
    // first. The upper-case suffix checks that it is removed whatever its case.
    const DesktopModelFit fit = estimateDesktopFit(shape(name, 7), modelFile("Model.Name-Q4_K_M.GGUF"),
                                                   std::nullopt, "Org/Model.Name-GGUF", kRevision, snapshot);
    QCOMPARE(fit.label, label);
  }

  void identifiersAreLowerCaseWords_data() {
    QTest::addColumn<QString>("repository");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("id");
    QTest::newRow("plain") << "Org/Model.Name-GGUF" << "Model.Name-Q4_K_M.gguf"
                           << "hf-org-model-name-gguf-model-name-q4-k-m";
    // The folders of the file path are dropped, so only "M-F16" follows the repository.
    QTest::newRow("a sub-folder") << "Org/M" << "deep/dir/M-F16.GGUF" << "hf-org-m-m-f16";
    // The suffix comes off first, leaving "-/_-.", which collapses to one hyphen and then to
    // nothing. The fixed word takes its place, so the id is still valid.
    QTest::newRow("only marks") << "-/_" << "..gguf" << "hf-model";
    // "o-", 75 letters, "-" and "b" make 79 characters. Cutting to 78 leaves the hyphen last, and
    // it goes too, so 77 remain after the prefix.
    QTest::newRow("long, cut before a dash") << "o/" + QString(75, 'a') << "b.gguf" << "hf-o-" + QString(75, 'a');
    QTest::newRow("long") << QString(100, 'x') << "y.gguf" << "hf-" + QString(78, 'x');
  }
  void identifiersAreLowerCaseWords() {
    QFETCH(QString, repository);
    QFETCH(QString, file);
    QFETCH(QString, id);
    QCOMPARE(customDesktopModelIdFor(repository, file), id);
    QVERIFY(id.size() <= 81 && !id.endsWith('-'));
  }

  void quantizationsComeFromTheNameThenTheFileType_data() {
    QTest::addColumn<std::optional<std::int64_t>>("fileType");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("label");
    QTest::newRow("name over type") << std::optional<std::int64_t>(7) << "m-Q4_K_M.gguf" << "Q4_K_M";
    QTest::newRow("lower case") << std::optional<std::int64_t>() << "m-iq2_xs.gguf" << "IQ2_XS";
    // The type would say "F16". The match begins at the earliest position, so "BF16" is found
    // before the "F16" inside it.
    QTest::newRow("bf16") << std::optional<std::int64_t>(1) << "m-bf16.gguf" << "BF16";
    QTest::newRow("mxfp4") << std::optional<std::int64_t>() << "m-mxfp4.gguf" << "MXFP4";
    QTest::newRow("by type") << std::optional<std::int64_t>(15) << "model.gguf" << "Q4_K_M";
    QTest::newRow("type 18") << std::optional<std::int64_t>(18) << "model.gguf" << "Q6_K";
    // A type outside the table gives the same label as no type at all.
    QTest::newRow("unknown type") << std::optional<std::int64_t>(99) << "model.gguf" << "GGUF";
    QTest::newRow("no type") << std::optional<std::int64_t>() << "model.gguf" << "GGUF";
  }
  void quantizationsComeFromTheNameThenTheFileType() {
    QFETCH(std::optional<std::int64_t>, fileType);
    QFETCH(QString, file);
    QFETCH(QString, label);
    QCOMPARE(quantizationLabel(fileType, file), label);
  }

  // The entry names each file by its bare name, under the hub's top level.
  void theEntryListsTheModelAndItsProjector() {
    const DesktopGpuSnapshot snapshot(std::int64_t(20 * kGiB), std::int64_t(20 * kGiB), clock_);
    const RemoteGgufFile projector{"vision/mmproj-f16.gguf", 700, QString(64, 'b')};
    // "M.gguf" names no quantization, so the "Q4_K_M" expected below comes from file type 15.
    const DesktopModelFit fit = estimateDesktopFit(shape(std::nullopt, 15), modelFile("sub/M.gguf", 5000),
                                                   projector, "Org/Model.Name-GGUF", kRevision, snapshot);
    QCOMPARE(fit.id, QString("hf-org-model-name-gguf-m"));
    const QString base = "HUB/Org/Model.Name-GGUF/resolve/" + kRevision + "/";
    // "REV", "A", "B", "MODEL", "PROJECTOR" and the 0 are only placeholders that the lines below
    // overwrite. The rest of the text is compared as it stands.
    core::json::Value expected = desktop_testing::json(
        R"({"label":"M","repository":"Org/Model.Name-GGUF","revision":"REV","quantization":"Q4_K_M",)"
        R"("files":[{"role":"model","file":"M.gguf","bytes":5000,"sha256":"A","url":"MODEL"},)"
        R"({"role":"projector","file":"mmproj-f16.gguf","bytes":700,"sha256":"B","url":"PROJECTOR"}],)"
        R"("estimated_bytes":0})");
    expected.set("revision", kRevision.toStdString());
    // A reference into `expected`, so the edits through it change the value that is compared.
    auto& files = expected.find("files")->as_array();
    files[0].set("sha256", std::string(64, 'a'));
    files[0].set("url", (base + "M.gguf").toStdString());
    files[1].set("sha256", std::string(64, 'b'));
    files[1].set("url", (base + "mmproj-f16.gguf").toStdString());
    expected.set("estimated_bytes", fit.estimatedBytes);
    QCOMPARE(desktop_testing::text(fit.spec("HUB")), desktop_testing::text(expected));
    // The expected entry borrowed its total from the fit itself, so the sum is checked on its own
    // here, with the projector's 700 bytes included.
    QCOMPARE(fit.estimatedBytes, std::int64_t(5000 + 700) + fit.kvCacheBytes + fit.runtimeBytes);
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(DesktopModelFitTest)
#include "desktop_model_fit_test.moc"
