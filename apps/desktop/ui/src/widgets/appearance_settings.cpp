/*
 * Keeps the theme, spacing and text size chosen for one root folder in a JSON file there, and
 * builds the page that edits them. A toggle on the page goes through `choose` and `saveChoice` to
 * the shared preferences, whose `save` hands a `write` to `chain_`. Only after the file is written
 * do the values in memory change and `changed` go out, which makes the page redraw its controls.
 * `load` must have named a root first, or saving fails as not ready.
 */
#include "widgets/appearance_settings.h"

#include <QAccessible>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <cmath>
#include <exception>

#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "json/parse.h"
#include "json/write.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/theme.h"

namespace zelvan::ui {

namespace appearance_parts {

const QString kFile = QStringLiteral("appearance.json");

StorageFailure notReady() { return {"not_ready", "Notebook preferences are not ready."}; }

// Compares against `themeModeName`, so reading accepts exactly the spellings that `write` stores.
// A missing value, one that is not a string or an unknown name gives the system theme.
ThemeMode modeNamed(const core::json::Value* value) {
  if (value && value->is_string()) {
    for (ThemeMode mode : {ThemeMode::system, ThemeMode::light, ThemeMode::dark})
      if (value->as_string() == themeModeName(mode).toStdString()) return mode;
  }
  return ThemeMode::system;
}

// Rounds instead of truncating, because a product can land just below the whole number: 1.15 * 100
// is 114.99999999999999 as a double, which still reads "115%".
QString percent(double scale) { return QString::number(std::lround(scale * 100)) + QLatin1Char('%'); }

}  // namespace appearance_parts

QString themeModeName(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return QStringLiteral("light");
    case ThemeMode::dark:
      return QStringLiteral("dark");
    case ThemeMode::system:
      break;
  }
  return QStringLiteral("system");
}

AppearancePreferences& AppearancePreferences::instance() {
  // Allocated once and never deleted, so its destructor does not run at program exit and late
  // users still find it.
  static AppearancePreferences* preferences = new AppearancePreferences;
  return *preferences;
}

double AppearancePreferences::validScale(double value) {
  // Tested before the clamp, which would let NaN through. Infinity also becomes 1.0 rather than
  // the upper bound, while a finite 2.0 becomes 1.3 and 0.2 becomes 0.5.
  if (!std::isfinite(value)) return 1.0;
  return std::clamp(value, 0.5, 1.3);
}

double AppearancePreferences::validScale(const core::json::Value* value) {
  if (!value || !value->is_number()) return 1.0;
  return validScale(*value->to_double());
}

QCoro::Task<> AppearancePreferences::load(QString root) {
  // Loading the current root again neither rereads the file nor emits `changed`.
  if (root_ == root) co_return;
  root_ = root;
  // Defaults come first, so a file that is absent, malformed or not an object leaves these and
  // nothing of the previous root. Each key is then judged alone: {"theme": "dark", "compact": 1}
  // gives dark, not compact, scale 1.0.
  theme_ = ThemeMode::system;
  dense_ = false;
  textScale_ = 1.0;
  QFile file(root + QLatin1Char('/') + appearance_parts::kFile);
  if (file.open(QIODevice::ReadOnly)) {
    const QByteArray text = file.readAll();
    const auto parsed = core::json::parse(std::string_view(text.constData(), std::size_t(text.size())));
    if (parsed && parsed->is_object()) {
      theme_ = appearance_parts::modeNamed(parsed->find("theme"));
      const core::json::Value* compact = parsed->find("compact");
      dense_ = compact && compact->is_bool() && compact->as_bool();
      textScale_ = validScale(parsed->find("scale"));
    }
  }
  emit changed();
}

QCoro::Task<> AppearancePreferences::save(AppearanceChange change) {
  // The root is bound now, at the request, while the current preferences are read only when
  // `write` runs. A change thus stays tied to the folder it was made for.
  return chain_.then(std::bind(&AppearancePreferences::write, this, root_, change));
}

QCoro::Task<> AppearancePreferences::write(std::optional<QString> root, AppearanceChange change) {
  // Refuses a change when no root was loaded, or when another was loaded between the request and
  // this run.
  if (!root || root != root_) throw appearance_parts::notReady();
  // Fields the change leaves out keep their current values, since the whole file is rewritten: a
  // change of density alone still writes the present theme and scale.
  const ThemeMode theme = change.theme.value_or(theme_);
  const bool dense = change.dense.value_or(dense_);
  const double scale = validScale(change.textScale.value_or(textScale_));
  core::json::Value object = core::json::Value::object();
  object.append("theme", themeModeName(theme).toStdString());
  object.append("compact", dense);
  object.append("scale", core::json::Value::float64(scale));
  const std::string text = *core::json::write(object);
  try {
    co_await writeRootFile(*root, appearance_parts::kFile, QByteArray::fromStdString(text));
  } catch (const std::exception&) {
    throw StorageFailure("write_failed", "Appearance preferences could not be saved.");
  }
  // Another root may have been loaded while the file was written: its
  // values are not this file's.
  if (root != root_) co_return;
  // Reached only after a successful write, so a failed save leaves the preferences as they were.
  theme_ = theme;
  dense_ = dense;
  textScale_ = scale;
  emit changed();
}

