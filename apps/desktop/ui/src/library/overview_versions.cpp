/*
 * Shows the revisions of an overview and lets the user choose one. The constructor builds the
 * fixed frame once, while redraw rebuilds the scrolled content from the members after each change
 * of state. Loading and selecting both await the api through a guard tied to the dialog, and touch
 * the members again only if it is still open. Every ordinary way of closing passes through done,
 * which completes `closed_`; that one value ends the wait in ask and tells late replies to stop.
 */
#include "library/overview_versions.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>

#include "engine/engine_record.h"
#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "widgets/controls.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

constexpr int kVersionsHeight = 480;

// The local time of a revision as "YYYY-MM-DD hh:mm:ss".
QString revisionTime(const Value& revision) {
  const Value* at = recordMember(revision, "created_at_unix_ms");
  const std::optional<std::int64_t> ms = at ? at->to_i64() : std::nullopt;
  // A revision without a usable time gets an empty label and is still listed.
  if (!ms) return QString();
  return QDateTime::fromMSecsSinceEpoch(*ms).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Any origin other than "user", a missing one included, is headed as a model draft: an
// "after_title" of "Standup" gives "After Standup · Model draft".
QString revisionHeading(const Value& revision) {
  if (optionalRecordText(revision, "origin") == QStringLiteral("user")) return QStringLiteral("Your correction");
  return QStringLiteral("After ") + optionalRecordText(revision, "after_title").value_or(QString()) +
         QStringLiteral(" · Model draft");
}

}  // namespace

OverviewVersions::OverviewVersions(NotebookOverview api, std::optional<QString> selectedRevisionId, QWidget* parent)
    : QDialog(parent), api_(std::move(api)), selected_(std::move(selectedRevisionId)) {
  setWindowTitle(QStringLiteral("Overview versions"));
  setAccessibleName(QStringLiteral("Overview versions"));
  setModal(true);
  setFixedWidth(kWidth);
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(QStringLiteral("Overview versions"), this);
  QFont headingFont = heading->font();
  headingFont.setBold(true);
  heading->setFont(headingFont);
  layout->addWidget(heading);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMinimumHeight(kVersionsHeight);
  auto* body = new QWidget(scroll);
  content_ = new QVBoxLayout(body);
  scroll->setWidget(body);
  layout->addWidget(scroll, 1);
  auto* actions = new QHBoxLayout;
  actions->addStretch();
  QPushButton* close = flatButton(QStringLiteral("Close"), this);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  actions->addWidget(close);
  layout->addLayout(actions);
  redraw();
  // Put off so that the constructor has returned, and ask has had its chance to open the dialog,
  // before loading begins.
  nextTurn(this, [this] { runDetached(load()); });
}

// A dialog destroyed without being closed, for example along with its parent, must still complete
// this, or ask would wait for ever.
OverviewVersions::~OverviewVersions() { completeLater(closed_, false); }

QCoro::Task<> OverviewVersions::ask(QWidget* parent, NotebookOverview api, std::optional<QString> selectedRevisionId) {
  // The parent may delete the dialog during the wait; the pointer then turns null and the deletion
  // at the end is skipped.
  QPointer<OverviewVersions> dialog = new OverviewVersions(std::move(api), std::move(selectedRevisionId), parent);
  // A copy held by this coroutine, since the dialog's own member may be gone when the wait ends.
  const OneShot<bool> closed = dialog->closed();
  dialog->open();
  co_await closed;
  if (dialog) dialog->deleteLater();
}

