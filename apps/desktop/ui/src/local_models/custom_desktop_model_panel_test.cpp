// The custom model panel offscreen over a controller whose hub is a
// loopback TLS fake: the requests a check makes, what each state of the
// check shows, the choice among several files, the lock, and the install
// that the download button starts.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <memory>

#include "accessible_names.h"
#include "fake_chat_server.h"
#include "home/screen_inputs.h"
#include "local_models/custom_desktop_model_panel.h"
#include "local_models/model_hub.h"
#include "qt_test.h"
#include "testing/controller_rig.h"
#include "testing/gguf_writer.h"
#include "widget_lookup.h"

using zelvan::testing::ChatReply;
using zelvan::testing::FakeChatServer;
using zelvan::ui::CustomDesktopModelPanel;
using zelvan::ui::StandInDesktopModelSetup;

namespace custom_panel_fixture {

using namespace controller_fixture;

// One GiB as a 64-bit value, so that products such as 32 * kPanelGiB, which is 34359738368, do not
// overflow an int.
constexpr std::int64_t kPanelGiB = 1073741824;
const QByteArray kPanelSha = "89abcdef0123456789abcdef0123456789abcdef";
const QByteArray kPanelRepository = "/api/models/Org/Model.Name-GGUF";
// The listing is asked for at the commit and not at the branch name. The query belongs to the path
// that the tests compare, so its parameters and their order count.
const QByteArray kPanelTree = kPanelRepository + "/tree/" + kPanelSha + "?recursive=true&blobs=true";

// Lets JSON be written with single quotes. Each one is replaced, so the text must not contain an
// apostrophe of its own.
QByteArray panelQuoted(QByteArray text) { return text.replace('\'', '"'); }

// One entry of the hub's listing. The outer size of 10 differs from the size under "lfs" on
// purpose of the data: the panel's "5.0 GiB" can come from the latter alone. The digest is one
// character repeated to the 64 of a SHA-256 in hex.
QByteArray panelListed(const QByteArray& path, std::int64_t bytes, char digest) {
  return panelQuoted("{'type':'file','path':'" + path + "','size':10,'lfs':{'size':" +
                     QByteArray::number(static_cast<qint64>(bytes)) + ",'oid':'" + QByteArray(64, digest) + "'}}");
}

// The model files of a tree, then a projector.
QByteArray panelTree(const std::vector<QByteArray>& listed) {
  // Each model entry brings its own comma and the projector closes the array, so an empty list
  // still gives valid JSON.
  QByteArray tree = "[";
  for (const QByteArray& entry : listed) tree += entry + ",";
  return tree + panelListed("mmproj-bf16.gguf", 700, 'd') + "]";
}

const QByteArray kQ4 = panelListed("Model.Name-Q4_K_M.gguf", 5 * kPanelGiB, 'a');
const QByteArray kQ8 = panelListed("Model.Name-Q8_0.gguf", 9 * kPanelGiB, 'b');

// A header of 32 layers with 8 key/value heads of 128: about 8.5 GiB of
// 8-bit cache at 128K tokens.
QByteArray panelHeader(std::optional<std::uint32_t> trained) {
  ggml_runtime::testing::TempDir dir;
  ggml_runtime::testing::GgufWriter writer;
  // The cache size follows from these numbers: 4096 / 32 is 128 values a head, times 8 heads is
  // 1024 for keys and as many for values, times 32 layers is 65536 values a token. At 131072
  // tokens that is 8 Gi values, and ggml's 8-bit blocks take 34 bytes for 32 values, which gives
  // 8.5 GiB.
  writer.set_string("general.architecture", "llama")
      .set_string("general.name", "Model Name")
      .set_u32("llama.block_count", 32)
      .set_u32("llama.attention.head_count", 32)
      .set_u32("llama.attention.head_count_kv", 8)
      .set_u32("llama.embedding_length", 4096);
  // Without a value the key is left out of the header altogether, which is how a model with no
  // stated trained context looks.
  if (trained) writer.set_u32("llama.context_length", *trained);
  writer.write(dir / "m.gguf");
  QFile file(QString::fromStdString((dir / "m.gguf").string()));
  if (!file.open(QIODevice::ReadOnly)) qFatal("cannot read the header");
  return file.readAll();
}

// The first MiB of a model file whose header is `header`.
ChatReply panelPrefix(const QByteArray& header) {
  ChatReply reply;
  reply.status = 206;
  QByteArray body = header;
  // Pads with zeros to 1048576 bytes, the length of the range 0-1048575 that a check asks for. The
  // header must be shorter than that, or the padding would have a negative size.
  body.append(QByteArray((1 << 20) - body.size(), '\0'));
  reply.headers.emplace_back("Content-Length", QByteArray::number(body.size()));
  reply.pieces.push_back({body});
  return reply;
}

// The path of a file at the commit that the revision request answered, so that listing and file
// belong to the same state of the repository.
QByteArray panelResolve(const QByteArray& file) { return "/Org/Model.Name-GGUF/resolve/" + kPanelSha + "/" + file; }

// A controller whose hub is the fake, whose GPU probe answers one GPU with
// `gpuBytes` of dedicated memory free, over the scripted engine.
struct PanelRig {
  // The platform callback runs while rig is being built and uses certificates, server and hub, so
  // these are declared before rig. It also stores `this` in the probe, so a PanelRig must stay
  // where it was made.
  PanelRig()
      : rig(true, FakeNotebook::answers("call", {kSettings.c_str(), kSettings.c_str()}), false, nullptr,
            [this](zelvan::ui::ControllerPlatform& platform) {
              QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
              // The fake's own authority replaces the default ones for the hub's connections, as
              // its certificate is made for the test.
              trust.setCaCertificates({certificates.authority});
              hub = std::make_unique<zelvan::ui::HuggingFaceGguf>(*platform.clock, server->url(QString()), trust);
              platform.remoteModels = hub.get();
              platform.gpuProbe = [this](QString, QString) { return probe(); };
            }) {
    const QString runtime = rig.root.filePath("runtime");
    // The manifest names this probe file, so it has to exist in the runtime folder. The answer
    // itself comes from probe() below, through platform.gpuProbe.
    writeFile(runtime + "/vulkan/gpu_probe");
    QFile manifest(runtime + "/manifest.json");
    if (!manifest.open(QIODevice::WriteOnly)) qFatal("cannot write the manifest");
    manifest.write(panelQuoted("{'schema':1,'models':[],'runtime':{'variants':[{'backend':'vulkan','probe':'vulkan/"
                               "gpu_probe'}]}}"));
    // Closing writes out the buffered manifest before settingsChanged() points the controller at
    // the folder.
    manifest.close();
    Value settings = Value::object();
    settings.set("desktop_ai_root", runtime.toStdString());
    rig.controller->settingsChanged(settings);
    server->route(kPanelRepository + "/revision/main", ChatReply::json(panelQuoted("{'sha':'" + kPanelSha + "'}")));
    panel = std::make_unique<CustomDesktopModelPanel>(zelvan::ui::customDesktopModelSource(*rig.controller));
    panel->resize(600, 900);
    open();
  }
  // Opens the section, closed at first.
  void open() { control(CustomDesktopModelPanel::kTitle)->click(); }

