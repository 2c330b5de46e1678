/*
 * Shows the texts of a document in their original or translated form, with a bar to choose between
 * them. A TranslationSurface finds its DocumentTranslations at the nearest TranslationHost above
 * it, loads the entries of its scope and hands them to the ContentLanguage around its content,
 * where each ContentText looks up its own source text. Changes of the service come back as signals
 * that redraw the bar and, when the revision moved, reload after a short delay. Requests, retries
 * and corrections leave through the same interface, which ServiceTranslations forwards to the
 * translation service. Loads may overlap, and a counter lets the latest one alone store its
 * result.
 */
#include "translation/translation_widgets.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "engine/waits.h"
#include "translation/translation_services.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/elided_text.h"
#include "widgets/icons.h"
#include "widgets/note_text_editor.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// Gathers changes that follow each other closely into one reading of the entries.
constexpr auto kReloadDelay = std::chrono::milliseconds(200);
constexpr int kBarSpacing = 8;
constexpr int kListWidth = 600;
constexpr int kListHeight = 420;

// A missing key and a value that is no object both give the same static empty value, so lookups
// need no checks in between. The result otherwise points into the map, so the map must outlive it.
const Value& translationMember(const Value& map, std::string_view key) {
  static const Value none;
  const Value* found = map.is_object() ? map.find(key) : nullptr;
  return found ? *found : none;
}

// Anything but a string becomes an empty text, so an entry without a "source" is filed under the
// empty key.
QString translationText(const Value& value) {
  return value.is_string() ? QString::fromStdString(value.as_string()) : QString();
}

// One row of the correction list: the translated text, under it the source
// text in two lines at most, and a pencil.
class CorrectionRow final : public QAbstractButton {
 public:
  CorrectionRow(const QString& text, const QString& source, QWidget* parent) : QAbstractButton(parent) {
    setAccessibleName(text);
    // The button's own text is not painted, since paintEvent draws just the background; the label
    // below shows it.
    setText(text);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    auto* texts = new QVBoxLayout;
    auto* translated = new QLabel(text, this);
    translated->setWordWrap(true);
    translated->setTextFormat(Qt::PlainText);
    texts->addWidget(translated);
    auto* original = new ElidedText(source, 2, this);
    original->setObjectName(QStringLiteral("sourceText"));
    texts->addWidget(original);
    row->addLayout(texts, 1);
    auto* pencil = new QLabel(this);
    setThemedIcon(pencil, Icon::pencil, 20);
    row->addWidget(pencil, 0, Qt::AlignVCenter);
    // Mouse events pass through the labels to the button, so a click anywhere in the row counts.
    // This has to come after the children are made, because it reaches those that exist now.
    for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  // Paints a background under the pointer or with keyboard focus and leaves the rest to the child
  // widgets.
  void paintEvent(QPaintEvent*) override {
    if (!underMouse() && !hasFocus()) return;
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::AlternateBase));
  }
};

// The arguments are taken by value because the editor stays open long after the click handler has
// returned. Only the answer true closes the list; false or no answer leaves it open for another
// entry. Closing it lets editTranslations go on and load the corrected entries.
QCoro::Task<> correctEntry(QPointer<QDialog> list, NoteTextEditor::Save save, QString text) {
  const Lifetime life(list);
  const std::optional<bool> answer =
      co_await life(NoteTextEditor::ask(list, QStringLiteral("Edit translation"), text, true, std::move(save)));
  if (answer == true) list->accept();
}

NoteTextEditor::Save correctionAction(QPointer<DocumentTranslations> service, QString scope, Value entry) {
  // Without a co_await in it this is a plain function: it reads its captures before it returns,
  // and a closed service throws from the call itself, not from the task. As a coroutine it would
  // read them from the closure, which would then have to outlive the task.
  return [service, scope, entry](QString corrected) -> QCoro::Task<> {
    if (!service) throw std::runtime_error("the translations service has closed");
    return service->correct(scope, entry, std::move(corrected));
  };
}

