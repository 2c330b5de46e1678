// The shared controls under the program's theme.
#include "widgets/controls.h"

#include <QLabel>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include "qt_test.h"
#include "widgets/theme.h"

using namespace zelvan::ui;

class ControlsTest : public QObject {
  Q_OBJECT

 private slots:
  // A button made of lines is as tall as its lines need once the theme's
  // larger type applies, in a scrolling column that is shorter than its
  // content: no line is cut off at the bottom.
  void entriesOfLinesAreAsTallAsTheirLines_data() {
    QTest::addColumn<bool>("pageRowKind");
    QTest::newRow("forward entry") << false;
    QTest::newRow("page row") << true;
  }
  void entriesOfLinesAreAsTallAsTheirLines() {
    QFETCH(bool, pageRowKind);
    QWidget window;
    QVBoxLayout* column = scrollingColumn(&window);
    QWidget* body = column->parentWidget();
    QPushButton* entry =
        pageRowKind ? pageRow(Icon::backup, QStringLiteral("Encrypted drive sync"),
                              QStringLiteral("Optional fallback when a peer cannot be reached"), body)
                    : forwardEntry(QStringLiteral("Budget review"),
                                   {styledLabel(QStringLiteral("Budget review"), "title"),
                                    wrappedLabel(QStringLiteral("Transcript · the numbers for the quarter"), "small")},
                                   body);
    column->addWidget(entry);
    for (int i = 0; i < 12; ++i) {
      column->addWidget(wrappedLabel(QStringLiteral("Filler line %1").arg(i), nullptr, body));
    }
    applyTheme(&window, quadrelTheme(Brightness::light, false));
    window.resize(480, 240);
    window.show();
    settle();
    const QList<QLabel*> lines = entry->findChildren<QLabel*>();
    QVERIFY(lines.size() >= 2);
    for (QLabel* line : lines) {
      if (line->text().isEmpty()) continue;
      const int needed = line->hasHeightForWidth() ? line->heightForWidth(line->width()) : line->sizeHint().height();
      QVERIFY2(line->height() >= needed,
               qPrintable(QStringLiteral("%1: %2 of %3").arg(line->text()).arg(line->height()).arg(needed)));
    }
  }
};

ZELVAN_QT_TEST_MAIN(ControlsTest)
#include "controls_test.moc"
