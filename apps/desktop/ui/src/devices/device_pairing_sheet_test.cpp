// The pairing sheet over a scripted connection and engine, offscreen: what
// it shows for each state of the invitation and the connection, which
// controls it enables, the QR image it draws, and how its dialog closes.
#include <QAbstractButton>
#include <QLabel>
#include <QMouseEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <qrencode.h>

#include "devices/device_pairing_sheet.h"
#include "qt_test.h"
#include "testing/device_pairing_rig.h"
#include "testing/device_sync_rig.h"

using namespace device_pairing_fixture;
using zelvan::ui::DevicePairingDialog;
using zelvan::ui::DevicePairingSheet;

namespace pairing_sheet_fixture {

// Adds a shown sheet to the pairing rig. The sheet is built on the rig's pairing by reference, and
// as a member of the derived struct it is destroyed before the base's pairing, so it never
// outlives what it refers to.
struct SheetRig : PairingRig {
  std::unique_ptr<DevicePairingSheet> sheet;
  explicit SheetRig(bool withClock = true) : PairingRig(withClock) {
    sheet = std::make_unique<DevicePairingSheet>(*pairing, nullptr);
    sheet->show();
  }
  // Takes the first button with exactly this text, hidden or not, which lets a test ask whether a
  // hidden button is enabled. An unknown text gives nullptr, and callers that dereference the
  // result rely on the button existing.
  QAbstractButton* button(const QString& text) const {
    for (QAbstractButton* found : sheet->findChildren<QAbstractButton*>()) {
      if (found->text() == text) return found;
    }
    return nullptr;
  }
  // Visibility is asked relative to the sheet, so a widget counts as showing when neither it nor a
  // parent below the sheet is hidden. Labels are searched first, then the first button of that
  // text.
  bool showing(const QString& text) const {
    for (QLabel* label : sheet->findChildren<QLabel*>()) {
      if (label->text() == text && label->isVisibleTo(sheet.get())) return true;
    }
    QAbstractButton* found = button(text);
    return found != nullptr && found->isVisibleTo(sheet.get());
  }
  QLabel* qrLabel() const { return sheet->findChild<QLabel*>("pairing-qr"); }
  bool qrShown() const { return qrLabel()->isVisibleTo(sheet.get()); }
};

const QString kSheetShow = QStringLiteral("Show pairing QR");
const QString kSheetAnother = QStringLiteral("Pair another device");
const QString kSheetCancel = QStringLiteral("Cancel invitation");

// The encoder's dark modules of `text`, row by row.
std::vector<bool> sheetModules(const QString& text, int& width) {
  // The bytes stay in a named variable because the encoder reads them through a plain
  // zero-terminated pointer. Version 0 lets it choose the smallest symbol that fits, at error
  // correction level M.
  const QByteArray bytes = text.toUtf8();
  QRcode* code = QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  width = code->width;
  std::vector<bool> dark;
  // Only the lowest bit of a module byte tells dark from light; the other bits describe the
  // module's role in the symbol and must be masked off.
  for (int index = 0; index < width * width; ++index) dark.push_back((code->data[index] & 1) != 0);
  QRcode_free(code);
  return dark;
}

}  // namespace pairing_sheet_fixture

using namespace pairing_sheet_fixture;

class DevicePairingSheetTest : public QObject {
  Q_OBJECT

 private slots:
  void theLayoutFollowsTheInvitation() {
    SheetRig rig;
    QVERIFY(rig.showing("Pair with QR"));
    QVERIFY(rig.showing(kSheetShow));
    QVERIFY(rig.button(kSheetShow)->isEnabled());
    QVERIFY(!rig.qrShown());
    QVERIFY(!rig.showing("Waiting for the other device\u2026"));
    QVERIFY(rig.showing("Close"));

    rig.created();
    QVERIFY(rig.qrShown());
    QVERIFY(!rig.showing(kSheetShow));
    QVERIFY(rig.showing("Private invitation \u00b7 expires after five minutes"));
    QVERIFY(rig.showing(kSheetCancel));
    QVERIFY(rig.showing("Waiting for the other device\u2026"));
    QCOMPARE(rig.qrLabel()->accessibleName(), DevicePairingSheet::kQrName);

    // The status alone ends the invitation here: a paired phase needs no exchange with the account
    // service, so the poll finishes without a scripted answer.
    rig.engine.answers["pairing/status"].data = json(R"({"id":"I1","phase":"paired"})");
    wait(rig.pairing->poll());
    QVERIFY(rig.showing("Devices paired"));
    QVERIFY(rig.showing(kSheetAnother));
    QVERIFY(!rig.qrShown());
    QVERIFY(!rig.showing(kSheetCancel));
    QVERIFY(!rig.showing("Waiting for the other device\u2026"));
    QVERIFY(rig.showing("Done"));
    QVERIFY(rig.showing("These devices can share securely when your account is active and both devices are "
                        "reachable."));
  }