// The correction list over the surface: one row per entry.
QDialog* correctionList(QWidget* parent, const QString& title, const std::vector<Value>& entries,
                        QPointer<DocumentTranslations> service, const QString& scope) {
  auto* dialog = new QDialog(parent);
  // The dialog deletes itself when it closes, which is why the coroutines started from its rows
  // hold it through a QPointer.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(QStringLiteral("translationCorrections"));
  dialog->setWindowTitle(title);
  dialog->resize(kListWidth, kListHeight);
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(new QLabel(title, dialog));
  auto* scroll = new QScrollArea(dialog);
  scroll->setWidgetResizable(true);
  auto* list = new QWidget(scroll);
  auto* rows = new QVBoxLayout(list);
  const QPointer<QDialog> shown(dialog);
  for (const Value& entry : entries) {
    const QString text = translationText(translationMember(entry, "text"));
    auto* row = new CorrectionRow(text, translationText(translationMember(entry, "source")), list);
    // Each row keeps its own copy of the entry, so a reload that replaces the surface's entries
    // does not change what an open list corrects.
    const NoteTextEditor::Save save = correctionAction(service, scope, entry);
    QObject::connect(row, &QAbstractButton::clicked, dialog,
                     [shown, save, text] { runDetached(correctEntry(shown, save, text)); });
    rows->addWidget(row);
  }
  // Takes up the spare height, so that a short list stays at the top.
  rows->addStretch(1);
  scroll->setWidget(list);
  column->addWidget(scroll, 1);
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* close = buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
  close->setAccessibleName(QStringLiteral("Close"));
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  column->addWidget(buttons);
  return dialog;
}

// The failure of the translation work, with "Close".
QDialog* detailsDialog(QWidget* parent, const QString& failure) {
  auto* dialog = new QDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(QStringLiteral("translationDetails"));
  dialog->setWindowTitle(QStringLiteral("Translation paused"));
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(new QLabel(QStringLiteral("Translation paused"), dialog));
  auto* text = new QLabel(failure, dialog);
  text->setWordWrap(true);
  column->addWidget(text);
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* close = buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
  close->setAccessibleName(QStringLiteral("Close"));
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  column->addWidget(buttons);
  return dialog;
}

// The scope and id are copies, since the surface may be given other inputs while the retry runs.
// Nobody waits for the result, so a failure ends here.
QCoro::Task<> retryDetached(DocumentTranslations& service, QString scope, QString id) {
  try {
    co_await service.retry(std::move(scope), std::move(id));
  } catch (...) {
    // The service holds its failure for the key and shows it again.
    logCaught();
  }
}

}  // namespace

// The host.

ServiceTranslations::ServiceTranslations(Translations& service, QObject* parent)
    : DocumentTranslations(parent), service_(service), listener_(service.addListener([this] { emit changed(); })) {}

// The listener captures this, so it must be gone before the object is. The service therefore has
// to outlive this adapter.
ServiceTranslations::~ServiceTranslations() { service_.removeListener(listener_); }

bool ServiceTranslations::ready() const { return service_.initialized(); }
bool ServiceTranslations::automatic() const { return service_.automatic(); }
QString ServiceTranslations::target() const { return service_.targetLanguage(); }

// No value means no failure, which differs from a failure with an empty text; redraw keeps the two
// apart.
std::optional<QString> ServiceTranslations::failure(const QString& key) const {
  const auto found = service_.failures().find(key);
  if (found == service_.failures().end()) return std::nullopt;
  return found->second;
}

std::optional<QString> ServiceTranslations::keyInWork() const { return service_.currentKey(); }

// The revision only rises; the surfaces compare it for a change.
int ServiceTranslations::changeCount() const { return static_cast<int>(service_.revision()); }

// Passes on the service's own task, so a StorageFailure reaches the surface with its code, which
// load() looks at.
QCoro::Task<core::json::Value> ServiceTranslations::view(QString scope, QString scopeId) {
  return service_.view(std::move(scope), std::move(scopeId));
}

void ServiceTranslations::request(QString scope, QString scopeId) { service_.request(scope, scopeId); }

QCoro::Task<> ServiceTranslations::retry(QString scope, QString scopeId) {
  return service_.retry(std::move(scope), std::move(scopeId));
}

QCoro::Task<> ServiceTranslations::correct(QString scope, core::json::Value entry, QString text) {
  return service_.correct(std::move(scope), std::move(entry), std::move(text));
}

