// The bare floor of the desktop program's start: a Qt program that opens a
// 1280 x 720 main window, renders it once, shows it and prints the line the
// host prints on reveal.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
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
