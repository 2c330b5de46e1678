/*
 * Keeps a list of pages of which one is shown, and builds on it a stack of screens opened over one
 * another with a way back. The stack widget forwards its calls to its layout, which holds the
 * pages and the current index, shows and hides them and emits the stack's signals. A page leaves
 * through takeAt(), whether it is removed or destroyed. The navigating stack puts its base at
 * index 0 and wraps a pushed page in a frame with a back bar, so closing a page means removing its
 * frame.
 */
#include "widgets/page_stack.h"

#include <QLayout>
#include <QPointer>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

namespace {

const char* const kPageProperty = "stackedPage";

// Null for a widget that push() did not wrap, such as the base, since the property is not set
// there.
QWidget* pageOf(QWidget* frame) { return frame->property(kPageProperty).value<QWidget*>(); }

}  // namespace

// The pages in their order, the shown one alone laid out and measured.
class ShownPageLayout final : public QLayout {
 public:
  explicit ShownPageLayout(ShownPageStack* stack) : QLayout(stack), stack_(stack) { setContentsMargins(0, 0, 0, 0); }
  ~ShownPageLayout() override {
    // Frees the layout items alone: a QWidgetItem does not own its widget, and the pages belong to
    // the stack as its children.
    for (const Page& page : pages_) delete page.item;
  }

  int insert(int index, QWidget* widget) {
    addChildWidget(widget);
    return insert(index, new QWidgetItem(widget));
  }

  QWidget* page(int index) const { return index < 0 || index >= count() ? nullptr : pages_[index].widget.data(); }
  int current() const { return current_; }

  void show(int index) {
    QWidget* next = page(index);
    QWidget* shown = page(current_);
    if (!next || next == shown) return;
    // Read before hide(), which makes Qt pass the focus on to another control. The window is
    // asked, not the application, so that it works in an inactive window too.
    const QPointer<QWidget> focused = stack_->window()->focusWidget();
    const bool focusLeaves = focused && shown && shown->isAncestorOf(focused);
    if (shown) {
      shown->clearFocus();
      shown->hide();
    }
    // Set before show(): a layout pass set off by it places page(current_), which has to be the
    // new page by then.
    current_ = index;
    next->show();
    if (focusLeaves) focusOn(next, focused);
    emit stack_->currentChanged(index);
  }

  void addItem(QLayoutItem* item) override { insert(count(), item); }
  int count() const override { return static_cast<int>(pages_.size()); }
  QLayoutItem* itemAt(int index) const override { return index < 0 || index >= count() ? nullptr : pages_[index].item; }

  QLayoutItem* takeAt(int index) override {
    if (index < 0 || index >= count()) return nullptr;
    const Page page = pages_[index];
    pages_.erase(pages_.begin() + index);
    if (index == current_) {
      // After the erase the index already means the next page. Taking B from A, B, C while it
      // shows leaves C at 1; without this reset show(1) would find C both as next and as shown,
      // and return with C still hidden.
      current_ = -1;
      if (!pages_.empty()) {
        // At the end of the list the page before takes over: taking index 2 of three pages gives
        // min(2, 1) = 1.
        show(std::min(index, count() - 1));
      } else {
        emit stack_->currentChanged(-1);
      }
    } else if (index < current_) {
      // The same page stays shown under a lower index, so currentChanged is not emitted.
      --current_;
    }
    emit stack_->widgetRemoved(index);
    // A page being destroyed is no longer a widget to hide.
    if (page.widget) page.widget->hide();
    return page.item;
  }

  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    if (QWidget* shown = page(current_)) shown->setGeometry(rect);
  }

  QSize sizeHint() const override {
    QLayoutItem* shown = itemAt(current_);
    if (!shown) return {};
    QSize size = shown->sizeHint();
    // The minimum is a floor for the result: a hint of 300 by 120 with a height of 180 for width
    // 300 and a minimum height of 200 becomes 300 by 200.
    if (shown->hasHeightForWidth())
      size.setHeight(std::max(shown->heightForWidth(size.width()), shown->minimumSize().height()));
    return size;
  }
  QSize minimumSize() const override {
    QLayoutItem* shown = itemAt(current_);
    return shown ? shown->minimumSize() : QSize();
  }
  bool hasHeightForWidth() const override { return false; }

 private:
  struct Page {
    QLayoutItem* item;
    // Becomes null when the page is destroyed, so page() does not hand out a dead widget while its
    // item is still listed.
    QPointer<QWidget> widget;
  };

  // A page that is not a widget is not kept.
  int insert(int index, QLayoutItem* item) {
    QWidget* widget = item->widget();
    if (!widget) {
      delete item;
      return -1;
    }
    // An index out of range appends; addWidget() relies on this with -1.
    index = index < 0 || index > count() ? count() : index;
    pages_.insert(pages_.begin() + index, Page{item, widget});
    invalidate();
    if (current_ < 0) {
      show(index);
    } else {
      // Keeps current_ on the same page: with 1 current, inserting at 1 moves the shown page to 2.
      if (index <= current_) ++current_;
      // An explicit hide is needed, because Qt shows the other children together with their
      // parent.
      widget->hide();
    }
    return index;
  }

  // The focus that was on the page hidden goes to the page shown: to the
  // widget that had its focus, else to its first control in the focus
  // chain, else to the page itself.
  static void focusOn(QWidget* page, QWidget* focused) {
    if (QWidget* kept = page->focusWidget()) {
      kept->setFocus();
      return;
    }
    if (!focused) return;
    // The focus chain is a ring through the whole window, so the walk ends where it began and has
    // to check that a candidate lies in the page.
    for (QWidget* next = focused->nextInFocusChain(); next && next != focused; next = next->nextInFocusChain()) {
      if ((next->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !next->focusProxy() && next->isEnabled() &&
          page->isAncestorOf(next)) {
        next->setFocus();
        return;
      }
    }
    page->setFocus();
  }

  ShownPageStack* stack_;
  std::vector<Page> pages_;
  int current_ = -1;
};