TranslationHost::TranslationHost(DocumentTranslations* translations, QWidget* child, QWidget* parent)
    : QWidget(parent), translations_(translations) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child) layout->addWidget(child);
}

// The surfaces below answer serviceChanged by resolving their service again. Setting the same one
// emits nothing, and null takes the service away from them.
void TranslationHost::setTranslations(DocumentTranslations* translations) {
  if (translations_ == translations) return;
  translations_ = translations;
  emit serviceChanged();
}

// The search starts with the widget itself and the nearest host wins; null in gives null out. The
// cast from const is there for qobject_cast, and nothing is changed through it.
TranslationHost* TranslationHost::hostOf(const QWidget* widget) {
  for (const QWidget* at = widget; at; at = at->parentWidget()) {
    if (auto* host = qobject_cast<TranslationHost*>(const_cast<QWidget*>(at))) return host;
  }
  return nullptr;
}

DocumentTranslations* TranslationHost::maybeOf(const QWidget* widget) {
  TranslationHost* host = hostOf(widget);
  return host ? host->translations() : nullptr;
}

// The content language.

ContentLanguage::ContentLanguage(QWidget* parent)
    : QWidget(parent), entries_(std::make_shared<const Entries>()) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

// Keeps entries_ from ever being null, so text() can search it unchecked. Records are compared by
// pointer, not by content: a caller that passes a new record with equal entries causes a redraw of
// the content, so load() keeps the old one.
void ContentLanguage::set(std::shared_ptr<const Entries> entries, bool showing) {
  // None is no entries: an empty record held already stays.
  if (!entries) entries = entries_->empty() ? entries_ : std::make_shared<const Entries>();
  if (entries == entries_ && showing == showing_) return;
  entries_ = std::move(entries);
  showing_ = showing;
  emit changed();
}

// Falls back to the source when the original is chosen, when there is no entry for it, or when the
// entry's "text" is no string. An empty string does count as a translation and is shown.
QString ContentLanguage::text(const QString& source) const {
  if (!showing_) return source;
  const auto found = entries_->find(source);
  if (found == entries_->end()) return source;
  const Value& text = translationMember(found->second, "text");
  return text.is_string() ? translationText(text) : source;
}

ContentLanguage* ContentLanguage::maybeOf(const QWidget* widget) {
  for (const QWidget* at = widget; at; at = at->parentWidget()) {
    if (auto* scope = qobject_cast<ContentLanguage*>(const_cast<QWidget*>(at))) return scope;
  }
  return nullptr;
}

QString translatedText(const QWidget* widget, const QString& source) {
  const ContentLanguage* scope = ContentLanguage::maybeOf(widget);
  return scope ? scope->text(source) : source;
}

bool showingTranslation(const QWidget* widget) {
  const ContentLanguage* scope = ContentLanguage::maybeOf(widget);
  return scope && scope->showing();
}

// Answers true when the widget came under another scope. The callback is not called for that, so
// the caller has to refresh on true. The disconnect removes all connections from the old scope to
// the widget, whoever made them.
bool followContentLanguage(QWidget& widget, QPointer<ContentLanguage>& held, std::function<void()> changed) {
  ContentLanguage* scope = ContentLanguage::maybeOf(&widget);
  if (scope == held) return false;
  if (held) QObject::disconnect(held, nullptr, &widget, nullptr);
  held = scope;
  if (scope) QObject::connect(scope, &ContentLanguage::changed, &widget, std::move(changed));
  return true;
}

// Content text.

ContentText::ContentText(QString text, bool selectable, QWidget* parent) : QLabel(parent), source_(std::move(text)) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  if (selectable) setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  follow();
}

// ParentChange tells of a new direct parent, not of an ancestor that was moved. Show catches that
// case, before the label is seen.
bool ContentText::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) follow();
  return QLabel::event(event);
}

// All that the cached heights depend on. A further property that affects the height of the label
// has to be added here, or heightForWidth answers with a stale value.
ContentText::Measure ContentText::measure() const {
  return {text(), font(), contentsMargins(), frameWidth(), margin(), indent(), alignment(), wordWrap(), textFormat()};
}

