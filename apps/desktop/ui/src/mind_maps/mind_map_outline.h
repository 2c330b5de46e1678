// The mind map's outline: the list of topics and connections that stands in
// for the canvas, its entries, and the menus of topic and map actions.
#pragma once

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QString>

#include <cstddef>
#include <functional>
#include <map>
#include <vector>

namespace zelvan::ui {

inline constexpr int kMapOutlineRowHeight = 56;

// One entry of a topic menu: the label shown and the action it runs.
struct MapMenuItem {
  QString label;
  QString value;
  bool enabled = true;
  bool operator==(const MapMenuItem&) const = default;
};

// A menu of `items` under `anchor`, built now; the chosen item's value goes
// to `chosen`. It shows without waiting for the choice, named as `anchor`.
void popupMapMenu(QWidget* anchor, const std::vector<MapMenuItem>& items, std::function<void(QString)> chosen);

// A tappable outline entry: a title over a subtitle; screen readers read the
// title as its name and the subtitle as its description.
class MapOutlineEntry final : public QAbstractButton {
 public:
  MapOutlineEntry(const QString& title, const QString& subtitle, bool selected, QWidget* parent)
      : QAbstractButton(parent), subtitle_(subtitle), selected_(selected) {
    setText(title);
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return {200, kMapOutlineRowHeight - 8}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString subtitle_;
  bool selected_;
};

// The outline's list: rows of one height, of which only those in the visible
// area are built, each by the view when it scrolls into sight.
class MapOutline final : public QAbstractScrollArea {
 public:
  using Maker = std::function<QWidget*(std::size_t index, QWidget* parent)>;

  MapOutline(Maker make, QWidget* parent) : QAbstractScrollArea(parent), make_(std::move(make)) {
    setObjectName(QStringLiteral("map-outline"));
    setAccessibleName(QStringLiteral("Map outline"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setAccessibleName(QStringLiteral("Scroll the outline"));
  }

  // Every row is built afresh for the current map.
  void setCount(std::size_t count) {
    count_ = count;
    for (auto& [index, row] : built_) retire(row);
    built_.clear();
    layOut();
  }
  std::size_t count() const { return count_; }
  QWidget* row(std::size_t index) const {
    const auto found = built_.find(index);
    return found == built_.end() ? nullptr : found->second;
  }
  std::vector<std::size_t> builtRows() const {
    std::vector<std::size_t> out;
    for (const auto& [index, row] : built_) out.push_back(index);
    return out;
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QAbstractScrollArea::resizeEvent(event);
    layOut();
  }
  void scrollContentsBy(int, int) override { layOut(); }

 private:
  static void retire(QWidget* row) {
    row->hide();
    row->deleteLater();
  }
  void layOut();

  Maker make_;
  std::size_t count_ = 0;
  std::map<std::size_t, QWidget*> built_;
  bool laying_ = false;
};

}  // namespace zelvan::ui