ShownPageStack::ShownPageStack(QWidget* parent) : QWidget(parent), pages_(new ShownPageLayout(this)) {
  // Another page shown asks the layout around for its size.
  connect(this, &ShownPageStack::currentChanged, this, [this] { updateGeometry(); });
}

int ShownPageStack::addWidget(QWidget* page) { return pages_->insert(-1, page); }
int ShownPageStack::insertWidget(int index, QWidget* page) { return pages_->insert(index, page); }
// QLayout::removeWidget() finds the page's item, has takeAt() remove it and deletes the item, not
// the page.
void ShownPageStack::removeWidget(QWidget* page) { pages_->removeWidget(page); }
int ShownPageStack::count() const { return pages_->count(); }
QWidget* ShownPageStack::widget(int index) const { return pages_->page(index); }

int ShownPageStack::indexOf(const QWidget* page) const {
  for (int index = 0; index < count(); ++index) {
    if (widget(index) == page) return index;
  }
  return -1;
}

int ShownPageStack::currentIndex() const { return pages_->current(); }
QWidget* ShownPageStack::currentWidget() const { return widget(currentIndex()); }
void ShownPageStack::setCurrentIndex(int index) { pages_->show(index); }

void ShownPageStack::setCurrentWidget(QWidget* page) {
  const int index = indexOf(page);
  if (index >= 0) setCurrentIndex(index);
}

PageStack::PageStack(QWidget* parent) : ShownPageStack(parent) {}

void PageStack::setBase(QWidget* base) {
  base_ = base;
  // Pages pushed earlier move up by one, and the last of them stays on top of the base.
  insertWidget(0, base_);
  setCurrentIndex(count() - 1);
}

PageStack::~PageStack() {
  // The pages are deleted as children by the base class destructor, after this part of the object
  // is gone. Their destroyed signals must not reach remove() then.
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
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(pageSides(frame));
  bar->addWidget(back, 0, Qt::AlignLeft);
  column->addLayout(bar);
  page->setParent(frame);
  column->addWidget(page, 1);
  connect(page, &QObject::destroyed, this, [this, frame] { remove(frame); });
  addWidget(frame);
  setCurrentWidget(frame);
  // setParent() hides the widget it moves, so the page has to be shown again inside its frame.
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
  // Refuses the base at 0 and a frame that has already left (-1), so a repeated call does nothing.
  if (indexOf(frame) <= 0) return;
  if (QWidget* page = pageOf(frame)) page->disconnect(this);
  removeWidget(frame);
  setCurrentIndex(count() - 1);
  // Deleted later because this may run inside the clicked signal of the frame's own button, or
  // while the page is being destroyed.
  frame->deleteLater();
}

}  // namespace zelvan::ui