// Layouts ask for the same few widths again and again, so up to four heights are kept until the
// measure changes. When full, the one added first goes, even if it was just used: with 100, 200,
// 300 and 400 held, asking for 500 drops 100.
int ContentText::heightForWidth(int width) const {
  constexpr std::size_t kKept = 4;
  Measure now = measure();
  if (measured_ != now) {
    measured_ = std::move(now);
    heights_.clear();
  }
  const auto found =
      std::find_if(heights_.begin(), heights_.end(), [width](const auto& kept) { return kept.first == width; });
  if (found != heights_.end()) return found->second;
  if (heights_.size() == kKept) heights_.erase(heights_.begin());
  heights_.emplace_back(width, QLabel::heightForWidth(width));
  return heights_.back().second;
}

// The source text stays the key while text() is what is shown, so switching back needs no other
// copy. Setting the text only when it differs spares the label a new layout.
void ContentText::follow() {
  ContentLanguage* scope = ContentLanguage::maybeOf(this);
  if (scope != scope_) {
    if (scope_) disconnect(scope_, nullptr, this, nullptr);
    scope_ = scope;
    if (scope) connect(scope, &ContentLanguage::changed, this, &ContentText::follow);
  }
  const QString shown = translatedText(this, source_);
  if (text() != shown) setText(shown);
}

// The surface.

TranslationSurface::TranslationSurface(Inputs inputs, QWidget* child, channel::Clock& clock, QWidget* parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      clock_(clock),
      entries_(std::make_shared<const ContentLanguage::Entries>()) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  // The content lives inside this ContentLanguage, which is how the texts in it find the entries
  // of this surface and not those of a surface further out.
  content_ = new ContentLanguage(this);
  if (child) content_->layout()->addWidget(child);
  layout_->addWidget(content_, 1);
  redraw();
}

TranslationSurface::~TranslationSurface() {
  // Makes a load that is still waiting stale, so it stores nothing once it goes on.
  ++requestCounter_;
  if (timer_) clock_.stop(*timer_);
  if (service_) disconnect(service_, nullptr, this, nullptr);
}

bool TranslationSurface::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) resolveService();
  return QWidget::event(event);
}

// Follows two things that change apart from each other: the host above, when the surface is moved,
// and the host's service, when it is replaced. Stopping at an unchanged service matters because
// this runs on each Show, and load(true) may put the scope in the queue.
void TranslationSurface::resolveService() {
  TranslationHost* host = TranslationHost::hostOf(parentWidget());
  if (host != host_) {
    if (host_) disconnect(host_, nullptr, this, nullptr);
    host_ = host;
    if (host) connect(host, &TranslationHost::serviceChanged, this, &TranslationSurface::resolveService);
  }
  DocumentTranslations* service = host ? host->translations() : nullptr;
  if (service == service_) return;
  if (service_) disconnect(service_, nullptr, this, nullptr);
  service_ = service;
  if (service) connect(service, &DocumentTranslations::changed, this, &TranslationSurface::serviceChanged);
  redraw();
  runDetached(load(true));
}

void TranslationSurface::serviceChanged() {
  // Comes first and without a condition, since a failure or the scope in work can change while the
  // revision stays.
  redraw();
  // A waiting timer is not started again, so a steady run of changes cannot put the reload off:
  // changes at 0, 50 and 150 ms give one load at 200. As lastRevision_ moves only after a
  // successful load, a failed one is tried again on the next change.
  if (!service_ || service_->changeCount() == lastRevision_ || timer_) return;
  const QPointer<TranslationSurface> self(this);
  timer_ = clock_.oneShot(kReloadDelay, [self] {
    if (!self) return;
    // Cleared before the load, or serviceChanged would take the timer as still waiting and plan no
    // other.
    self->timer_.reset();
    runDetached(self->load(false));
  });
}

// With loaded_ false the next load decides anew whether the translation is shown.
void TranslationSurface::clearEntries() {
  entries_ = std::make_shared<const ContentLanguage::Entries>();
  ordered_.clear();
  loaded_ = false;
  showing_ = false;
}