  // Reads gpuBytes when it is called, so a test may change the memory after building the rig, as
  // long as it does so before the check. Total and available are equal: nothing else uses the GPU.
  QCoro::Task<Value> probe() {
    Value device = parsed(R"({"id":"g0","label":"Test GPU","backend":"vulkan","memory_kind":"dedicated"})");
    device.set("total_bytes", gpuBytes);
    device.set("available_bytes", gpuBytes);
    Value answer = parsed(R"({"schema":1,"devices":[]})");
    answer.find("devices")->push(std::move(device));
    co_return answer;
  }

  template <class T = QAbstractButton>
  T* control(const QString& name) const {
    // Looks the widget up in the panel by name. Texts such as "Check fit" change with the state,
    // so a lookup also tests which state is shown.
    return desktop_testing::named<T>(panel.get(), name);
  }
  // The file list, found as a screen reader does on this platform: by the
  // label that names it (its name is its current entry).
  QComboBox* fileList() const {
    // The panel is not shown in these tests, so isVisibleTo() is used: it tells whether the label
    // would be visible if the panel were. Null means that no file list is offered.
    for (QLabel* label : panel->findChildren<QLabel*>()) {
      if (label->isVisibleTo(panel.get()) && label->text() == CustomDesktopModelPanel::kFileLabel) {
        return qobject_cast<QComboBox*>(label->buddy());
      }
    }
    return nullptr;
  }
  QStringList texts() const { return desktop_testing::shownTexts(panel.get()); }
  std::vector<QByteArray> paths() const {
    std::vector<QByteArray> seen;
    for (const auto& request : server->requests()) seen.push_back(request.path);
    return seen;
  }
  // Types the link and presses the check button; the check then ends.
  void check(const QString& link) {
    // The button is found by its idle text, so no check may be running when this is called.
    control<QLineEdit>(CustomDesktopModelPanel::kLinkLabel)->setText(link);
    control("Check fit")->click();
    settle();
  }
  void settle() {
    // Runs the event loop until the controller reports no check. A link refused without a request
    // has ended already, and then this returns quickly.
    QVERIFY(zelvan::testing::runUntil([this] { return !rig.controller->checkingRemoteGguf(); }));
  }
  // The engine's commands, as their "op"s.
  QStringList ops() {
    QStringList seen;
    const Value calls = rig.scriptedCalls();
    for (const Value& call : calls.as_array()) {
      // Other scripted functions are skipped; for a "call" the text is itself JSON, and its "op"
      // names the command.
      if (call.find("fn")->as_string() == "call") {
        seen << QString::fromStdString(parsed(call.find("text")->as_string()).find("op")->as_string());
      }
    }
    return seen;
  }