  void aPausedConnectionShowsWhy_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("notice");
    QTest::newRow("capturing") << "capturing" << "Pairing pauses while recording. Your audio keeps recording.";
    QTest::newRow("background") << "background" << "Return to this screen to pair a device.";
    QTest::newRow("no active account") << "inactive" << "Connect to your active account to pair a device.";
  }
  void aPausedConnectionShowsWhy() {
    QFETCH(QString, state);
    QFETCH(QString, notice);
    SheetRig rig;
    rig.created();
    // Each row changes one condition after the invitation exists, so the QR must give way to the
    // notice while the invitation is kept for later.
    if (state == "capturing") rig.sync->setCapturing(true);
    if (state == "background") rig.sync->setForeground(false);
    if (state == "inactive") rig.report(patched(pairingStatus(), R"({"active":false})"));
    QVERIFY(rig.showing(notice));
    QVERIFY(!rig.qrShown());
    QVERIFY(rig.showing(kSheetShow));
    QVERIFY(!rig.button(kSheetShow)->isEnabled());
    // The invitation itself stays.
    QCOMPARE(text(*rig.pairing->invitation().find("id")), std::string("\"I1\""));
  }

  void aBusyPairingLeavesOnlyCancelEnabled() {
    SheetRig rig;
    rig.created();
    zelvan::ui::Latch hold;
    // The engine holds its status answer until the latch opens, which keeps the poll suspended and
    // the pairing busy while the buttons are examined.
    rig.engine.answers["pairing/status"].hold = hold;
    auto pass = start(rig.pairing->poll());
    QVERIFY(rig.pairing->busy());
    // A notification while busy redraws the sheet.
    rig.sync->setForeground(true);
    QVERIFY(rig.button(kSheetCancel)->isEnabled());
    QVERIFY(!rig.button(kSheetShow)->isEnabled());
    QVERIFY(!rig.button(kSheetAnother)->isEnabled());
    hold.open();
    QCoreApplication::processEvents();
    // Creating the invitation used up request 1, so the poll's question to the account service is
    // request 2. Without this answer the pass would stay unfinished.
    rig.answer(2, kPairingLaptopView);
    QVERIFY(pass->done);
  }

  void anEndedInvitationAsksForAFreshQr_data() {
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("line");
    QTest::newRow("expired") << "expired" << "Invitation expired. Show a fresh QR.";
    QTest::newRow("revoked") << "revoked" << "This invitation is no longer valid. Show a fresh QR.";
  }
  void anEndedInvitationAsksForAFreshQr() {
    QFETCH(QString, phase);
    QFETCH(QString, line);
    SheetRig rig;
    rig.created();
    rig.engine.answers["pairing/status"].data = invitationIn(phase.toStdString());
    wait(rig.pairing->poll());
    QVERIFY(rig.showing(line));
    QVERIFY(!rig.qrShown());
    QVERIFY(rig.showing(kSheetShow));
    // Showing a QR now makes a new invitation.
    rig.engine.calls.clear();
    auto shown = start(rig.sheet->showInvitation());
    QCOMPARE(rig.engine.routes().at(0), std::string("pairing/create"));
    rig.answer(2, kPairingLaptopView);
    QVERIFY(shown->done);
  }

  void showingARunningInvitationAsksForItsCode() {
    SheetRig rig;
    // A restore without the code leaves the invitation running but with no QR text, which is the
    // state in which the sheet has to fetch the code from the engine.
    wait(rig.pairing->restore());
    QVERIFY(rig.pairing->running());
    QVERIFY(!rig.pairing->qr());
    QVERIFY(rig.showing(kSheetShow));
    rig.engine.answers["pairing/show"].data = json(R"({"id":"I1","phase":"waiting","qr":"quadrel:pair-c1"})");
    rig.engine.calls.clear();
    wait(rig.sheet->showInvitation());
    QCOMPARE(rig.engine.routes().at(0), std::string("pairing/show"));
    QVERIFY(rig.qrShown());
  }

  void theQrImageHoldsTheEncodersModules_data() {
    QTest::addColumn<QString>("qr");
    QTest::newRow("short") << "quadrel:pair-c1";
    // The text is 8 + 1 + 9 + 96 = 114 characters long. At level M that needs a 45-module symbol,
    // against 25 modules for the 15 characters of the short row, so two different scales are
    // covered.
    QTest::newRow("invitation length")
        << QString("quadrel:") + "/" + "/pair/v1/" + QString(96, QChar('k'));
  }
  void theQrImageHoldsTheEncodersModules() {
    QFETCH(QString, qr);
    const QImage image = zelvan::ui::pairingQrImage(qr, DevicePairingSheet::kQrWidest);
    QVERIFY(!image.isNull());
    QVERIFY(image.width() <= DevicePairingSheet::kQrWidest);
    QCOMPARE(image.width(), image.height());
    int width = 0;
    const std::vector<bool> dark = sheetModules(qr, width);
    // Four light modules on each side add 8 to the symbol's width. With 25 modules the image spans
    // 33, so 264 pixels would give a scale of 8; the equality below then rules out leftover pixels
    // at the edge.
    const int scale = image.width() / (width + 8);
    QVERIFY(scale >= 1);
    QCOMPARE(image.width(), (width + 8) * scale);
    for (int y = 0; y < width + 8; ++y) {
      for (int x = 0; x < width + 8; ++x) {
        const bool inside = x >= 4 && y >= 4 && x < width + 4 && y < width + 4;
        // The margin test comes first and short-circuits, so the module list is never indexed with
        // a negative or too large position.
        const bool expected = inside && dark[(y - 4) * width + (x - 4)];
        // Samples the middle of each module. At a scale of 8, module 4 covers pixels 32 to 39 and
        // is read at 36.
        const QColor pixel = image.pixelColor(x * scale + scale / 2, y * scale + scale / 2);
        QCOMPARE(pixel == QColor(Qt::black), expected);
      }
    }
    // The sheet shows that image.
    SheetRig rig;
    rig.engine.answers["pairing/create"].data =
        json(R"({"id":"I1","phase":"waiting","request":{"op":"create"}})");
    rig.engine.answers["pairing/create"].data.set("qr", qr.toStdString());
    rig.created();
    // The image has passed through a pixmap, which may store it in another format, so both sides
    // are converted to one format before they are compared.
    const QImage shown = rig.qrLabel()->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(shown, image.convertToFormat(QImage::Format_RGB32));
  }

  // A reader that shares nothing with the encoder reads, from a grab of the
  // sheet as it is on screen, exactly the invitation's text.
  void aQrReaderDecodesTheGrabbedSheetToTheInvitation() {
    const QString qr = QString("quadrel:") + "/" + "/pair/v1/" + QString(96, QChar('k'));
    SheetRig rig;
    rig.engine.answers["pairing/create"].data =
        json(R"({"id":"I1","phase":"waiting","request":{"op":"create"}})");
    rig.engine.answers["pairing/create"].data.set("qr", qr.toStdString());
    rig.created();
    QVERIFY(rig.qrShown());
    rig.sheet->resize(rig.sheet->width(), 1000);
    // Lets the pending resize and layout events run, so that the grab shows the sheet at its new
    // height.
    QTest::qWait(0);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString grab = folder.filePath("sheet.png");
    QVERIFY(rig.sheet->grab().save(grab));
    QProcess reader;
    reader.start("zbarimg", {"--raw", "-q", grab});
    // Also fails when the reader cannot be started, so zbarimg has to be installed where this test
    // runs.
    QVERIFY2(reader.waitForFinished(30000), "zbarimg did not finish");
    QCOMPARE(reader.exitCode(), 0);
    // The reader prints each decoded symbol on its own line, so the exact comparison also rules
    // out a second symbol in the grab.
    QCOMPARE(QString::fromUtf8(reader.readAllStandardOutput()), qr + "\n");
  }

  void everyControlIsNamedByItsText() {
    SheetRig rig;
    rig.created();
    for (QAbstractButton* button : rig.sheet->findChildren<QAbstractButton*>()) {
      QCOMPARE(button->accessibleName(), button->text());
    }
    for (QLabel* label : rig.sheet->findChildren<QLabel*>()) {
      // The QR label has a fixed accessible name instead of a text, and hidden labels are left
      // out. Buttons are checked above whether hidden or not.
      if (label->objectName() == "pairing-qr" || !label->isVisibleTo(rig.sheet.get())) continue;
      QCOMPARE(label->accessibleName(), label->text());
    }
  }

  void theDialogClosesOnAPressOutsideAndKeepsTheWatch() {
    PairingRig rig;
    rig.created();
    QWidget window;
    window.resize(1000, 800);
    window.show();
    auto* dialog = new DevicePairingDialog(*rig.pairing, &window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog deletes itself once closed, so the raw pointer may dangle after the second click;
    // the guarded pointer turns null instead.
    QPointer<DevicePairingDialog> watched(dialog);
    dialog->open();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    const QRect frame = dialog->frame().geometry();
    // A press inside the frame must leave the dialog open; the point near the corner, used next,
    // lies outside the frame.
    QTest::mouseClick(dialog, Qt::LeftButton, {}, frame.center());
    QVERIFY(dialog->isVisible());
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(2, 2));
    // Closing hides the dialog at once, while its deletion may come later, so either state counts
    // as closed.
    QVERIFY(!watched || !watched->isVisible());
    QVERIFY(rig.pairing->watching());
    QVERIFY(rig.pairing->running());
  }
};

ZELVAN_QT_TEST_MAIN(DevicePairingSheetTest)
#include "device_pairing_sheet_test.moc"