void TranslationSurface::setInputs(Inputs inputs) {
  const bool sameScope = inputs.scope == inputs_.scope && inputs.scopeId == inputs_.scopeId;
  const bool same = inputs.scopeId == inputs_.scopeId && inputs.revision == inputs_.revision &&
                    inputs.sharedEntries == inputs_.sharedEntries;
  inputs_ = std::move(inputs);
  // Another scope drops the entries at once and makes a running load stale, so that the texts of
  // the old scope do not appear under the new one. A new revision of the same scope keeps them on
  // view while they are read again.
  if (!sameScope) {
    ++requestCounter_;
    clearEntries();
  }
  redraw();
  if (!same) runDetached(load(true));
}

void TranslationSurface::setContent(QWidget* child) {
  QLayout* column = content_->layout();
  clearLayout(column, child);
  if (child) {
    column->addWidget(child);
    child->show();
  }
}

// The choice lasts over later loads, which leave showing_ alone once loaded_ is set, unless the
// scope or language changes or a reading fails.
void TranslationSurface::setShowing(bool showing) {
  if (showing_ == showing) return;
  showing_ = showing;
  redraw();
}

QCoro::Task<> TranslationSurface::refresh(bool request) { return load(request); }

QCoro::Task<> TranslationSurface::load(bool request) {
  const QPointer<DocumentTranslations> service = service_;
  if (!service || !service->ready()) co_return;
  // Each load takes a new number. A load that finds a higher one after its wait has been overtaken
  // and must not store its older reply.
  const int counter = ++requestCounter_;
  const Lifetime life(this, [this, counter, service] { return requestCounter_ == counter && service; });
  const std::optional<Value> shared = inputs_.sharedEntries;
  // Read once before the wait, so that filtering, the language check and language_ all use the
  // same language.
  const QString target = service->target();
  Value entries = Value::array();
  int total = 0;
  // What the surface read before, forgotten where it can no longer read.
  const auto unread = [this] {
    entries_ = std::make_shared<const ContentLanguage::Entries>();
    ordered_.clear();
    total_ = 0;
    showing_ = false;
    redraw();
  };
  try {
    if (!shared) {
      // The one wait of this method. After it the surface may be gone, so both handlers ask life
      // before they touch a member.
      const Value reply = co_await life(service->view(inputs_.scope, inputs_.scopeId));
      entries = translationMember(reply, "entries");
      const Value& count = translationMember(reply, "total");
      total = count.is_integer() ? static_cast<int>(count.to_i64().value_or(0)) : 0;
    } else {
      // Shared entries may hold several languages and repeat a source. Those in the target
      // language count, and the total is the number of different sources: "Hallo" twice and "Welt"
      // once give 2.
      std::set<QString> sources;
      if (shared->is_array()) {
        for (const Value& entry : shared->as_array()) {
          if (translationText(translationMember(entry, "target_language")) != target) continue;
          entries.push(entry);
          sources.insert(translationText(translationMember(entry, "source")));
        }
      }
      total = static_cast<int>(sources.size());
    }
  } catch (const StorageFailure& refused) {
    if (!life) co_return;
    // A recording holds the notebook's work, the reading of the texts to
    // translate among it: the count and the translations stay as they
    // were, and are read again on the service's next change.
    if (refused.code() != QLatin1String("capture_priority")) unread();
    co_return;
  } catch (...) {
    if (!life) co_return;
    unread();
    co_return;
  }

  auto next = std::make_shared<ContentLanguage::Entries>();
  std::vector<Value> ordered;
  std::map<QString, std::size_t> places;
  if (entries.is_array()) {
    for (const Value& entry : entries.as_array()) {
      if (!entry.is_object()) continue;
      const QString source = translationText(translationMember(entry, "source"));
      (*next)[source] = entry;
      // A repeated source takes the later entry but keeps its first place. A, B, A gives the
      // second A, then B, which agrees with the map, where the later entry also wins.
      if (const auto place = places.find(source); place != places.end()) {
        ordered[place->second] = entry;
      } else {
        places.emplace(source, ordered.size());
        ordered.push_back(entry);
      }
    }
  }
  // Stands before the new entries are stored, as it would empty them otherwise. It also resets
  // loaded_, so the choice below is made again for the new language.
  if (language_ && *language_ != target) clearEntries();
  language_ = target;
  // The same entries again keep their record: the content shows nothing
  // new, and is not drawn again.
  if (*next != *entries_) entries_ = std::move(next);
  ordered_ = std::move(ordered);
  total_ = total;
  // Only the first load chooses by itself, and it takes the translation when that is complete: 5
  // of 5 shows it, 4 of 5 or 0 of 0 shows the original.
  if (!loaded_) showing_ = total_ > 0 && entryCount() == total_;
  loaded_ = true;
  lastRevision_ = service->changeCount();
  redraw();
  // Only a load with request set asks for the missing translations. The delayed reload after a
  // change does not, so it does not queue the scope again.
  if (request && !shared && entryCount() < total_) service->request(inputs_.scope, inputs_.scopeId);
}