AppearanceSettings::AppearanceSettings(QWidget* parent) : QWidget(parent) {
  column_ = scrollingColumn(this);
  QWidget* body = column_->parentWidget();
  QVBoxLayout* column = column_;

  column->addWidget(styledLabel(QStringLiteral("Make yourself at home"), "headline"));

  column->addWidget(styledLabel(QStringLiteral("Theme"), "label"));
  auto* themeRow = new QHBoxLayout;
  themeRow->setSpacing(8);
  const ThemeMode modes[] = {ThemeMode::system, ThemeMode::light, ThemeMode::dark};
  const QString modeLabels[] = {QStringLiteral("System"), QStringLiteral("Light"), QStringLiteral("Dark")};
  for (int i = 0; i < 3; ++i) {
    themeChips_[i] = choiceChip(modeLabels[i], body);
    announceAsChoice(themeChips_[i]);
    // Copied for each chip because the handler runs long after the loop. It ignores the new
    // checked state: a toggle either way asks for this chip's own mode.
    const ThemeMode mode = modes[i];
    connect(themeChips_[i], &QPushButton::toggled, this, [this, mode] { choose(AppearanceChange().withTheme(mode)); });
    themeRow->addWidget(themeChips_[i]);
  }
  themeRow->addStretch();
  column->addLayout(themeRow);

  auto* compactRow = new QHBoxLayout;
  auto* compactTexts = new QVBoxLayout;
  compactTexts->setSpacing(2);
  compactTexts->addWidget(styledLabel(QStringLiteral("Compact spacing"), "title"));
  auto* subtitle = styledLabel(QStringLiteral("More room for your notes. Touch targets stay accessible."), "small");
  subtitle->setWordWrap(true);
  compactTexts->addWidget(subtitle);
  compactRow->addLayout(compactTexts, 1);
  compact_ = new Switch(QStringLiteral("Compact spacing"), body);
  compact_->setAccessibleDescription(subtitle->text());
  connect(compact_, &QCheckBox::toggled, this, [this](bool on) { choose(AppearanceChange().withDense(on)); });
  compactRow->addWidget(compact_, 0, Qt::AlignVCenter);
  column->addLayout(compactRow);

  column->addWidget(styledLabel(QStringLiteral("Text size"), "label"));
  auto* scaleRow = new QHBoxLayout;
  scaleRow->setSpacing(8);
  for (std::size_t i = 0; i < std::size(kTextScales); ++i) {
    const double scale = kTextScales[i];
    scaleChips_[i] = choiceChip(appearance_parts::percent(scale), body);
    announceAsChoice(scaleChips_[i]);
    connect(scaleChips_[i], &QPushButton::toggled, this,
            [this, scale] { choose(AppearanceChange().withTextScale(scale)); });
    scaleRow->addWidget(scaleChips_[i]);
  }
  scaleRow->addStretch();
  column->addLayout(scaleRow);

  auto* preview = new QFrame(body);
  preview->setProperty("role", QStringLiteral("card"));
  auto* previewLayout = new QVBoxLayout(preview);
  previewLayout->setContentsMargins(20, 20, 20, 20);
  previewLayout->addWidget(new ReadingText(
      QStringLiteral("A place for every thought. Your text, recordings and ideas stay together."), preview));
  column->addWidget(preview);

  error_ = new QLabel(QStringLiteral("Could not save appearance preferences. Try again."), body);
  error_->setProperty("tone", QStringLiteral("error"));
  error_->setWordWrap(true);
  error_->setAccessibleName(error_->text());
  error_->hide();
  column->addWidget(error_);
  column->addStretch();

  // The preferences outlive this page; naming `this` as receiver ends the connection with it. The
  // direct `refresh` below is needed because the preferences may have been loaded before the page
  // existed.
  connect(&AppearancePreferences::instance(), &AppearancePreferences::changed, this, &AppearanceSettings::refresh);
  refresh();
  space();
}

void AppearanceSettings::space() {
  const int gap = qRound(workspaceGap(this, 16));
  column_->setSpacing(gap);
  const int side = qRound(workspaceGap(this, 20));
  column_->setContentsMargins(side, side, side, side);
}

void AppearanceSettings::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Another density: other gaps.
  if (event->type() == QEvent::StyleChange) space();
}

// Sets the controls quietly, since a `toggled` signal from here would reach `choose` and start
// another save. Scales are compared exactly, so a stored scale that is not among `kTextScales`
// leaves every size chip unchecked.
void AppearanceSettings::refresh() {
  const AppearancePreferences& preferences = AppearancePreferences::instance();
  const ThemeMode modes[] = {ThemeMode::system, ThemeMode::light, ThemeMode::dark};
  for (int i = 0; i < 3; ++i) setCheckedQuietly(themeChips_[i], preferences.theme() == modes[i]);
  setCheckedQuietly(compact_, preferences.dense());
  for (std::size_t i = 0; i < std::size(kTextScales); ++i)
    setCheckedQuietly(scaleChips_[i], preferences.textScale() == kTextScales[i]);
}

void AppearanceSettings::choose(AppearanceChange change) {
  // A chip shows the preference, not the click, until the save is written.
  refresh();
  // `change` already holds the wanted value, so putting the controls back above does not lose it.
  runDetached(saveChoice(change));
}

QCoro::Task<> AppearanceSettings::saveChoice(AppearanceChange change) {
  // Taken before the wait, as the page may be destroyed while the file is written; the check after
  // it must come before `error_` or any other member is touched.
  const Lifetime life(this);
  bool failed = false;
  try {
    co_await AppearancePreferences::instance().save(change);
  } catch (...) {
    failed = true;
  }
  life.check();
  // A later success also hides the message of an earlier failure.
  error_->setVisible(failed);
  if (failed) {
    // Sent on every failure, so a second one in a row is announced even though the label is
    // already showing.
    QAccessibleEvent shown(error_, QAccessible::Alert);
    QAccessible::updateAccessibility(&shown);
  }
}

}  // namespace zelvan::ui
