// The bare floor of the desktop program's start: a Qt program that opens a
// 1280 x 720 main window, renders it once, shows it and prints the line the
// host prints on reveal. Given a folder, it first registers the WOFF2
// typefaces in it, as the user interface must.
#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QMainWindow>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc > 1) {
    const QDir fonts(QString::fromLocal8Bit(argv[1]));
    for (const QString& file : fonts.entryList({QStringLiteral("*.woff2")}, QDir::Files))
      QFontDatabase::addApplicationFont(fonts.filePath(file));
  }
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("quadrel"));
  window.move(10, 10);
  window.resize(1280, 720);
  window.setCentralWidget(new QWidget);
  window.centralWidget()->grab();
  window.show();
  window.activateWindow();
  std::fprintf(stderr, "quadrel.host: first frame shown\n");
  return application.exec();
}