void TranslationSurface::redraw() {
  DocumentTranslations* service = service_;
  const bool barShown = service && service->ready() && !inputs_.scopeId.isEmpty();
  const QString key = barShown ? DocumentTranslations::key(inputs_.scope, inputs_.scopeId) : QString();
  const int n = entryCount();
  const bool shared = inputs_.sharedEntries.has_value();
  // What the bar shows; the same keeps the bar and its controls.
  QStringList shown;
  // Whatever the bar is built from belongs in this list; something left out would change without
  // the bar being rebuilt. The last item tells an empty failure text from no failure, as both give
  // an empty string in the item before.
  if (barShown) {
    shown << key << QString::number(n) << QString::number(total_) << QString::number(int(shared))
          << QString::number(int(showing_)) << contentLanguageName(service->target())
          << QString::number(int(service->keyInWork() == key))
          << QString::number(int(service->automatic())) << service->failure(key).value_or(QString())
          << QString::number(int(service->failure(key).has_value()));
  }
  // Keeping the widgets keeps keyboard focus and open tooltips, while the content still gets its
  // entries.
  if (bar_ && barShown && shown == barShown_) {
    content_->set(entries_, showing_);
    return;
  }
  barShown_ = shown;
  if (bar_) {
    if (QLayout* holding = bar_->parentWidget()->layout()) holding->removeWidget(bar_);
    bar_->hide();
    // Deleted later, not now: a click on a chip leads here through setShowing, while that button
    // is still sending its signal.
    bar_->deleteLater();
    bar_ = nullptr;
  }
  if (!barShown) {
    content_->set(nullptr, false);
    return;
  }
  auto* frame = new QFrame(this);
  bar_ = frame;
  bar_->setObjectName(QStringLiteral("translationBar"));
  frame->setFrameShape(QFrame::StyledPanel);
  auto* row = new FlowLayout(bar_, kBarSpacing, Qt::AlignVCenter);
  row->setContentsMargins(kBarSpacing, kBarSpacing / 2, kBarSpacing, kBarSpacing / 2);
  auto* icon = new QLabel(bar_);
  setThemedIcon(icon, Icon::translate, 20);
  icon->setAccessibleName(QStringLiteral("Translation"));
  row->addWidget(icon);

  const auto chip = [this, row](const QString& label, bool selected, bool showingChoice) {
    auto* button = new QPushButton(label, bar_);
    button->setCheckable(true);
    announceAsChoice(button);
    // Set before the signal is connected, so building the bar does not count as a choice.
    button->setChecked(selected);
    button->setAccessibleName(label);
    connect(button, &QPushButton::toggled, this, [this, button, showingChoice] {
      if (showing_ != showingChoice) {
        setShowing(showingChoice);
        return;
      }
      // The chosen chip stays chosen: the bar is kept while nothing changes.
      const QSignalBlocker quiet(button);
      button->setChecked(true);
    });
    row->addWidget(button);
    return button;
  };
  chip(QStringLiteral("Original"), !showing_, false);
  chip(contentLanguageName(service->target()), showing_, true)->setEnabled(n > 0);

  const auto status = [](const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("translationStatus"));
    return label;
  };
  // The order below decides: running work hides a failure still held, and a failure hides the
  // pending note. With 3 of 5 translated, running work shows "Translating… 3/5"; without work or
  // failure an automatic service shows "Translation pending"; with all 5 there is no status.
  const std::optional<QString> failure = service->failure(key);
  if (total_ == 0) {
    // Nothing to translate yet (a note being recorded, a scope not read):
    // the original alone, with no count and nothing to retry.
  } else if (service->keyInWork() == key) {
    row->addWidget(status(QStringLiteral("Translating… %1/%2").arg(n).arg(total_), bar_));
  } else if (!failure) {
    if (n < total_ && service->automatic() && !shared) {
      row->addWidget(status(QStringLiteral("Translation pending"), bar_));
    } else if (n < total_ && showing_) {
      row->addWidget(status(QStringLiteral("Untranslated passages show the original"), bar_));
    }
  } else {
    // The saved count, its retry and its details wrap as one: the details
    // never stand on a row of their own.
    auto* held = new QWidget(bar_);
    auto* group = new QHBoxLayout(held);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(kBarSpacing);
    group->addWidget(status(QStringLiteral("%1/%2 translated · saved").arg(n).arg(total_), held));
    auto* retry = new QPushButton(QStringLiteral("Retry translation"), held);
    setThemedIcon(retry, Icon::refresh);
    retry->setFlat(true);
    retry->setToolTip(*failure);
    retry->setAccessibleName(QStringLiteral("Retry translation"));
    connect(retry, &QPushButton::clicked, this, [this] {
      // Service and scope are read at the click, not when the bar was made.
      if (service_) runDetached(retryDetached(*service_, inputs_.scope, inputs_.scopeId));
    });
    group->addWidget(retry);
    auto* details = new QToolButton(held);
    setThemedIcon(details, Icon::information);
    details->setToolTip(QStringLiteral("Translation details"));
    details->setAccessibleName(QStringLiteral("Translation details"));
    const QString text = *failure;
    connect(details, &QToolButton::clicked, this, [this, text] { runDetached(showDetails(text)); });
    group->addWidget(details);
    row->addWidget(held);
  }
  // Shared entries can be read here but not corrected, and with the original on view there is
  // nothing to edit.
  if (showing_ && n > 0 && !shared) {
    auto* edit = new QToolButton(bar_);
    setThemedIcon(edit, Icon::pencil);
    edit->setToolTip(QStringLiteral("Edit translation"));
    edit->setAccessibleName(QStringLiteral("Edit translation"));
    connect(edit, &QToolButton::clicked, this, [this] { runDetached(editTranslations()); });
    row->addWidget(edit);
  }
  placeBar();
  content_->set(entries_, showing_);
}

