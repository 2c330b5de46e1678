// A note or a notebook overview shown in its own language or in the user's
// translation target language. The translations service makes and stores
// the translations; these are the screen's side of it:
// - `TranslationHost`, high in the widget tree, makes the service reachable
//   from every widget below it;
// - `TranslationSurface` wraps the content of one note ("document") or one
//   notebook overview ("notebook"): it loads the saved translations of that
//   scope, shows a translation bar above the content and publishes the
//   translated texts and the on/off choice to the content;
// - `ContentLanguage` carries those texts and the choice down; every
//   translatable text is drawn through `ContentText` or `translatedText`
//   with its source wording, looked up by that exact wording.
#pragma once

#include <QCoro/QCoroTask>
#include <QFont>
#include <QLabel>
#include <QLayout>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "json/value.h"
#include "translation/content_languages.h"
#include "widgets/flow_layout.h"

class QHBoxLayout;
class QVBoxLayout;

namespace zelvan::ui {

// The translations service as the document screens use it (the controller
// drives the same service's lifecycle through `Translations`). It tells its
// listeners of every change of what it holds (`changed`).
class DocumentTranslations : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Its preferences are loaded.
  virtual bool ready() const = 0;
  // Automatic translation is on.
  virtual bool automatic() const = 0;
  // The target language tag.
  virtual QString target() const = 0;
  // The failure text held for a scope key, if any.
  virtual std::optional<QString> failure(const QString& key) const = 0;
  // The scope key being translated now, or none.
  virtual std::optional<QString> keyInWork() const = 0;
  // Rises when a translation checkpoint, a correction or the preferences
  // were saved.
  virtual int changeCount() const = 0;

  // The scope, "/", the scope id.
  static QString key(const QString& scope, const QString& scopeId) { return scope + u'/' + scopeId; }
  // {"entries": [{"id", "source", "text", "target_language"}...], "total"}
  // of the saved translations in the target language.
  virtual QCoro::Task<core::json::Value> view(QString scope, QString scopeId) = 0;
  // Puts the scope first in the service's queue.
  virtual void request(QString scope, QString scopeId) = 0;
  // Forgets the failure held for the scope and asks for it again.
  virtual QCoro::Task<> retry(QString scope, QString scopeId) = 0;
  // Stores `text` as the translation of `entry`.
  virtual QCoro::Task<> correct(QString scope, core::json::Value entry, QString text) = 0;

 signals:
  void changed();
};

class Translations;

// A translations service in the form the document screens use. It must not
// outlive the service.
class ServiceTranslations final : public DocumentTranslations {
 public:
  ServiceTranslations(Translations& service, QObject* parent = nullptr);
  ~ServiceTranslations() override;

  bool ready() const override;
  bool automatic() const override;
  QString target() const override;
  std::optional<QString> failure(const QString& key) const override;
  std::optional<QString> keyInWork() const override;
  int changeCount() const override;
  QCoro::Task<core::json::Value> view(QString scope, QString scopeId) override;
  void request(QString scope, QString scopeId) override;
  QCoro::Task<> retry(QString scope, QString scopeId) override;
  QCoro::Task<> correct(QString scope, core::json::Value entry, QString text) override;

 private:
  Translations& service_;
  std::uint64_t listener_;
};

// The scope that makes the service reachable below it.
class TranslationHost final : public QWidget {
  Q_OBJECT

 public:
  TranslationHost(DocumentTranslations* translations, QWidget* child, QWidget* parent = nullptr);

  DocumentTranslations* translations() const { return translations_; }
  void setTranslations(DocumentTranslations* translations);

  // The host nearest above `widget` (or `widget` itself), walking the parents.
  static TranslationHost* hostOf(const QWidget* widget);
  // The service of the nearest host above `widget`, or none.
  static DocumentTranslations* maybeOf(const QWidget* widget);

 signals:
  // A different service is held.
  void serviceChanged();

 private:
  QPointer<DocumentTranslations> translations_;
};

// The translated texts and the on/off choice of one surface's content.
class ContentLanguage final : public QWidget {
  Q_OBJECT

 public:
  explicit ContentLanguage(QWidget* parent = nullptr);

  // Entries by their "source".
  using Entries = std::map<QString, core::json::Value>;
  void set(std::shared_ptr<const Entries> entries, bool showing);
  bool showing() const { return showing_; }
  // The source text while translations are hidden or missing, else the
  // entry's "text".
  QString text(const QString& source) const;

  // The nearest scope above `widget`, or none.
  static ContentLanguage* maybeOf(const QWidget* widget);

