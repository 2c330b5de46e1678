// The shared forms of export notices, dates and sizes.
#include "exports/note_export_presentation.h"

#include <QDateTime>
#include <QLabel>
#include <QTest>
#include <QTimeZone>

#include <cstdlib>

#include "qt_test.h"

using zelvan::ui::ExportNotice;
using zelvan::ui::exportBytes;
using zelvan::ui::exportDate;

class NoteExportPresentationTest : public QObject {
  Q_OBJECT

 private slots:
  void sizes_data() {
    QTest::addColumn<std::optional<double>>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << std::optional<double>() << "0 B";
    QTest::newRow("zero") << std::optional<double>(0) << "0 B";
    // 1023.9 is cut to 1023 before the unit is chosen; rounding up would give "1.0 KB".
    QTest::newRow("fraction cut") << std::optional<double>(1023.9) << "1023 B";
    QTest::newRow("last bytes") << std::optional<double>(1023) << "1023 B";
    QTest::newRow("one KB") << std::optional<double>(1024) << "1.0 KB";
    QTest::newRow("one and a half KB") << std::optional<double>(1536) << "1.5 KB";
    // 1048575 / 1024 is 1023.999, which rounds to 1024.0 but keeps the unit KB.
    QTest::newRow("last KB") << std::optional<double>(1048575) << "1024.0 KB";
    QTest::newRow("one MB") << std::optional<double>(1048576) << "1.0 MB";
    QTest::newRow("no larger unit") << std::optional<double>(5000.0 * 1048576) << "5000.0 MB";
  }
  void sizes() {
    QFETCH(std::optional<double>, bytes);
    QFETCH(QString, text);
    QCOMPARE(exportBytes(bytes), text);
  }

  // Local time, minutes without seconds, whatever the locale.
  void dates_data() {
    QTest::addColumn<QByteArray>("zone");
    QTest::newRow("UTC") << QByteArray("UTC");
    QTest::newRow("Tokyo") << QByteArray("Asia/Tokyo");
    QTest::newRow("New York") << QByteArray("America/New_York");
  }
  // The same wall-clock time is built in each zone after the switch, so the expected text is the
  // same in all rows. Both texts are made before the old zone is put back and compared after it,
  // because a failing QCOMPARE returns at once and would leave the zone changed for later tests.
  void dates() {
    QFETCH(QByteArray, zone);
    const QByteArray saved = qgetenv("TZ");
    qputenv("TZ", zone);
    tzset();
    const QDateTime local(QDate(2026, 2, 3), QTime(9, 5, 59));
    const QString shown = exportDate(local.toMSecsSinceEpoch());
    const QDateTime late(QDate(2026, 12, 31), QTime(23, 59));
    const QString lateShown = exportDate(late.toMSecsSinceEpoch());
    // A null value means TZ was not set, which differs from set but empty, so it is unset again.
    saved.isNull() ? qunsetenv("TZ") : qputenv("TZ", saved);
    tzset();
    QCOMPARE(shown, QString::fromUtf8("2026-02-03 \u00B7 09:05"));
    QCOMPARE(lateShown, QString::fromUtf8("2026-12-31 \u00B7 23:59"));
  }

  // A long text wraps inside the panel; the icon stays at the top.
  void aLongNoticeWraps() {
    ExportNotice notice(QString("A long notice ").repeated(40));
    // The height is taken from the wrapped layout at this width, so the whole text has room.
    notice.resize(320, notice.heightForWidth(320));
    notice.show();
    QVERIFY(QTest::qWaitForWindowExposed(&notice));
    const QList<QLabel*> labels = notice.findChildren<QLabel*>();
    QCOMPARE(labels.size(), 2);
    // The order of the children is not relied on: the label with a pixmap is the icon.
    QLabel* icon = labels[0]->pixmap().isNull() ? labels[1] : labels[0];
    QLabel* text = icon == labels[0] ? labels[1] : labels[0];
    QVERIFY(text->wordWrap());
    QVERIFY(text->height() > 3 * icon->height());
    QCOMPARE(icon->mapTo(&notice, QPoint()).y(), text->mapTo(&notice, QPoint()).y());
    QCOMPARE(icon->size(), QSize(20, 20));
    // 12 above the panel, 12 inside it.
    QCOMPARE(icon->mapTo(&notice, QPoint()), QPoint(12, 24));
    // QRect::right() is x + width - 1, so the gap needs one more taken off: with the icon at 12
    // and 20 wide, right is 31, and a text at 42 gives 42 - 31 - 1 = 10.
    QCOMPARE(text->x() - icon->geometry().right() - 1, 10);
  }
};

ZELVAN_QT_TEST_MAIN(NoteExportPresentationTest)
#include "note_export_presentation_test.moc"