// A bar that exists is moved. If bar_ is null although barShown_ still describes one, the bar was
// destroyed along with its former holder.
void TranslationSurface::setBarHolder(QWidget* holder) {
  barHolder_ = holder;
  if (bar_) {
    placeBar();
  } else if (!barShown_.isEmpty()) {
    // The bar went with its holder: it is made again in the new one.
    barShown_.clear();
    redraw();
  }
}

// Needs a bar. A holder that is gone or has no layout is replaced by the surface itself, where the
// bar goes above the content. The indexOf checks keep the bar from being added twice.
void TranslationSurface::placeBar() {
  QWidget* holder = barHolder_ && barHolder_->layout() ? barHolder_.data() : this;
  if (bar_->parentWidget() != holder) bar_->setParent(holder);
  if (holder == this) {
    if (layout_->indexOf(bar_) < 0) layout_->insertWidget(0, bar_);
  } else if (holder->layout()->indexOf(bar_) < 0) {
    holder->layout()->addWidget(bar_);
  }
  // Needed after setParent, which hides a widget.
  bar_->show();
}

QCoro::Task<> TranslationSurface::showDetails(QString failure) {
  QDialog* dialog = detailsDialog(this, failure);
  // Taken before the dialog opens, so that its end cannot be missed.
  const Latch closed = whenFinished(dialog);
  dialog->open();
  co_await closed;
}

QCoro::Task<> TranslationSurface::editTranslations() {
  if (!service_) co_return;
  const Lifetime life(this);
  const QString title = QStringLiteral("Edit %1 translation").arg(contentLanguageName(service_->target()));
  QDialog* dialog = correctionList(this, title, ordered_, service_, inputs_.scope);
  const Latch closed = whenFinished(dialog);
  dialog->open();
  // The guard ties the wait to the surface, which may be destroyed while the dialog is open; the
  // load after it uses the surface's members.
  co_await life(closed);
  // Runs after a plain "Close" too. It asks for no new translation, just for the entries as they
  // are now stored.
  co_await load(false);
}

}  // namespace zelvan::ui
