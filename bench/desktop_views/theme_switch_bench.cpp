// Switching the look from light to dark (and back) on a window of 500
// widgets, up to the next paint of the whole window: through the root view,
// which follows the desktop's brightness for the theme mode "system" and
// rebuilds both themes and applies the one shown, beside a bare tree of the
// same widgets on which the same palette and style sheet are set directly.
// Both windows are painted into an image of 1280 × 720 (the cross-fade of a
// shown root view is not part of the measure: the windows are not shown).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdlib>

#include "app/zelvan_app.h"
#include "widgets/appearance_settings.h"
#include "widgets/controls.h"
#include "widgets/system_appearance.h"
#include "widgets/theme.h"

namespace {

using zelvan::ui::Brightness;

QApplication& application() {
  static int argc = 1;
  static char name[] = "theme_switch_bench";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication app(argc, argv);
  static const bool typefaces = !app::registerTypefaces(QStringLiteral(ZELVAN_APP_DATA_DIR)).isEmpty();
  if (!typefaces) std::abort();
  return app;
}

// A screen of 50 rows of ten widgets each: a card with a title, a detail,
// a filled button, two chips, a text field, a switch, an icon button and
// the row that holds them.
QWidget* sampleScreen() {
  auto* screen = new QWidget;
  auto* column = new QVBoxLayout(screen);
  for (int row = 0; row < 50; ++row) {
    auto* card = new QFrame;
    card->setProperty("role", QStringLiteral("card"));
    auto* line = new QWidget(card);
    auto* cells = new QHBoxLayout(line);
    cells->addWidget(zelvan::ui::styledLabel(QStringLiteral("Meeting %1").arg(row), "title"));
    cells->addWidget(zelvan::ui::styledLabel(QStringLiteral("12:%1").arg(row), "small"));
    cells->addWidget(zelvan::ui::themedButton(QStringLiteral("Open"), "filled"));
    cells->addWidget(zelvan::ui::choiceChip(QStringLiteral("Notes")));
    cells->addWidget(zelvan::ui::choiceChip(QStringLiteral("Tasks")));
    cells->addWidget(new QLineEdit(QStringLiteral("Title")));
    cells->addWidget(new zelvan::ui::Switch(QStringLiteral("Keep")));
    cells->addWidget(new QToolButton);
    auto* inside = new QVBoxLayout(card);
    inside->addWidget(line);
    column->addWidget(card);
  }
  return screen;
}

int widgetsUnder(QWidget* root) { return int(root->findChildren<QWidget*>().size()); }

class FlippedDesktop final : public zelvan::ui::SystemAppearance {
 public:
  Brightness brightness() const override { return brightness_; }
  void flip() {
    brightness_ = brightness_ == Brightness::light ? Brightness::dark : Brightness::light;
    emit changed();
  }

 private:
  Brightness brightness_ = Brightness::light;
};

void BM_RootViewSwitch(benchmark::State& state) {
  application();
  channel::FakeClock clock;
  FlippedDesktop desktop;
  app::ZelvanApp root(clock, desktop);
  root.setBaseScreen(sampleScreen());
  root.resize(1280, 720);
  QImage frame(1280, 720, QImage::Format_ARGB32_Premultiplied);
  root.render(&frame);
  for (auto _ : state) {
    desktop.flip();
    root.render(&frame);
    benchmark::DoNotOptimize(frame.constBits());
  }
  state.counters["widgets"] = widgetsUnder(&root);
}

void BM_BareSwitch(benchmark::State& state) {
  application();
  const zelvan::ui::QuadrelTheme themes[] = {zelvan::ui::quadrelTheme(Brightness::light, false),
                                             zelvan::ui::quadrelTheme(Brightness::dark, false)};
  const QPalette palettes[] = {themes[0].palette(), themes[1].palette()};
  const QString sheets[] = {themes[0].styleSheet(), themes[1].styleSheet()};
  QWidget root;
  auto* layout = new QVBoxLayout(&root);
  layout->addWidget(sampleScreen());
  root.setFont(zelvan::ui::themeFont(themes[0], 1.0));
  root.setPalette(palettes[0]);
  root.setStyleSheet(sheets[0]);
  root.resize(1280, 720);
  QImage frame(1280, 720, QImage::Format_ARGB32_Premultiplied);
  root.render(&frame);
  int shown = 0;
  for (auto _ : state) {
    shown = 1 - shown;
    root.setPalette(palettes[shown]);
    root.setStyleSheet(sheets[shown]);
    root.render(&frame);
    benchmark::DoNotOptimize(frame.constBits());
  }
  state.counters["widgets"] = widgetsUnder(&root);
}

BENCHMARK(BM_RootViewSwitch)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_BareSwitch)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
