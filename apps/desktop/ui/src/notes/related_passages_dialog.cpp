/*
 * Searches one note for passages related to a text and shows the hits in a dialog from which one
 * can be picked. The text is cut into queries of bounded size, each is sent to the search service
 * in turn, and their pages are interleaved into one list without duplicates. The panel keeps a
 * position per query, so "More results" continues only those with pages left. A run counter ties
 * the asynchronous runs together: starting a run or destroying the panel makes earlier runs stale.
 * The dialog wraps the panel, records the clicked hit and closes, and askRelatedPassages waits for
 * that and returns the hit.
 */
#include "notes/related_passages_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <set>
#include <string>

#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "json/write.h"
#include "search/search_service.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/reading_order.h"
#include "widgets/row_keys.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// Counted in UTF-8 bytes, not characters: 200 characters of three bytes each are already over it.
constexpr qsizetype kLongestPassageQuery = 512;

// The bytes of the code point that starts at `at` in UTF-8, and its length
// in UTF-16 units.
std::pair<qsizetype, qsizetype> passageCodePoint(const QString& text, qsizetype at) {
  const char16_t unit = text.at(at).unicode();
  // The size test comes before the look at the next unit. A lone surrogate falls through to three
  // bytes and one unit, so callers that step by the second number still advance.
  if (QChar::isHighSurrogate(unit) && at + 1 < text.size() && QChar::isLowSurrogate(text.at(at + 1).unicode())) {
    return {4, 2};
  }
  if (unit < 0x80) return {1, 1};
  if (unit < 0x800) return {2, 1};
  return {3, 1};
}

qsizetype passageBytes(const QString& text) {
  qsizetype bytes = 0;
  for (qsizetype at = 0; at < text.size();) {
    const auto [size, units] = passageCodePoint(text, at);
    bytes += size;
    at += units;
  }
  return bytes;
}

// Packs the words of one piece into chunks.
class ChunkPacker {
 public:
  // Keeps a reference, so the list must outlive the packer. The last chunk reaches the list only
  // through a closing flush().
  explicit ChunkPacker(QStringList& chunks) : chunks_(chunks) {}

  // Adds the word to the open chunk if it fits with its joining space. With 508 bytes held, a word
  // of 3 gives 508 + 1 + 3 = 512 and is joined, while a word of 4 gives 513 and starts a new
  // chunk.
  void add(const QString& word) {
    const qsizetype wordBytes = passageBytes(word);
    const qsizetype candidate = current_.isEmpty() ? wordBytes : currentBytes_ + 1 + wordBytes;
    if (candidate <= kLongestPassageQuery) {
      if (!current_.isEmpty()) current_ += QLatin1Char(' ');
      current_ += word;
      currentBytes_ = candidate;
      return;
    }
    flush();
    // Also splits a word that is too long for any chunk: 600 ASCII letters become a full chunk of
    // 512 and an open one of 88, which later words may join. Copying whole code points keeps
    // surrogate pairs together.
    for (qsizetype at = 0; at < word.size();) {
      const auto [size, units] = passageCodePoint(word, at);
      if (currentBytes_ + size > kLongestPassageQuery) flush();
      current_ += word.mid(at, units);
      currentBytes_ += size;
      at += units;
    }
  }

  void flush() {
    // The test for empty lets flush() run on a fresh packer, or twice in a row, without adding an
    // empty chunk.
    if (!current_.isEmpty()) chunks_.push_back(current_);
    current_.clear();
    currentBytes_ = 0;
  }

 private:
  QStringList& chunks_;
  QString current_;
  qsizetype currentBytes_ = 0;
};

// The result refers into `hit` or to the shared static value, so `hit` must outlive it. Callers
// test the type before reading, which covers a missing key and a reply that is no object alike.
const Value& passageField(const Value& hit, std::string_view key) {
  static const Value none;
  const Value* found = hit.is_object() ? hit.find(key) : nullptr;
  return found ? *found : none;
}

Value passageFilter(const QString& documentId) {
  Value kinds = Value::array();
  kinds.push("text");
  kinds.push("file");
  kinds.push("transcript");
  Value filter = Value::object();
  filter.set("document_id", documentId.toStdString());
  filter.set("scope", "all");
  filter.set("kinds", std::move(kinds));
  return filter;
}

std::vector<Value> passageHits(const Value& reply) {
  const Value& hits = passageField(reply, "hits");
  if (!hits.is_array()) return {};
  return hits.as_array();
}