  // The rig scripts this empty answer twice, which serves the two commands of one installation,
  // "settings" and "patch_settings".
  static inline const std::string kSettings = okEnvelope("{}");
  // The order of these members is a rule: the server needs the certificates, the hub is given the
  // server's address while rig is built, and the panel reads from rig's controller. Destruction
  // runs backwards, so the panel goes first and the server outlives the hub and the controller.
  zelvan::testing::TestCertificates certificates = zelvan::testing::makeTestCertificates();
  std::unique_ptr<FakeChatServer> server =
      std::make_unique<FakeChatServer>(certificates.server, certificates.serverKey);
  std::unique_ptr<zelvan::ui::HuggingFaceGguf> hub;
  std::int64_t gpuBytes = 32 * kPanelGiB;
  Rig rig;
  std::unique_ptr<CustomDesktopModelPanel> panel;
};

QString slashes() { return QString(2, QLatin1Char('/')); }

}  // namespace custom_panel_fixture

using namespace custom_panel_fixture;

// Each test builds its own PanelRig, so routes, recorded requests and engine calls do not carry
// over. Routes for the listing and the files are set before the check that needs them.
class CustomDesktopModelPanelTest : public QObject {
  Q_OBJECT

 private slots:
  // One model in the repository: the revision, the listing and the first
  // MiB of the file are asked for, the estimate is shown at once, and the
  // download button saves the entry and sets the model up.
  void aCheckedModelIsShownAndInstalled() {
    PanelRig s;
    s.server->route(kPanelTree, ChatReply::json(panelTree({kQ4})));
    s.server->route(panelResolve("Model.Name-Q4_K_M.gguf"), panelPrefix(panelHeader(131072)));
    s.check("Org/Model.Name-GGUF");
    // The order shows the dependency: the commit is needed for the listing, and the listing for
    // the file.
    QCOMPARE(s.paths(), (std::vector<QByteArray>{kPanelRepository + "/revision/main", kPanelTree,
                                                 panelResolve("Model.Name-Q4_K_M.gguf")}));
    const auto& read = s.server->requests().back();
    // The last byte of a range is included, so this is exactly 1 MiB. The identity encoding keeps
    // the bytes uncompressed, so that they are the file's own first bytes.
    QCOMPARE(read.header("range"), QByteArray("bytes=0-1048575"));
    QCOMPARE(read.header("accept-encoding"), QByteArray("identity"));
    // The projector is in the listing too but does not count as a choice, so one model needs no
    // list.
    QVERIFY(!s.fileList());
    const QStringList texts = s.texts();
    // "Model Name" with a space is the header's general.name, while the file name has a dot there.
    // The quantization appears in the file name alone, as this header holds no such entry.
    QVERIFY2(texts.contains("Model Name · Q4_K_M · llama · 32 layers · trained context 128K · text and images"),
             qPrintable(texts.join('\n')));
    QVERIFY(texts.contains(s.rig.controller->remoteGgufFit()->summary()));
    QVERIFY(s.rig.controller->remoteGgufFit()->summary().startsWith("Fits on Test GPU: weights 5.0 GiB"));
    QVERIFY(!texts.join('\n').contains("shorter context"));
    QVERIFY(desktop_testing::misnamedButtons(s.panel.get()).isEmpty());
    // A check by itself sends the engine no command; the first ones follow the click below.
    QVERIFY(s.ops().isEmpty());

    // The sum is 5 GiB and the projector's 700 bytes, which still rounds to 5.0.
    QAbstractButton* download = s.control("Download 5.0 GiB and use this model");
    QVERIFY(download && download->isEnabled());
    download->click();
    // The id is built from owner, repository and file name without its ending, in lower case with
    // dots and underscores turned into dashes.
    const QString id = "hf-org-model-name-gguf-model-name-q4-k-m";
    // The click starts the installation detached, so the test waits for its last step, the start
    // of the setup, before it looks at the commands.
    QVERIFY(zelvan::testing::runUntil([&s] { return !callsOf(*s.rig.record, "DesktopModelSetup.start").empty(); }));
    QCOMPARE(s.ops(), (QStringList{"settings", "patch_settings"}));
    QCOMPARE(callsOf(*s.rig.record, "DesktopModelSetup.start"),
             std::vector<QString>{"DesktopModelSetup.start " + id + " download"});
  }

