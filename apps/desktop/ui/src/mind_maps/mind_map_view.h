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
#include <QColor>
#include <QDialog>
#include <QFont>
#include <QHash>
#include <QPainterPath>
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

class QGraphicsObject;
class QGraphicsScene;
class QGraphicsView;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;

namespace zelvan::ui {

class MapPill;
class MapLines;
class MapCanvas;
class MapOutline;
struct MapSourcesOutcome;

// A topic's text as its pill shows it: white-space runs become one blank,
// the ends are trimmed, and a text of more than 48 user-perceived
// characters keeps its first 47 followed by "…".
QString mapTopicLabel(const QString& text);

// The font of a pill's label and source label at a text scale.
QFont mapPillFont(double textScale);

// What the size of one pill depends on.
struct MapTopicMeasure {
  QString label;
  std::optional<QString> sourceLabel;
  bool hasSources = false;
  bool hasChildren = false;
};
// The size of a pill: label + 32, with 24 for the link icon, the source
// label up to 110 and 44 for the fold control, within 72 and
// max(72, maxWidth); at least 44 high.
QSizeF measureMapTopic(const MapTopicMeasure& topic, const QFont& font, double maxWidth);

// From (0, 0) to the far corner of every rectangle; 400 × 300 without any.
QRectF mapBounds(const std::vector<QRectF>& topics);

// Where the engine placed one topic.
struct MapPlacement {
  QString id;
  double x = 0;
  double y = 0;
  int depth = 0;
  std::optional<QSizeF> size;  // when the reply gave both width and height
};

// A line the engine routed between a parent and a child, in layout points.
struct MapRoute {
  QString fromId;
  QString toId;
  std::vector<QPointF> points;
};

// Everything the line painter draws from, in display coordinates.
struct MapLineInputs {
  std::map<QString, QPointF> points;
  std::map<QString, QSizeF> sizes;
  std::vector<std::pair<QString, QString>> branches;
  std::vector<MapConnection> connections;
  std::vector<MapRoute> routes;  // in layout coordinates
  QPointF origin;
  QRectF visible;
  bool topToBottom = false;
  bool narrow = false;
  QColor lineColor;
  QColor linkColor;
  QFont labelFont;
};

// One line to draw, as the painter computes it.
struct MapLineShape {
  QPainterPath path;
  std::optional<QRectF> labelRect;
};
// The shape of the line between two topics; none when either has no point
// or when it lies more than 240 away from the visible rectangle.
std::optional<MapLineShape> mapLineShape(const MapLineInputs& inputs, const QString& fromId, const QString& toId,
                                         const QString& label, bool connection);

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

// One entry of a topic menu: the label shown and the action it runs.
struct MapMenuItem {
  QString label;
  QString value;
  bool enabled = true;
  bool operator==(const MapMenuItem&) const = default;
};

// A source offset as minutes and seconds, both at least two digits; the
// minutes are not wrapped at an hour.
QString mapClockText(std::int64_t ms);

// The one dialog for a topic's text or a connection's label. A save carries
// the text as it was when editing began; when the engine answers that the
// saved text changed meanwhile, the dialog shows the saved text and saves
// again only after the user has reviewed it.
class MapTextEditor final : public QDialog {
  Q_OBJECT

 public:
  // The text as currently saved; none when it cannot be read.
  using Reload = std::function<QCoro::Task<std::optional<QString>>()>;
  // Stores (baseline, text); completes on success, fails otherwise.
  using Save = std::function<QCoro::Task<>(QString before, QString text)>;

  MapTextEditor(QString title, QString initialText, bool labelOptional, Reload reload, Save save,
                QWidget* parent = nullptr);
  ~MapTextEditor() override;

  QCoro::Task<> save();
  // Takes the currently saved text as the new baseline.
  void keepAfterReview();

  QString text() const;
  const QString& baseline() const { return before_; }
  bool saving() const { return saving_; }
  const std::optional<QString>& message() const { return message_; }
  const std::optional<QString>& currentlySaved() const { return currentlySaved_; }

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void refresh();

  bool labelOptional_;
  Reload reload_;
  Save save_;
  QString before_;
  bool saving_ = false;
  std::optional<QString> message_;
  std::optional<QString> currentlySaved_;
  QPlainTextEdit* field_ = nullptr;
  QLabel* messageText_ = nullptr;
  QLabel* savedText_ = nullptr;
  QPushButton* review_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* saveButton_ = nullptr;
};

class MindMapView final : public QWidget {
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
  // Scrolls so that the topic sits 20 from the canvas's top-left corner.
  void focusNode(const QString& id);
  // A new document starts the view afresh; a new text scale reloads.
  void setDocumentId(const QString& id);
  void setTextScale(double scale);

  // Pointer, drag and keyboard.
  void selectTopic(const QString& id);
  void hoverTopic(const QString& id);
  void leaveTopic(const QString& id);
  void pressFold(const QString& id);
  void beginDrag(const QString& id, QPoint global);
  void updateDrag(const QString& id, QPoint global);
  QCoro::Task<> endDrag(QString id);
  QCoro::Task<> nudge(QPointF step);
  QCoro::Task<> showSources(QString id);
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
  void stopImport() { stopImport_ = true; }
  bool importing() const { return importing_; }
  const std::optional<QString>& notice() const { return notice_; }
  QCoro::Task<> undoNotice();
  void setCaptureActive(bool active);
  void setImportSources(std::optional<QString> outputId, std::vector<QString> recordingIds);

  // What is shown.
  const std::optional<QString>& selectedId() const { return selectedId_; }
  QStringList builtPills() const;
  MapPill* pill(const QString& id) const;
  QGraphicsObject* pillItem(const QString& id) const;
  QGraphicsView* canvas() const;
  bool narrow() const { return narrow_; }
  double topicHeight() const { return topicHeight_; }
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
  void openMenu(QWidget* anchor, std::vector<MapMenuItem> items, std::function<void(QString)> chosen);
  void apply(Map map);
  void showFailure(std::exception_ptr failure);
  void redraw();
  void buildCanvas();
  void syncPills();
  void cancelHover();
  void focusAfterFrame(const QString& id);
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
  QPointer<QObject> translationScope_;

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