 signals:
  void changed();

 private:
  std::shared_ptr<const Entries> entries_;
  bool showing_ = false;
};

// The translation of `source` in the scope nearest above `widget`; the
// source text without a scope.
QString translatedText(const QWidget* widget, const QString& source);
// Whether the nearest scope shows translations; false without one.
bool showingTranslation(const QWidget* widget);
// Holds in `held` the scope nearest above `widget`, whose changes call
// `changed` while `widget` lives; false when that scope was held already.
bool followContentLanguage(QWidget& widget, QPointer<ContentLanguage>& held, std::function<void()> changed);

// A text drawn through the content language of its place: the translation
// while it is shown, else the source text.
class ContentText final : public QLabel {
  Q_OBJECT

 public:
  ContentText(QString text, bool selectable, QWidget* parent = nullptr);
  const QString& sourceText() const { return source_; }
  // The wrapped text's height at `width`, laid out once per width while
  // what it depends on is unchanged: a layout pass asks each width again
  // (a box for the height and for the least height of every item).
  int heightForWidth(int width) const override;

 protected:
  bool event(QEvent* event) override;

 private:
  // What the height for a width depends on.
  struct Measure {
    QString text;
    QFont font;
    QMargins margins;
    int frame = 0;
    int margin = 0;
    int indent = 0;
    Qt::Alignment alignment;
    bool wordWrap = false;
    Qt::TextFormat format = Qt::PlainText;
    bool operator==(const Measure&) const = default;
  };
  Measure measure() const;
  void follow();
  QString source_;
  QPointer<ContentLanguage> scope_;
  mutable std::optional<Measure> measured_;
  // The latest widths asked and their heights, newest last.
  mutable std::vector<std::pair<int, int>> heights_;
};

// A note's or a notebook overview's content with its translation bar.
class TranslationSurface final : public QWidget {
  Q_OBJECT

 public:
  struct Inputs {
    QString scope;    // "document" or "notebook"
    QString scopeId;  // may be empty
    core::json::Value revision;
    // The entries of a shared document: no saved translations are read and
    // none are asked for.
    std::optional<core::json::Value> sharedEntries;
  };

  TranslationSurface(Inputs inputs, QWidget* child, channel::Clock& clock, QWidget* parent = nullptr);
  ~TranslationSurface() override;

  // New inputs: a new scope or id starts afresh; a load with a request
  // follows unless the id, revision and shared entries are all unchanged.
  void setInputs(Inputs inputs);
  const Inputs& inputs() const { return inputs_; }
  // Replaces the content; the old one goes with the next turn.
  void setContent(QWidget* child);
  // The parent of the content: a content made as its child is not styled
  // again when it is set.
  QWidget* contentParent() const { return content_; }
  // Puts the bar into `holder`'s layout (a part of the content that
  // scrolls away with what it heads) while it exists, or above the content
  // without one.
  void setBarHolder(QWidget* holder);

  // Loads the saved translations; with `request`, asks the service for the
  // missing ones.
  QCoro::Task<> refresh(bool request = true);
  // The correction list.
  QCoro::Task<> editTranslations();

  bool showing() const { return showing_; }
  void setShowing(bool showing);
  int total() const { return total_; }
  int entryCount() const { return static_cast<int>(entries_ ? entries_->size() : 0); }
  bool loaded() const { return loaded_; }
  DocumentTranslations* service() const { return service_; }

 protected:
  bool event(QEvent* event) override;

 private:
  void resolveService();
  void serviceChanged();
  void clearEntries();
  void redraw();
  void placeBar();
  QCoro::Task<> load(bool request);
  QCoro::Task<> showDetails(QString failure);

  Inputs inputs_;
  channel::Clock& clock_;
  QPointer<DocumentTranslations> service_;
  QPointer<TranslationHost> host_;
  std::shared_ptr<const ContentLanguage::Entries> entries_;
  // The entries in the order of the view.
  std::vector<core::json::Value> ordered_;
  int total_ = 0;
  int requestCounter_ = 0;
  int lastRevision_ = -1;
  bool showing_ = false;
  bool loaded_ = false;
  std::optional<QString> language_;
  std::optional<channel::Clock::TimerId> timer_;
  QVBoxLayout* layout_ = nullptr;
  // In the holder, the bar goes when the holder does.
  QPointer<QWidget> bar_;
  QPointer<QWidget> barHolder_;
  // What the bar showed when it was made.
  QStringList barShown_;
  ContentLanguage* content_ = nullptr;
};

}  // namespace zelvan::ui