  // The trained context and the memory decide the line, the note and the
  // button.
  void theEstimateTellsContextAndFit_data() {
    QTest::addColumn<std::optional<std::uint32_t>>("trained");
    QTest::addColumn<std::int64_t>("gpuBytes");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("note");
    QTest::addColumn<QString>("button");
    const QString model = "Model Name · Q4_K_M · llama · 32 layers";
    const QString fits = "Download 5.0 GiB and use this model";
    // 32768 is below the requested context, so the note appears. The model still fits: 5 GiB of
    // weights and about 8.5 GiB of cache are well under 32 GiB.
    QTest::newRow("trained for 32K") << std::optional<std::uint32_t>(32768) << 32 * kPanelGiB
                                     << model + " · trained context 32K · text and images" << true << fits;
    QTest::newRow("no trained context") << std::optional<std::uint32_t>() << 32 * kPanelGiB
                                        << model + " · text and images" << false << fits;
    // Here the same 13.5 GiB or so meet 12 GiB of GPU memory. The trained context equals the
    // requested one, so there is no note.
    QTest::newRow("too large") << std::optional<std::uint32_t>(131072) << 12 * kPanelGiB
                               << model + " · trained context 128K · text and images" << false
                               << CustomDesktopModelPanel::kDoesNotFit;
  }
  void theEstimateTellsContextAndFit() {
    QFETCH(std::optional<std::uint32_t>, trained);
    QFETCH(std::int64_t, gpuBytes);
    QFETCH(QString, line);
    QFETCH(bool, note);
    QFETCH(QString, button);
    PanelRig s;
    // Set before the check, because the probe reads the figure only when it is asked.
    s.gpuBytes = gpuBytes;
    s.server->route(kPanelTree, ChatReply::json(panelTree({kQ4})));
    s.server->route(panelResolve("Model.Name-Q4_K_M.gguf"), panelPrefix(panelHeader(trained)));
    s.check("Org/Model.Name-GGUF");
    const QStringList texts = s.texts();
    QVERIFY2(texts.contains(line), qPrintable(texts.join('\n')));
    QCOMPARE(texts.contains("Note: this model was trained for a shorter context than 128K tokens; llama.cpp will "
                            "still allocate the requested context."),
             note);
    QAbstractButton* download = s.control(button);
    QVERIFY(download);
    QCOMPARE(download->isEnabled(), button != CustomDesktopModelPanel::kDoesNotFit);
    if (!download->isEnabled()) {
      // The estimate names a smaller context that would fit. The pattern leaves the number open,
      // so the test does not depend on the estimate's exact reserve.
      QVERIFY(texts.join('\n').contains(QRegularExpression("About \\d+K tokens of context would fit\\.")));
      // A disabled button ignores click(). The events are processed so that work started by
      // mistake would have a chance to reach the engine before the commands are looked at.
      download->click();
      QCoreApplication::processEvents();
      QVERIFY(s.ops().isEmpty());
    }
  }