// No value means that this query has no further page; hasMore() and run() both rely on that.
std::optional<std::int64_t> passageNextOffset(const Value& reply) {
  const Value& next = passageField(reply, "next_offset");
  return next.is_integer() ? next.to_i64() : std::nullopt;
}

std::optional<QString> passageSnapshot(const Value& reply) {
  const Value& snapshot = passageField(reply, "snapshot");
  if (!snapshot.is_string()) return std::nullopt;
  return QString::fromStdString(snapshot.as_string());
}

// A missing or unknown kind is shown as "Text".
QString passageKind(const Value& hit) {
  const Value& kind = passageField(hit, "kind");
  if (kind.is_string() && kind.as_string() == "transcript") return QStringLiteral("Transcript");
  if (kind.is_string() && kind.as_string() == "file") return QStringLiteral("File");
  return QStringLiteral("Text");
}

QString passageSnippet(const Value& hit) {
  const Value& snippet = passageField(hit, "snippet");
  return snippet.is_string() ? QString::fromStdString(snippet.as_string()) : QString();
}

}  // namespace

// Text within the limit goes out whole, blanks untouched. Longer text is cut after sentence ends
// and at line breaks, and each piece gets its own packer, so no chunk spans two pieces: sentences
// of 100 and 450 bytes give two chunks. Runs of blanks inside a piece become one space.
QStringList passageQueryChunks(const QString& text) {
  if (passageBytes(text) <= kLongestPassageQuery) return {text};
  static const QRegularExpression pieceBreak(QStringLiteral("(?<=[.!?])\\s+|\\n+"),
                                             QRegularExpression::UseUnicodePropertiesOption);
  static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
  QStringList chunks;
  for (const QString& piece : text.split(pieceBreak)) {
    ChunkPacker packer(chunks);
    for (const QString& word : piece.split(blanks, Qt::SkipEmptyParts)) packer.add(word);
    packer.flush();
  }
  // A long text of nothing but blanks leaves no words; the one empty entry keeps the result from
  // ever being an empty list.
  if (chunks.isEmpty()) chunks.push_back(QString());
  return chunks;
}

// Identifies a passage by its place, not its snippet, so the same place found by two queries with
// different snippets counts as one.
QString passageHitKey(const Value& hit) {
  Value key = Value::array();
  for (const char* name : {"document_id", "kind", "source_id", "anchor", "start_ms", "end_ms"}) {
    key.push(passageField(hit, name));
  }
  return QString::fromStdString(core::json::write(key).value_or(std::string()));
}

// Takes one hit from each page per turn, so no query's hits crowd out the others. Pages [a, b, c]
// and [b, d] give a, b, d, c: b comes from the second page in the first turn and is skipped later.
// Hits already shown keep their place at the front.
std::vector<Value> mergePassagePages(std::vector<Value> shown, const std::vector<std::vector<Value>>& pages) {
  std::set<QString> seen;
  for (const Value& hit : shown) seen.insert(passageHitKey(hit));
  std::size_t longest = 0;
  for (const std::vector<Value>& page : pages) longest = std::max(longest, page.size());
  for (std::size_t turn = 0; turn < longest; ++turn) {
    for (const std::vector<Value>& page : pages) {
      if (turn < page.size() && seen.insert(passageHitKey(page[turn])).second) shown.push_back(page[turn]);
    }
  }
  return shown;
}

RelatedPassagesPanel::RelatedPassagesPanel(RelatedPassagesInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* box = new QWidget(this);
  box->setObjectName(QStringLiteral("relatedPassagesContent"));
  box->setFixedSize(600, 420);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);

  auto* fieldRow = new QHBoxLayout;
  field_ = new QLineEdit(inputs_.text, box);
  field_->setPlaceholderText(QStringLiteral("Search this note"));
  field_->setAccessibleName(QStringLiteral("Search this note"));
  connect(field_, &QLineEdit::returnPressed, this, [this] { runDetached(run()); });
  fieldRow->addWidget(field_, 1);
  QToolButton* search = iconButton(Icon::search, QStringLiteral("Search"), box);
  connect(search, &QToolButton::clicked, this, [this] { runDetached(run()); });
  fieldRow->addWidget(search);
  column->addLayout(fieldRow);

  status_ = styledLabel(QString(), "small", box);
  status_->setObjectName(QStringLiteral("relatedPassagesStatus"));
  column->addWidget(status_);
  column->addWidget(styledLabel(QStringLiteral("Search results from the current note."), "small", box));
  auto* progress = new QProgressBar(box);
  // An empty range makes Qt draw a moving busy bar instead of a percentage.
  progress->setRange(0, 0);
  progress->setFixedHeight(3);
  progress->setTextVisible(false);
  progress->setAccessibleName(QStringLiteral("Searching"));
  progress_ = progress;
  column->addWidget(progress_);
  error_ = wrappedLabel(QString(), nullptr, box);
  error_->setObjectName(QStringLiteral("relatedPassagesError"));
  column->addWidget(error_);
  auto* listArea = new QWidget(box);
  list_ = scrollingColumn(listArea);
  column->addWidget(listArea, 1);
  outer->addWidget(box);
  build();
  // Comes last because run() reads the field and rebuilds the list, so those widgets must exist.
  runDetached(run());
}