QCoro::Task<> OverviewVersions::load() {
  // One load at a time: a second one would ask with the same `next_` and append the same page
  // twice.
  if (loading_ || !stillOpen()) co_return;
  loading_ = true;
  redraw();
  const Lifetime life(this, [this] { return stillOpen(); });
  const std::optional<std::int64_t> before = next_;
  // Copied into the coroutine so that the running call does not depend on the dialog's member.
  NotebookOverview api = api_;
  std::optional<Value> page;
  // The failure is kept and not handled in the catch block, so that the check of `life` comes
  // first for both outcomes.
  std::exception_ptr failure;
  try {
    page.emplace(co_await life(api.versions(before)));
  } catch (...) {
    failure = std::current_exception();
  }
  // The dialog may be destroyed by now, so no member may be read before this check.
  if (!life) co_return;
  if (page) {
    const Value* outputs = page->find("outputs");
    // A page without a list of outputs adds nothing and is not an error; entries that are not
    // objects are passed over.
    if (outputs && outputs->is_array()) {
      for (const Value& revision : outputs->as_array()) {
        if (revision.is_object()) versions_.push_back(revision);
      }
    }
    const Value* next = page->find("next");
    // Without an integer "next" the paging ends, and redraw no longer offers older versions.
    next_ = next ? next->to_i64() : std::nullopt;
    error_.reset();
  } else {
    // `versions_` and `next_` stay as they were, so a failed older page can be asked for again
    // with the same button.
    error_ = storageFailureMessage(failure, QStringLiteral("Could not load overview versions."));
  }
  loading_ = false;
  redraw();
}

QCoro::Task<> OverviewVersions::select(std::optional<QString> revisionId) {
  if (!stillOpen()) co_return;
  const Lifetime life(this, [this] { return stillOpen(); });
  NotebookOverview api = api_;
  std::exception_ptr failure;
  try {
    co_await life(api.select(std::move(revisionId)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return;
  if (!failure) {
    accept();
    co_return;
  }
  // The dialog stays open with its list intact, so the user can choose again.
  error_ = storageFailureMessage(failure, QStringLiteral("Could not select this version."));
  redraw();
}

// QDialog's accept and reject both end here. The base class runs first, so the dialog is already
// hidden when the waiting code is released.
void OverviewVersions::done(int result) {
  QDialog::done(result);
  closed_.complete(result == QDialog::Accepted);
}

QWidget* OverviewVersions::entry(const Value& revision, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 4, 0, 4);
  auto* texts = new QVBoxLayout;
  texts->addWidget(new QLabel(revisionHeading(revision), row));
  auto* time = new QLabel(revisionTime(revision), row);
  time->setEnabled(false);
  texts->addWidget(time);
  layout->addLayout(texts, 1);
  const std::optional<QString> id = optionalRecordText(revision, "id");
  const bool chosen = id && selected_ && *id == *selected_;
  QPushButton* use =
      flatButton(chosen ? QStringLiteral("Selected version") : QStringLiteral("Use this version"), row);
  // A revision without an id cannot be chosen: passing no id to select would mean following the
  // latest instead.
  use->setEnabled(!chosen && id.has_value());
  // The id is captured by value because `revision` refers into `versions_`, which may move its
  // elements when a page is appended.
  connect(use, &QPushButton::clicked, this, [this, id] { runDetached(select(id)); });
  layout->addWidget(use);
  return row;
}

void OverviewVersions::redraw() {
  clearLayout(content_);
  QWidget* body = content_->parentWidget();
  if (error_) {
    auto* error = new QLabel(*error_, body);
    error->setWordWrap(true);
    error->setStyleSheet(QStringLiteral("color: #b3261e;"));
    content_->addWidget(error);
  }
  QPushButton* latest = flatButton(QStringLiteral("Use latest overview automatically"), body);
  connect(latest, &QPushButton::clicked, this, [this] { runDetached(select(std::nullopt)); });
  content_->addWidget(latest, 0, Qt::AlignLeft);
  for (const Value& revision : versions_) content_->addWidget(entry(revision, body));
  if (loading_) {
    auto* busy = new QProgressBar(body);
    // An empty range makes the bar show activity without a percentage.
    busy->setRange(0, 0);
    busy->setAccessibleName(QStringLiteral("Loading overview versions"));
    content_->addWidget(busy);
  } else if (next_) {
    QPushButton* older = flatButton(QStringLiteral("Older versions"), body);
    connect(older, &QPushButton::clicked, this, [this] { runDetached(load()); });
    content_->addWidget(older, 0, Qt::AlignLeft);
  }
  // Takes up the spare height, so a short list stays at the top.
  content_->addStretch();
}

}  // namespace zelvan::ui