  // Several models: the list and the choose-one text until a file is
  // chosen; the choice is checked without listing the repository again,
  // and a panel made anew shows the last check with an empty field, from
  // which a choice still uses the listing.
  void severalModelsWaitForAChoice() {
    PanelRig s;
    s.server->route(kPanelTree, ChatReply::json(panelTree({kQ8, kQ4})));
    s.server->route(panelResolve("Model.Name-Q8_0.gguf"), panelPrefix(panelHeader(131072)));
    s.server->route(panelResolve("Model.Name-Q4_K_M.gguf"), panelPrefix(panelHeader(131072)));
    s.check("https:" + slashes() + "huggingface.co/Org/Model.Name-GGUF");
    const QString chooseText = "This repository has several quantizations. Choose one to check it.";
    auto* files = s.fileList();
    QVERIFY(files);
    QCOMPARE(files->count(), 2);
    // The hub listed the 8-bit file first, so the entries do not simply follow the order of the
    // listing. The indexes used below are those of this list.
    QCOMPARE(files->itemText(0), QString("Model.Name-Q4_K_M.gguf · 5.0 GiB"));
    QCOMPARE(files->itemText(1), QString("Model.Name-Q8_0.gguf · 9.0 GiB"));
    QCOMPARE(files->currentIndex(), -1);
    QCOMPARE(files->objectName(), "custom-gguf-" + QString(kPanelSha));
    QVERIFY(s.texts().contains(chooseText));
    QVERIFY(!s.rig.controller->remoteGgufFit());

    // Emitted directly, since setting the index from code would not send activated, the signal
    // that choose() is connected to.
    emit files->activated(1);
    s.settle();
    // One more request than before, for the file's first bytes; neither the revision nor the
    // listing is fetched again.
    QCOMPARE(s.paths(), (std::vector<QByteArray>{kPanelRepository + "/revision/main", kPanelTree,
                                                 panelResolve("Model.Name-Q8_0.gguf")}));
    // The check redrew the panel and with it made a new combo box, so the earlier pointer must not
    // be used any more.
    files = s.fileList();
    QCOMPARE(files->currentIndex(), 1);
    QVERIFY(!s.texts().contains(chooseText));
    QVERIFY(s.control("Download 9.0 GiB and use this model"));
    for (QWidget* widget : s.panel->findChildren<QWidget*>()) {
      const bool control = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                           qobject_cast<QComboBox*>(widget);
      if (control && widget->isVisibleTo(s.panel.get())) QVERIFY(!desktop_testing::accessibleName(widget).isEmpty());
    }
    QVERIFY(desktop_testing::misnamedButtons(s.panel.get()).isEmpty());

    // The new panel is complete before the assignment destroys the old one. It starts with its
    // section closed, hence the second open().
    s.panel = std::make_unique<CustomDesktopModelPanel>(zelvan::ui::customDesktopModelSource(*s.rig.controller));
    s.open();
    QVERIFY(s.control<QLineEdit>(CustomDesktopModelPanel::kLinkLabel)->text().isEmpty());
    QVERIFY(s.control("Download 9.0 GiB and use this model"));
    emit s.fileList()->activated(0);
    s.settle();
    // The three earlier requests and one for the newly chosen file. With the field empty, choose()
    // passed the listed repository as the link, and the listing was used again.
    QCOMPARE(s.paths().size(), std::size_t(4));
    QCOMPARE(s.paths().back(), panelResolve("Model.Name-Q4_K_M.gguf"));
    QVERIFY(s.control("Download 5.0 GiB and use this model"));
  }

