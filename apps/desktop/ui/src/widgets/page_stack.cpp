#include "widgets/page_stack.h"

#include <QLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

namespace {

const char* const kPageProperty = "stackedPage";

QWidget* pageOf(QWidget* frame) { return frame->property(kPageProperty).value<QWidget*>(); }

}  // namespace

ShownPageStack::ShownPageStack(QWidget* parent) : QStackedWidget(parent) {
  // Another page shown asks the layout around for its size.
  connect(this, &QStackedWidget::currentChanged, this, [this] { updateGeometry(); });
}

QLayoutItem* ShownPageStack::shownItem() const {
  const int index = currentIndex();
  return index < 0 ? nullptr : layout()->itemAt(index);
}

QSize ShownPageStack::sizeHint() const {
  QLayoutItem* shown = shownItem();
  if (!shown) return QStackedWidget::sizeHint();
  QSize size = shown->sizeHint();
  if (shown->hasHeightForWidth())
    size.setHeight(std::max(shown->heightForWidth(size.width()), shown->minimumSize().height()));
  return size.grownBy(contentsMargins());
}

QSize ShownPageStack::minimumSizeHint() const {
  QLayoutItem* shown = shownItem();
  return shown ? shown->minimumSize().grownBy(contentsMargins()) : QStackedWidget::minimumSizeHint();
}

bool ShownPageStack::hasHeightForWidth() const { return false; }

PageStack::PageStack(QWidget* parent) : ShownPageStack(parent) {}

void PageStack::setBase(QWidget* base) {
  base_ = base;
  insertWidget(0, base_);
  setCurrentIndex(count() - 1);
}

PageStack::~PageStack() {
  for (QWidget* page : pages()) page->disconnect(this);
}

void PageStack::push(QWidget* page) {
  auto* frame = new QWidget(this);
  frame->setProperty(kPageProperty, QVariant::fromValue(page));
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(0, 0, 0, 0);
  QPushButton* back = flatButton(QString(), frame);
  setThemedIcon(back, Icon::back);
  back->setToolTip(QStringLiteral("Back"));
  back->setAccessibleName(QStringLiteral("Back"));
  connect(back, &QPushButton::clicked, this, [this, frame] { remove(frame); });
  column->addWidget(back, 0, Qt::AlignLeft);
  page->setParent(frame);
  column->addWidget(page, 1);
  connect(page, &QObject::destroyed, this, [this, frame] { remove(frame); });
  addWidget(frame);
  setCurrentWidget(frame);
  page->show();
}

QList<QWidget*> PageStack::pages() const {
  QList<QWidget*> shown;
  for (int i = 1; i < count(); ++i) {
    if (QWidget* page = pageOf(widget(i))) shown << page;
  }
  return shown;
}

void PageStack::remove(QWidget* frame) {
  if (indexOf(frame) <= 0) return;
  if (QWidget* page = pageOf(frame)) page->disconnect(this);
  removeWidget(frame);
  setCurrentIndex(count() - 1);
  frame->deleteLater();
}

}  // namespace zelvan::ui
