// The screen that shows one mind map: the map of a note, or the map of a
// notebook's overview. It keeps the map exactly as the last "get" reply gave
// it; every change is one map command followed by a full reload. The only
// local values are the measured sizes of the topics, which go back to the
// engine as layout input, and the preview of a dragged topic.
//
// The canvas is a graphics view whose scene is the canvas size, so scroll
// values are display coordinates. Topic pills are built only where they
// meet the visible area; the lines between topics are one item below them.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QHash>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QSet>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "json/value.h"
#include "mind_maps/mind_map.h"
#include "mind_maps/mind_map_canvas.h"
#include "mind_maps/mind_map_dialogs.h"
#include "mind_maps/mind_map_layout.h"
#include "mind_maps/mind_map_outline.h"

class QGraphicsScene;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace zelvan::ui {

class ContentLanguage;

struct MindMapViewInputs {
  QString documentId;
  // The map of a notebook overview: only "collapse" goes out, and topics
  // cannot be dragged or nudged.
  bool overviewMode = false;
  double textScale = 1.0;
  // What topics are imported from: the note's current generated output,
  // else the summaries of these recordings, in order.
  std::optional<QString> outputId = std::nullopt;
  std::vector<QString> recordingIds = {};
  // A capture runs: no import starts and no source plays.
  bool captureActive = false;
  // The host's handling of a topic's source: open its passage, play its
  // segment, search passages related to a text, and make the panel of
  // related passages shown for a topic without sources.
  std::function<void(const core::json::Value& source)> onOpenSource = nullptr;
  std::function<void(const core::json::Value& source)> onPlaySource = nullptr;
  std::function<void(const QString& text)> onFindRelated = nullptr;
  std::function<QWidget*(QWidget* parent, const QString& text)> relatedPanel = nullptr;
};

class MindMapView final : public QWidget, public MapCanvasHost {
  Q_OBJECT

 public:
  MindMapView(NotebookApi& api, channel::Clock& clock, MindMapViewInputs inputs, QWidget* parent = nullptr);
  ~MindMapView() override;

  // Reloads the map; completes when the reply is shown or its failure is.
  QCoro::Task<> refresh();
  // Sends one change command and reloads; a failure is shown.
  QCoro::Task<> mutate(core::json::Value command);
  // A topic action chosen in a menu or a dialog.
  QCoro::Task<> action(QString name, QString nodeId);
  QCoro::Task<> connectTopic(QString nodeId);
  QCoro::Task<> moveBranch(QString nodeId);
  // Scrolls so that the topic sits 20 from the canvas's top-left corner;
  // with `reveal` (a topic the user asked for), the scroll areas around
  // the view then scroll too, until the topic is in sight.
  void focusNode(const QString& id, bool reveal = false);
  // A new document starts the view afresh; a new text scale reloads.
  void setDocumentId(const QString& id);
  void setTextScale(double scale);

  // Pointer, drag and keyboard.
  void selectTopic(const QString& id) override;
  void hoverTopic(const QString& id) override;
  void leaveTopic(const QString& id) override;
  void pressFold(const QString& id) override;
  void moveFocus(const QString& id, int key) override;
  // Gives a placed topic the keyboard focus, scrolled into view.
  void focusTopic(const QString& id);
  // After an action on a topic (an edit, a new branch, a move, an
  // archive), the keyboard goes to the topic it made or changed, where it
  // stands, on the canvas or in the outline.
  void focusAfterAction(const QString& id);
  void beginDrag(const QString& id, QPoint global) override;
  void updateDrag(const QString& id, QPoint global) override;
  QCoro::Task<> endDrag(QString id) override;
  QCoro::Task<> nudge(QPointF step);
  QCoro::Task<> showSources(QString id) override;
  QPointF scenePoint(QPoint global) const;

  // Topic actions, the outline and the toolbars.
  const MapNode* current() const;
  bool canImportSummary() const;
  std::vector<MapMenuItem> topicActions(const QString& id) const;
  // The items of an outline row's topic options.
  std::vector<MapMenuItem> menuItems(const QString& id) const;
  // The items of the narrow toolbar's "Map actions".
  std::vector<MapMenuItem> mapActions() const;
  void mapAction(const QString& value);
  bool hasSources(const QString& id) const;
  QString sourceLabel(const QString& id) const;
  void showMap();
  void showOutline();
  bool outlineShown() const { return outline_; }
  // The narrow toolbar stands in for the header (a window under 900 × 600).
  bool compact() const { return compact_; }
  MapOutline* outline() const { return outlineList_; }

  // The text editor: a new topic (under `parentId`, or at the top level),
  // a topic's text, a connection's label.
  QCoro::Task<> addTopic(std::optional<QString> parentId);
  QCoro::Task<> editTopic(QString id);
  QCoro::Task<> editConnection(QString id);

  // Archiving and importing.
  QCoro::Task<> archive(QString id);
  QCoro::Task<> removeConnection(QString id);
  QCoro::Task<> showArchived();
  QCoro::Task<> importSummary();
  bool importing() const { return importing_; }
  const std::optional<QString>& notice() const { return notice_; }
  QCoro::Task<> undoNotice();
  void setCaptureActive(bool active);
  void setImportSources(std::optional<QString> outputId, std::vector<QString> recordingIds);

