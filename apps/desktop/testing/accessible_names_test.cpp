#include "accessible_names.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "qt_test.h"

class AccessibleNamesTest : public QObject {
  Q_OBJECT

 private slots:
  void onlyEnabledControlsWithoutANameAreListed() {
    struct Case {
      const char* name;
      std::function<QWidget*()> make;
      bool listed;
    };
    const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_DialogSaveButton);
    const std::vector<Case> cases = {
        {"button with text", [] { return new QPushButton(QStringLiteral("Save")); }, false},
        {"button with blank text", [] { return new QPushButton(QStringLiteral("  ")); }, true},
        {"icon button without a name", [&] { return new QToolButton; }, true},
        {"icon button named by its tooltip",
         [&] {
           auto* button = new QToolButton;
           button->setIcon(icon);
           button->setToolTip(QStringLiteral("Save"));
           button->setAccessibleName(button->toolTip());
           return button;
         },
         false},
        {"disabled button without a name",
         [] {
           auto* button = new QPushButton;
           button->setEnabled(false);
           return button;
         },
         false},
        {"line edit without a name", [] { return new QLineEdit; }, true},
        {"named line edit",
         [] {
           auto* edit = new QLineEdit;
           edit->setAccessibleName(QStringLiteral("Title"));
           return edit;
         },
         false},
        {"named field with an unnamed icon",
         [&] {
           auto* edit = new QLineEdit;
           edit->setAccessibleName(QStringLiteral("Find"));
           edit->addAction(icon, QLineEdit::LeadingPosition);
           return edit;
         },
         true},
        {"named field with a named icon and a hidden clear button",
         [&] {
           auto* edit = new QLineEdit;
           edit->setAccessibleName(QStringLiteral("Find"));
           edit->setClearButtonEnabled(true);
           edit->addAction(icon, QLineEdit::LeadingPosition)->setText(QStringLiteral("Find"));
           return edit;
         },
         false},
        {"named spin box (its line edit is its own)",
         [] {
           auto* spin = new QSpinBox;
           spin->setAccessibleName(QStringLiteral("Count"));
           return spin;
         },
         false},
        {"check box with text", [] { return new QCheckBox(QStringLiteral("Compact")); }, false},
        {"label", [] { return new QLabel; }, false},
    };
    for (const Case& c : cases) {
      QWidget root;
      auto* layout = new QVBoxLayout(&root);
      layout->addWidget(c.make());
      const QStringList unnamed = desktop_testing::unnamedControls(&root);
      QVERIFY2(unnamed.size() == (c.listed ? 1 : 0), qPrintable(QString::fromLatin1(c.name) + ": " + unnamed.join(", ")));
    }
  }

  // A push or tool button shown with neither text nor icon is listed; an
  // icon looked up in a desktop theme that lacks it is none.
  void buttonsWithoutTextOrIconAreUnseen() {
    QWidget root;
    auto* layout = new QVBoxLayout(&root);
    auto* missing = new QToolButton;
    missing->setIcon(QIcon::fromTheme(QStringLiteral("zelvan-no-such-icon")));
    missing->setAccessibleName(QStringLiteral("Open"));
    layout->addWidget(missing);
    auto* drawn = new QToolButton;
    drawn->setIcon(QApplication::style()->standardIcon(QStyle::SP_DialogSaveButton));
    layout->addWidget(drawn);
    layout->addWidget(new QPushButton(QStringLiteral("Save")));
    auto* arrow = new QToolButton;
    arrow->setArrowType(Qt::DownArrow);
    layout->addWidget(arrow);
    auto* hidden = new QPushButton;
    hidden->hide();
    layout->addWidget(hidden);
    layout->addWidget(new QCheckBox);
    QCOMPARE(desktop_testing::unseenButtons(&root), QStringList{QStringLiteral("QToolButton \"Open\"")});
  }

  // Controls alike in name and description are listed once, with how many
  // share them; a description tells two of one name apart, and a hidden
  // control or a label is no control heard.
  void controlsHeardAlikeAreListed() {
    QWidget root;
    auto* layout = new QVBoxLayout(&root);
    const auto button = [layout](const char* name, const char* description) {
      auto* made = new QPushButton(QString::fromUtf8(name));
      made->setAccessibleDescription(QString::fromUtf8(description));
      layout->addWidget(made);
      return made;
    };
    button("00:03", "Play from 00:03: Hello");
    button("00:03", "Play from 00:03: Again");
    button("Correct segment", "");
    button("Correct segment", "");
    button("Correct segment", "")->hide();
    layout->addWidget(new QLabel(QStringLiteral("Correct segment")));
    root.show();
    QCOMPARE(desktop_testing::alikeControls(&root), QStringList{QStringLiteral("2 × \"Correct segment | \"")});
  }

  void aControlDeepInsideIsFound() {
    QWidget root;
    auto* outer = new QVBoxLayout(&root);
    auto* panel = new QWidget;
    outer->addWidget(panel);
    auto* inner = new QVBoxLayout(panel);
    auto* button = new QToolButton;
    button->setObjectName(QStringLiteral("record"));
    inner->addWidget(button);
    QCOMPARE(desktop_testing::unnamedControls(&root), QStringList{QStringLiteral("QToolButton \"record\"")});
  }
};

ZELVAN_QT_TEST_MAIN(AccessibleNamesTest)
#include "accessible_names_test.moc"
