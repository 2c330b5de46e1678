// The shared label that cuts its text after a number of lines.
#include "widgets/elided_text.h"

#include <QTest>

#include "qt_test.h"

using zelvan::ui::ElidedText;

class ElidedTextTest : public QObject {
  Q_OBJECT

 private slots:
  // A text cut with "…" after its last allowed line; what fits is kept.
  void elidedText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("shownLines");
    QTest::addColumn<bool>("cut");
    const QString longText = QString("word ").repeated(80).trimmed();
    QTest::newRow("fits") << "short" << 2 << 1 << false;
    QTest::newRow("long text") << longText << 2 << 2 << true;
    QTest::newRow("more paragraphs than lines") << "one\ntwo\nthree" << 2 << 2 << true;
    QTest::newRow("paragraphs that fit") << "one\ntwo" << 2 << 2 << false;
  }
  void elidedText() {
    QFETCH(QString, text);
    QFETCH(int, lines);
    QFETCH(int, shownLines);
    QFETCH(bool, cut);
    ElidedText label(text, lines);
    const QStringList shown = label.shownText(200).split('\n');
    QCOMPARE(shown.size(), shownLines);
    QCOMPARE(shown.last().endsWith(QString::fromUtf8("…")), cut);
    QCOMPARE(label.heightForWidth(200), shownLines * label.fontMetrics().lineSpacing());
  }
};

ZELVAN_QT_TEST_MAIN(ElidedTextTest)
#include "elided_text_test.moc"