  // What is shown.
  const std::optional<QString>& selectedId() const { return selectedId_; }
  QStringList builtPills() const override;
  MapPill* pill(const QString& id) const override;
  QGraphicsObject* pillItem(const QString& id) const;
  QGraphicsView* canvas() const override;
  bool narrow() const override { return narrow_; }
  // The layout point of each placed topic (a drag preview wins).
  std::map<QString, QPointF> points() const;
  QPointF origin() const { return origin_; }
  QSizeF sizeOf(const QString& id) const;

  bool eventFilter(QObject* watched, QEvent* event) override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct Map {
    std::vector<MapNode> nodes;
    std::vector<MapConnection> edges;
    std::vector<MapPlacement> placements;
    std::vector<std::pair<QString, QString>> branches;
    std::vector<MapRoute> routes;
    QString direction;
    QString mode;
    int unreadable = 0;
  };
  static Map readMap(const core::json::Value& reply, bool narrow);
  const MapNode* node(const QString& id) const;
  bool archived(const QString& id) const;
  bool hasSources(const MapNode& node) const;
  struct EditorTarget {
    QString title;
    QString initial;
    bool labelOptional = false;
    std::optional<QString> nodeId;
    std::optional<QString> edgeId;
    std::optional<QString> parentId;
    bool topLevel = false;
  };
  QDialog* makeTextEditor(const EditorTarget& target, std::shared_ptr<std::optional<QString>> added,
                          std::shared_ptr<bool> accepted);
  QCoro::Task<> textEditor(EditorTarget target);
  QDialog* makeSourcesDialog(const QString& id, std::shared_ptr<MapSourcesOutcome> outcome);
  QCoro::Task<std::optional<QString>> savedText(EditorTarget target);
  QCoro::Task<> saveText(EditorTarget target, std::shared_ptr<std::optional<QString>> added, QString before,
                         QString text);
  QCoro::Task<std::optional<QString>> runSourcesDialog(QString id);
  void showUndo(QString text, core::json::Value undo);
  QWidget* outlineRow(std::size_t index, QWidget* parent);
  std::vector<const MapConnection*> visibleConnections() const;
  QString currentMode() const;
  void buildToolbars(QWidget* top);
  void apply(Map map);
  void showFailure(std::exception_ptr failure);
  void redraw();
  void buildCanvas();
  void syncPills();
  void cancelHover();
  void focusAfterFrame(const QString& id, bool reveal = false);
  void focusTopicInPlace(const QString& id);
  void watchTranslation();
  void translationChanged();
  std::int64_t nowMs() const { return clock_.wallMs(); }

  MindMap api_;
  channel::Clock& clock_;
  MindMapViewInputs inputs_;
  Map map_;
  QHash<QString, std::size_t> byId_;  // a later duplicate wins
  QSet<QString> parentIds_;
  QSet<QString> sourceBranchIds_;
  QHash<QString, QSizeF> placedSizes_;
  std::vector<MapNodeSize> measuredSizes_;  // in the order first measured
  QHash<QString, std::size_t> measuredIndex_;

  bool loading_ = true;
  std::optional<QString> error_;
  std::optional<QString> message_;
  std::optional<QString> selectedId_;
  int generation_ = 0;
  bool narrow_ = false;
  QSizeF viewport_;
  QString layoutSignature_;
  bool layoutPending_ = false;
  bool initialFocusDone_ = false;
  QPointF origin_;
  double textScale_ = 0;
  double topicHeight_ = 44;
  bool translationShown_ = false;
  QPointer<ContentLanguage> translationScope_;

  bool outline_ = false;
  bool compact_ = false;
  bool importing_ = false;
  bool stopImport_ = false;
  std::optional<QString> notice_;
  std::optional<core::json::Value> noticeUndo_;

  bool dialogOpen_ = false;
  std::optional<channel::Clock::TimerId> hoverTimer_;
  std::optional<QString> hoveredId_;
  std::optional<QString> cardId_;
  std::optional<QRect> hoverRect_;
  std::optional<QString> draggingId_;
  // Where the pointer was last in a drag, and the topic it was over at the
  // drop: the canvas tells its enter only once the button is up, and the
  // pointer came onto it while the drag ran.
  QPoint dragPointer_;
  std::optional<QString> enteredInDrag_;
  QPointF dragStartPoint_;
  QPointF dragStartPosition_;
  std::map<QString, QPointF> dragPositions_;

  QLabel* errorText_ = nullptr;
  QWidget* errorRow_ = nullptr;
  QLabel* messageText_ = nullptr;
  QWidget* messageRow_ = nullptr;
  QLabel* unreadableText_ = nullptr;
  QWidget* header_ = nullptr;
  QWidget* chipRow_ = nullptr;
  QWidget* mobileToolbar_ = nullptr;
  QLabel* hintText_ = nullptr;
  QWidget* importRow_ = nullptr;
  QWidget* noticeRow_ = nullptr;
  QLabel* noticeText_ = nullptr;
  std::vector<std::pair<QPushButton*, bool>> mapChips_;  // (chip, is the outline chip)
  QWidget* topicButton_ = nullptr;
  QWidget* mobileAdd_ = nullptr;
  QWidget* addFromSummary_ = nullptr;
  QWidget* archivedButton_ = nullptr;
  QWidget* centerButton_ = nullptr;
  MapOutline* outlineList_ = nullptr;
  QStackedWidget* body_ = nullptr;
  QLabel* loadingText_ = nullptr;
  QLabel* emptyText_ = nullptr;
  MapCanvas* canvas_ = nullptr;
  QGraphicsScene* scene_ = nullptr;
  MapLines* lines_ = nullptr;
  std::map<QString, MapPill*> pills_;
};

}  // namespace zelvan::ui
