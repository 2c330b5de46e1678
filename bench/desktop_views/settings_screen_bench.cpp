// Opening the settings screen on its Models section up to its first paint,
// beside a bare window that builds as many labels, switches, buttons and
// fields from the same settings map and paints them, and beside the same
// bare window with the screen's own texts (the floor of the work). Both are painted into
// an image of 1280 × 800; the screen's controller is made once, over a
// notebook of the real engine (ZELVAN_REAL_NOTEBOOK).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <QCoro/QCoroFuture>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/bench_idle_session.h"
#include "channel/src/clock.h"
#include "app/controller.h"
#include "home/screen_inputs.h"
#include "json/value.h"
#include "settings/settings_screen.h"
#include "text/base64.h"
#include "vault/vault_access.h"
#include "widgets/controls.h"

namespace {

using core::json::Value;

struct Counts {
  int labels = 0;
  int switches = 0;
  int buttons = 0;
  int fields = 0;
  // The screen's texts, for the floor of the work: the same texts set.
  QStringList labelTexts;
  std::vector<bool> wrapped;
  QStringList buttonTexts;
};

struct Notebook {
  QTemporaryDir root;
  channel::SystemClock clock;
  bench::IdleSession microphone;
  bench::IdleSession desktop;
  zelvan::ui::NativeBindings bindings{{QStringLiteral(ZELVAN_REAL_NOTEBOOK), QString()}};
  std::shared_ptr<zelvan::ui::NotebookBackend> backend;
  std::unique_ptr<zelvan::ui::NotebookController> controller;
  zelvan::ui::VaultAccess vault;
};
Notebook* notebook = nullptr;
Counts screenCounts;

Counts countsOf(QWidget* root) {
  Counts counts;
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (dynamic_cast<zelvan::ui::Switch*>(widget)) {
      ++counts.switches;
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      ++counts.buttons;
      counts.buttonTexts << button->text();
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
      ++counts.labels;
      counts.labelTexts << label->text();
      counts.wrapped.push_back(label->wordWrap());
    } else if (qobject_cast<QLineEdit*>(widget) || qobject_cast<QComboBox*>(widget)) {
      ++counts.fields;
    }
  }
  return counts;
}

QCoro::Task<> finished(QFuture<void> done) { co_await done; }

QString textOf(const Value& settings, const char* key, const char* otherwise) {
  const Value* value = settings.find(key);
  return value && value->is_string() ? QString::fromStdString(value->as_string()) : QString::fromLatin1(otherwise);
}

void BM_SettingsScreenModels(benchmark::State& state) {
  QImage frame(1280, 800, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    zelvan::ui::SettingsScreen screen(zelvan::ui::settingsSource(*notebook->controller), notebook->vault, {});
    screen.showSection(QStringLiteral("models"));
    screen.resize(1280, 800);
    screen.render(&frame);
    benchmark::DoNotOptimize(frame.constBits());
  }
}

// The same kinds and numbers of widgets from the same settings, in one
// scrolling column; with `screenTexts`, the screen's own texts, wrapped
// where the screen wraps them (the floor of the required work).
void paintBareWindow(benchmark::State& state, bool screenTexts) {
  QImage frame(1280, 800, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    const Value& settings = notebook->controller->settings();
    QWidget window;
    auto* outer = new QVBoxLayout(&window);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    const QString language = textOf(settings, "language", "auto");
    for (int i = 0; i < screenCounts.labels; ++i) {
      auto* label = new QLabel(screenTexts ? screenCounts.labelTexts[i] : language);
      label->setWordWrap(screenTexts && screenCounts.wrapped[std::size_t(i)]);
      column->addWidget(label);
    }
    for (int i = 0; i < screenCounts.switches; ++i) column->addWidget(new zelvan::ui::Switch(language));
    for (int i = 0; i < screenCounts.buttons; ++i)
      column->addWidget(new QPushButton(screenTexts ? screenCounts.buttonTexts[i] : language));
    for (int i = 0; i < screenCounts.fields; ++i) column->addWidget(new QLineEdit(language));
    scroll->setWidget(body);
    window.resize(1280, 800);
    window.render(&frame);
    benchmark::DoNotOptimize(frame.constBits());
  }
}

void BM_BareWindow(benchmark::State& state) { paintBareWindow(state, false); }
void BM_BareWindowSameTexts(benchmark::State& state) { paintBareWindow(state, true); }

BENCHMARK(BM_SettingsScreenModels)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareWindow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareWindowSameTexts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  auto* made = new Notebook;
  notebook = made;
  std::array<std::uint8_t, 32> key{};
  QRandomGenerator::system()->generate(key.begin(), key.end());
  made->backend = QCoro::waitFor(
      zelvan::ui::NotebookBackend::open(made->root.path(), core::text::encode_base64(key), made->bindings));
  zelvan::ui::ControllerPlatform platform;
  platform.clock = &made->clock;
  platform.microphoneSession = &made->microphone;
  platform.desktopSession = &made->desktop;
  made->controller = std::make_unique<zelvan::ui::NotebookController>(
      made->backend, made->root.path(), QStringLiteral("bench."), made->root.path(), platform);
  QCoro::waitFor(made->controller->initialize(true));
  {
    zelvan::ui::SettingsScreen screen(zelvan::ui::settingsSource(*made->controller), made->vault, {});
    screen.showSection(QStringLiteral("models"));
    screenCounts = countsOf(&screen);
  }
  std::printf("widgets: %d labels, %d switches, %d buttons, %d fields\n", screenCounts.labels,
              screenCounts.switches, screenCounts.buttons, screenCounts.fields);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QCoro::waitFor(finished(made->controller->shutdown()));
  made->controller.reset();
  QCoro::waitFor(made->backend->close());
  return 0;
}