RelatedPassagesPanel::~RelatedPassagesPanel() {
  // Makes the check of each run still waiting fail, so none counts as current once the panel goes.
  ++runs_;
  if (inputs_.search) inputs_.search->cancelQuery();
}

bool RelatedPassagesPanel::hasMore() const {
  for (const PassageQuery& query : queries_) {
    if (query.nextOffset) return true;
  }
  return false;
}

// With `more` false the field's text is searched from the start; with `more` true each query with
// an offset gets its next page. The old results stay listed until the new ones are complete, and
// also after a failure.
QCoro::Task<> RelatedPassagesPanel::run(bool more) {
  // Must be raised before `queries_` changes: an older run waiting for a reply holds an index into
  // that list and must no longer count as current.
  const std::uint64_t number = ++runs_;
  const Lifetime life(this, [this, number] { return runs_ == number; });
  busy_ = true;
  errorMessage_.reset();
  build();
  if (!more) {
    queries_.clear();
    for (const QString& chunk : passageQueryChunks(field_->text())) queries_.push_back({chunk, {}, {}});
  }
  std::vector<std::vector<Value>> pages;
  try {
    if (!inputs_.search) throw StorageFailure("unavailable", "No search service.");
    for (std::size_t index = 0; index < queries_.size(); ++index) {
      // Skips queries that are used up, and so guards the dereference of the offset below.
      if (more && !queries_[index].nextOffset) continue;
      const QString text = queries_[index].text;
      const std::int64_t offset = more ? *queries_[index].nextOffset : 0;
      std::optional<QString> snapshot;
      if (more) snapshot = queries_[index].snapshot;
      Value filter = passageFilter(inputs_.documentId);
      const Value reply = co_await life(
          inputs_.search->query(text, std::move(filter), offset, std::move(snapshot), kPageSize, {}));
      const Value& reset = passageField(reply, "reset");
      // A reset reply discards the pages gathered so far and searches anew from the first page.
      // The inner run takes a new number and refills `queries_`, so this one must end right after
      // it.
      if (reset.is_bool() && reset.as_bool()) {
        co_await run(false);
        co_return;
      }
      queries_[index].nextOffset = passageNextOffset(reply);
      queries_[index].snapshot = passageSnapshot(reply);
      pages.push_back(passageHits(reply));
    }
  } catch (...) {
    // `life` is tested before any member is touched, since the run may have ended because the
    // panel was destroyed. A stale run shows no error over a newer one.
    if (life) fail(number);
    co_return;
  }
  std::vector<Value> shown;
  // A new search merges into an empty list and so replaces the old results; a further page is
  // added behind them.
  if (more) shown = results_;
  results_ = mergePassagePages(std::move(shown), pages);
  busy_ = false;
  build();
}

void RelatedPassagesPanel::fail(std::uint64_t run) {
  if (runs_ != run) return;
  errorMessage_ = QStringLiteral("Search is unavailable. Your note is unchanged.");
  busy_ = false;
  build();
}

void RelatedPassagesPanel::openPassage(const Value& hit) {
  if (inputs_.onOpenPassage) inputs_.onOpenPassage(hit);
}

