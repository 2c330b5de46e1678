// The shared controls under the program's theme.
#include "widgets/controls.h"

#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>

#include "qt_test.h"
#include "widgets/theme.h"

using namespace zelvan::ui;
using desktop_testing::settle;

class ControlsTest : public QObject {
  Q_OBJECT

 private slots:
  // Under the theme, a drop-down cuts its chosen entry, or its placeholder
  // when nothing is chosen, with an ellipsis where its field ends, and
  // shows a text that fits whole.
  void aDropDownCutsItsTextWithAnEllipsis_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("chosen");
    QTest::addColumn<bool>("cut");
    const QString longText = "org/" + QString(120, 'm');
    QTest::newRow("a short entry") << QStringLiteral("gpt-mini") << true << false;
    QTest::newRow("a long entry") << longText << true << true;
    QTest::newRow("a long placeholder") << longText << false << true;
  }
  void aDropDownCutsItsTextWithAnEllipsis() {
    QFETCH(QString, entry);
    QFETCH(bool, chosen);
    QFETCH(bool, cut);
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* box = new ElidedComboBox(&window);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->addItem(entry);
    box->setPlaceholderText(entry);
    box->setCurrentIndex(chosen ? 0 : -1);
    column->addWidget(box);
    applyTheme(&window, quadrelTheme(Brightness::light, false));
    window.resize(240, 80);
    window.show();
    settle();
    const QString shown = box->shownText();
    QCOMPARE(shown == entry, !cut);
    if (cut) {
      QVERIFY2(shown.endsWith(QChar(0x2026)) && shown.startsWith("org/"), qPrintable(shown));
      QVERIFY(box->fontMetrics().horizontalAdvance(shown) <= box->width());
    }
    QCOMPARE(box->currentText(), chosen ? entry : QString());
  }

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

  // A button given two lines wraps its text over them in the room it has
  // and cuts the second with an ellipsis; a text that fits shows whole on
  // one line, and the line count follows a new text.
  void aButtonOfTwoLinesCutsTheSecond_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("cut");
    const QString word = QStringLiteral("Quarterly");
    QTest::newRow("fits") << QStringLiteral("Work") << 1 << false;
    QTest::newRow("two lines") << QStringLiteral("Quarterly planning notes") << 2 << false;
    QTest::newRow("more than two") << (word + u' ').repeated(12).trimmed() << 2 << true;
  }
  void aButtonOfTwoLinesCutsTheSecond() {
    QFETCH(QString, text);
    QFETCH(int, lines);
    QFETCH(bool, cut);
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* button = new ElidedPushButton(QString(), &window);
    button->setMaxLines(2);
    column->addWidget(button);
    window.setFixedWidth(button->fontMetrics().horizontalAdvance(QStringLiteral("Quarterly planning")) + 60);
    window.show();
    button->setFullText(text);
    settle();
    const QStringList shown = button->text().split(u'\n');
    QCOMPARE(shown.size(), lines);
    QCOMPARE(shown.back().endsWith(QChar(0x2026)), cut);
    QVERIFY(button->height() >= button->sizeHint().height());
    QVERIFY(button->width() <= window.width());
  }

  // A field's label rests where its text starts while the field is empty
  // and unfocused, in place of the hint; focused or holding text, it floats
  // smaller to the field's top at the start, clear of the text, and the
  // hint shows in an empty field. The label moves nothing else, and the
  // field is named by it.
  void aFieldsLabelRestsAndFloats_data() {
    QTest::addColumn<bool>("compact");
    QTest::addColumn<bool>("searchIcon");
    QTest::newRow("normal") << false << false;
    QTest::newRow("compact") << true << false;
    QTest::newRow("after a search icon") << false << true;
  }
  void aFieldsLabelRestsAndFloats() {
    QFETCH(bool, compact);
    QFETCH(bool, searchIcon);
    const ThemeColors colours = themeColors(Brightness::light);
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    setFieldLabel(field, QStringLiteral("Search your notes"), QStringLiteral("Words, thoughts, transcripts…"));
    if (searchIcon) addSearchIcon(field);
    auto* other = new QLineEdit(&window);
    column->addWidget(field);
    column->addWidget(other);
    applyTheme(&window, quadrelTheme(Brightness::light, compact));
    window.resize(420, 200);
    window.show();
    other->setFocus();
    settle();
    QCOMPARE(field->accessibleName(), QStringLiteral("Search your notes"));
    QLabel* label = fieldLabel(field);
    QVERIFY(label && label->isVisible());
    QCOMPARE(label->text(), QStringLiteral("Search your notes"));
    const int height = field->height();
    const int plainFocused = other->height();
    const auto textLine = [field] { return field->inputMethodQuery(Qt::ImCursorRectangle).toRect(); };

    // Resting: over the text line, at its start, where the hint would be.
    QVERIFY(field->placeholderText().isEmpty());
    const QRect resting = label->geometry();
    QVERIFY2(std::abs(resting.center().y() - textLine().center().y()) <= 2,
             qPrintable(QStringLiteral("%1 against %2").arg(resting.center().y()).arg(textLine().center().y())));
    // (The cursor's rectangle stands around the cursor, at the text's start.)
    QVERIFY2(std::abs(resting.left() - textLine().center().x()) <= 2,
             qPrintable(QStringLiteral("%1 against %2").arg(resting.left()).arg(textLine().center().x())));
    QCOMPARE(label->palette().color(QPalette::WindowText), colours.onSurfaceVariant);
    const int restingSize = label->fontInfo().pixelSize();

    // Focused: floating at the top, smaller, in the accent; the hint shows.
    field->setFocus();
    settle();
    const QRect floating = label->geometry();
    QVERIFY(floating.top() < resting.top());
    QVERIFY(floating.top() >= 0);
    QVERIFY2(floating.bottom() < textLine().top(),
             qPrintable(QStringLiteral("%1 over %2").arg(floating.bottom()).arg(textLine().top())));
    QVERIFY(std::abs(floating.left() - textLine().center().x()) <= 2);
    const int floatingSize = label->fontInfo().pixelSize();
    QVERIFY(floatingSize < restingSize);
    QCOMPARE(label->palette().color(QPalette::WindowText), colours.primary);
    QCOMPARE(field->placeholderText(), QStringLiteral("Words, thoughts, transcripts…"));
    // The focus changes the field as much as it changes one without a label.
    QCOMPARE(field->height() - height, plainFocused - other->height());

    // Holding text without the focus: still floating, no longer in the accent.
    QTest::keyClicks(field, "budget");
    other->setFocus();
    settle();
    QCOMPARE(label->geometry().top(), floating.top());
    QCOMPARE(label->fontInfo().pixelSize(), floatingSize);
    QCOMPARE(label->palette().color(QPalette::WindowText), colours.onSurfaceVariant);

    // Emptied: resting again.
    field->clear();
    settle();
    QCOMPARE(label->geometry(), resting);
    QVERIFY(field->placeholderText().isEmpty());
    QCOMPARE(field->height(), height);

    // A field that goes while it has the focus loses it on the way out.
    field->setFocus();
    settle();
    delete field;
    settle();
    QVERIFY(other->isVisible());
  }
};

ZELVAN_QT_TEST_MAIN(ControlsTest)
#include "controls_test.moc"
