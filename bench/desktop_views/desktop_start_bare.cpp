// The bare floor of the desktop program's start: a Qt program that opens a
// 1280 x 720 main window, renders it once, shows it and prints the line the
// host prints on reveal. Given typeface files, it first registers them and
// shows a column of wrapped text set in the first one's family: the floor
// of a first screen that shows text in the typefaces it needs.
#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QMainWindow>
#include <QVBoxLayout>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QString family;
  for (int i = 1; i < argc; ++i) {
    const int id = QFontDatabase::addApplicationFont(QString::fromLocal8Bit(argv[i]));
    if (family.isEmpty() && !QFontDatabase::applicationFontFamilies(id).isEmpty())
      family = QFontDatabase::applicationFontFamilies(id).first();
  }
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("quadrel"));
  window.move(10, 10);
  window.resize(1280, 720);
  auto* content = new QWidget;
  if (argc > 1) {
    content->setFont(QFont(family));
    auto* column = new QVBoxLayout(content);
    for (const char* text : {"A heading of the first screen",
                             "A paragraph of the first screen, long enough to wrap over more than one line "
                             "when the column is narrow, as the introduction of a screen does.",
                             "A second paragraph of the first screen, wrapped the same way."}) {
      auto* label = new QLabel(QString::fromLatin1(text));
      label->setWordWrap(true);
      column->addWidget(label);
    }
    column->addStretch(1);
  }
  window.setCentralWidget(content);
  window.centralWidget()->grab();
  window.show();
  window.activateWindow();
  std::fprintf(stderr, "quadrel.host: first frame shown\n");
  return application.exec();
}