// Updates the fixed widgets and rebuilds the list from the current state, so call it after each
// change to `busy_`, `errorMessage_`, `results_` or `queries_` that should show.
void RelatedPassagesPanel::build() {
  status_->setText(inputs_.search ? inputs_.search->meaningStatus() : QString());
  status_->setVisible(!status_->text().isEmpty());
  progress_->setVisible(busy_);
  error_->setText(errorMessage_.value_or(QString()));
  error_->setVisible(errorMessage_.has_value());

  QWidget* body = list_->parentWidget();
  clearLayout(list_);
  if (!busy_ && !errorMessage_ && results_.empty()) {
    list_->addWidget(wrappedLabel(QStringLiteral("No related passages found."), nullptr, body));
  }
  if (!results_.empty()) {
    // The passages are one list to a screen reader and to the keys: Tab
    // enters it once, at its current passage; Up and Down move along.
    auto* hits = new QWidget(body);
    hits->setAccessibleName(QStringLiteral("Related passages"));
    announceAsList(hits);
    auto* rows = new QVBoxLayout(hits);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(list_->spacing());
    for (const Value& hit : results_) {
      const QString snippet = passageSnippet(hit);
      const QString kind = passageKind(hit);
      const QString name = snippet.isEmpty() ? kind : snippet + QStringLiteral(", ") + kind;
      QPushButton* entry =
          forwardEntry(name, {wrappedLabel(snippet, nullptr), styledLabel(kind, "small")}, hits);
      // The row lookup below finds entries by this name among the direct children of `hits`, so
      // name and parent must stay in step with it.
      entry->setObjectName(QStringLiteral("relatedPassage"));
      // The hit is captured by copy, because `results_` may be replaced while the button exists.
      connect(entry, &QPushButton::clicked, this, [this, hit] { openPassage(hit); });
      announceAsListRow(entry);
      rows->addWidget(entry);
    }
    (new RowKeys(hits, [hits = QPointer<QWidget>(hits)] {
      return hits ? hits->findChildren<QWidget*>(QStringLiteral("relatedPassage"), Qt::FindDirectChildrenOnly)
                  : QList<QWidget*>();
    }))->update();
    list_->addWidget(hits);
  }
  if (hasMore()) {
    QPushButton* more = themedButton(QStringLiteral("More results"), "text", body);
    more->setAccessibleName(QStringLiteral("More results"));
    // During a run the offsets may still be the old ones, so the button stays visible but cannot
    // start a second run.
    more->setEnabled(!busy_);
    connect(more, &QPushButton::clicked, this, [this] { runDetached(run(true)); });
    list_->addWidget(more, 0, Qt::AlignLeft);
  }
  list_->addStretch(1);
}

RelatedPassagesDialog::RelatedPassagesDialog(RelatedPassagesInputs inputs, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Related passages"));
  setAccessibleName(QStringLiteral("Related passages"));
  auto* outer = new QVBoxLayout(this);
  // Replaces any handler the caller set, and must be in place before `inputs` is moved into the
  // panel. The hit is stored before accept(), so it is there when the waiting caller resumes.
  inputs.onOpenPassage = [this](const Value& hit) {
    chosen_ = hit;
    accept();
  };
  panel_ = new RelatedPassagesPanel(std::move(inputs), this);
  outer->addWidget(panel_);
  QPushButton* close = themedButton(QStringLiteral("Close"), "text", this);
  close->setAccessibleName(QStringLiteral("Close"));
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  outer->addWidget(close, 0, Qt::AlignRight);
}

// Tab in reading order: the search, the passages (made after "Close"),
// then "Close".
bool RelatedPassagesDialog::focusNextPrevChild(bool next) {
  return focusInReadingOrder(this, next) || QDialog::focusNextPrevChild(next);
}

// Gives no value when the dialog is closed without a choice or destroyed while open. Only a
// pointer to `search` is kept, so the service must outlive the dialog.
QCoro::Task<std::optional<Value>> askRelatedPassages(QWidget* parent, LocalSearchService& search,
                                                     QString documentId, QString text) {
  RelatedPassagesInputs inputs;
  inputs.search = &search;
  inputs.documentId = std::move(documentId);
  inputs.text = std::move(text);
  const QPointer<RelatedPassagesDialog> dialog = new RelatedPassagesDialog(std::move(inputs), parent);
  // Made before the dialog opens, so that its finish cannot be missed.
  Latch closed = whenFinished(dialog);
  dialog->open();
  co_await closed;
  std::optional<Value> chosen;
  // The parent may have deleted the dialog during the wait; the QPointer is then null.
  if (dialog) {
    chosen = dialog->chosen();
    dialog->deleteLater();
  }
  co_return chosen;
}

}  // namespace zelvan::ui