  // Links that are refused and hub answers that end the check show their
  // sentence, and nothing reaches the engine.
  void refusedChecksShowWhy_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QByteArray>("tree");
    QTest::addColumn<int>("treeStatus");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("requests");
    const QByteArray listed = panelTree({kQ4});
    // The request counts tell how far a check got: 0 means that the link was refused before the
    // network was used, and 2 that it ended after the revision and the listing, without reading a
    // file.
    QTest::newRow("not a hub link")
        << "http:" + slashes() + "hub/x/y" << listed << 200
        << "Paste a Hugging Face repository or .gguf file link (https:" + slashes() + "huggingface.co/owner/repo/...)."
        << 0;
    QTest::newRow("a gated repository") << "Org/Model.Name-GGUF" << QByteArray() << 403
                                        << "This repository is gated or private. Only public models can be added here."
                                        << 2;
    QTest::newRow("a shard")
        << "Org/Model.Name-GGUF/blob/main/M-00001-of-00002.gguf"
        << panelTree({panelListed("M-00001-of-00002.gguf", 10, 'e'), panelListed("M-00002-of-00002.gguf", 10, 'f')})
        << 200 << "Split (multi-part) GGUF files are not supported. Choose a single-file quantization." << 2;
    QTest::newRow("the projector") << "Org/Model.Name-GGUF/blob/main/mmproj-bf16.gguf" << listed << 200
                                   << "That file is not a GGUF model in this repository revision." << 2;
  }
  void refusedChecksShowWhy() {
    QFETCH(QString, link);
    QFETCH(QByteArray, tree);
    QFETCH(int, treeStatus);
    QFETCH(QString, error);
    QFETCH(int, requests);
    PanelRig s;
    s.server->route(kPanelTree, ChatReply::json(tree, treeStatus));
    s.check(link);
    QVERIFY2(s.texts().contains(error), qPrintable(s.texts().join('\n')));
    QCOMPARE(s.server->requests().size(), std::size_t(requests));
    QVERIFY(!s.fileList());
    QVERIFY(s.ops().isEmpty());
    // The button has its idle text and is enabled again, so another link can be tried after a
    // refusal.
    QVERIFY(s.control("Check fit")->isEnabled());
  }

  // While the controller is busy, a check runs or model setup runs, every
  // control of the panel is disabled.
  void lockedWhileBusyCheckingOrSettingUp_data() {
    QTest::addColumn<QString>("cause");
    QTest::newRow("busy") << "busy";
    QTest::newRow("checking") << "checking";
    QTest::newRow("setting up") << "setup";
  }
  void lockedWhileBusyCheckingOrSettingUp() {
    QFETCH(QString, cause);
    PanelRig s;
    s.server->route(kPanelTree, ChatReply::json(panelTree({kQ8, kQ4})));
    s.server->route(panelResolve("Model.Name-Q4_K_M.gguf"), panelPrefix(panelHeader(131072)));
    s.check("Org/Model.Name-GGUF");
    // Checks one file first, so that the file list and the download button are both there when the
    // lock is tested.
    emit s.fileList()->activated(0);
    s.settle();
    QVERIFY(s.control("Download 5.0 GiB and use this model")->isEnabled());

    Latch gate;
    bool ran = false;
    if (cause == "busy") {
      // The work waits at the gate, which keeps the controller busy for as long as the test needs.
      zelvan::ui::runDetached(s.rig.controller->perform([gate, &ran]() { return gated(gate, &ran); }));
      QVERIFY(s.rig.controller->busy());
    } else if (cause == "checking") {
      ChatReply held = panelPrefix(panelHeader(131072));
      // The server keeps back even the head of this answer, so the check stays unfinished until
      // release().
      held.headHeld = true;
      s.server->route(panelResolve("Model.Name-Q8_0.gguf"), held);
      emit s.fileList()->activated(1);
      QVERIFY(s.rig.controller->checkingRemoteGguf());
      QVERIFY(s.control("Checking…"));
      QVERIFY(s.panel->findChild<QProgressBar*>()->isVisibleTo(s.panel.get()));
    } else {
      static_cast<StandInDesktopModelSetup&>(s.rig.controller->desktopModelSetup()).busy = true;
      s.panel = std::make_unique<CustomDesktopModelPanel>(zelvan::ui::customDesktopModelSource(*s.rig.controller));
      s.open();
    }
    int controls = 0;
    for (QWidget* widget : s.panel->findChildren<QWidget*>()) {
      // Buttons are narrowed to QPushButton here, unlike in the naming test above: redraw() locks
      // the panel's own controls, not the title that opens the section.
      const bool control = qobject_cast<QPushButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                           qobject_cast<QComboBox*>(widget);
      if (control && widget->isVisibleTo(s.panel.get())) {
        controls += 1;
        QVERIFY2(!widget->isEnabled(), qPrintable(desktop_testing::accessibleName(widget)));
      }
    }
    // Keeps the loop from passing because it found nothing: the link field, the check button and
    // the file list are there at the least.
    QVERIFY(controls >= 3);
    if (cause == "busy") {
      gate.open();
      // The gated work writes to the local `ran`, so it has to finish before the test returns.
      QVERIFY(zelvan::testing::runUntil([&ran] { return ran; }));
    } else if (cause == "checking") {
      // The fourth request is the held one, after the revision, the listing and the first file.
      // Releasing waits until the server has seen it.
      QVERIFY(zelvan::testing::runUntil([&s] { return s.paths().size() == 4; }));
      s.server->release();
      s.settle();
      QVERIFY(s.control("Download 9.0 GiB and use this model")->isEnabled());
    }
  }
};

ZELVAN_QT_TEST_MAIN(CustomDesktopModelPanelTest)
#include "custom_desktop_model_panel_test.moc"
