// The view's changes: the map commands, the text editor and the topic
// dialog, archiving, and adding topics from saved summaries.
#include "mind_maps/mind_map_view.h"

#include <chrono>
#include <memory>

#include "engine/engine_record.h"
#include "engine/format_error.h"
#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "json/write.h"
#include "mind_maps/mind_map_records.h"
#include "translation/translation_widgets.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// The gap between two import requests. importSummary waits it on the view's clock after a reply,
// and only when another request follows, so three recordings are sent with at most two waits.
constexpr auto kMapImportPause = std::chrono::milliseconds(16);
// The sentence for a failed change that has no message of its own to show. showFailure falls back
// to it for whatever is not a StorageFailure, and the tests compare it word for word.
const QString kMapChangeFailure = QStringLiteral("Could not save this map change. Saved topics are retained.");

// Starts a command for one existing topic or connection; the caller adds the members that action
// needs. Commands that name a document, or that have no id yet, are put together by hand instead.
Value mapCommand(const char* action, const QString& id) {
  Value command = Value::object();
  command.set("action", action);
  command.set("id", id.toStdString());
  return command;
}

}  // namespace

// ---- changes ----

void MindMapView::showFailure(std::exception_ptr failure) {
  // Rethrowing is how a stored exception is told apart by its type. The pointer must hold an
  // exception, which is why mutate tests it first and moveBranch takes it inside a catch block.
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const StorageFailure& storage) {
    error_ = storage.message();
  } catch (...) {
    error_ = kMapChangeFailure;
  }
}

// Sends one command and then reloads the map. A failure is not thrown on to the caller: it ends in
// error_, without a reload, so a caller that needs to know the outcome reads error_ afterwards, as
// archive and removeConnection do.
QCoro::Task<> MindMapView::mutate(Value command) {
  const Value* name = command.find("action");
  // In the overview nothing but folding goes out. A command whose action is absent or not a string
  // is held back too. So "auto" sends no request there, while "collapse" does.
  if (inputs_.overviewMode && !(name && name->is_string() && name->as_string() == "collapse")) co_return;
  const Lifetime life(this);
  std::exception_ptr failure;
  try {
    co_await life(api_.call(std::move(command)));
  } catch (...) {
    // The failure is carried out of the handler so that the check of life comes first for both
    // outcomes; neither error_ nor redraw may be touched once the view is gone.
    failure = std::current_exception();
  }
  if (!life) co_return;
  if (failure) {
    showFailure(failure);
    redraw();
    co_return;
  }
  // An earlier error stays until a change has succeeded. It is taken off the screen before the
  // reload is awaited, not after it.
  error_.reset();
  redraw();
  co_await refresh();
}

// Runs a menu choice by its name on one topic. A name that matches no branch, or an id that is not
// in the loaded map, does nothing. The strings are taken by value because they must last while the
// coroutine is suspended.
QCoro::Task<> MindMapView::action(QString name, QString nodeId) {
  const MapNode* topic = node(nodeId);
  if (!topic) co_return;
  if (name == QLatin1String("move")) {
    co_await moveBranch(nodeId);
  } else if (name == QLatin1String("connect")) {
    co_await connectTopic(nodeId);
  } else if (name == QLatin1String("collapse")) {
    Value command = Value::object();
    command.set("action", "collapse");
    command.set("id", nodeId.toStdString());
    // Sends the opposite of the loaded state: a folded topic sends false. The topic is read before
    // anything is awaited, since a reload may replace the loaded topics.
    command.set("collapsed", !topic->collapsed());
    command.set("now_ms", nowMs());
    co_await mutate(std::move(command));
  } else if (name == QLatin1String("auto")) {
    Value command = Value::object();
    command.set("action", "position");
    command.set("id", nodeId.toStdString());
    // A null position gives up the place chosen by hand. A drag or a nudge sends the same action
    // with an object of x and y instead.
    command.set("position", nullptr);
    command.set("now_ms", nowMs());
    co_await mutate(std::move(command));
  } else if (name == QLatin1String("source")) {
    co_await showSources(nodeId);
  } else if (name == QLatin1String("edit")) {
    co_await editTopic(nodeId);
  } else if (name == QLatin1String("child")) {
    std::optional<QString> parent = nodeId;
    co_await addTopic(std::move(parent));
  } else if (name == QLatin1String("archive")) {
    co_await archive(nodeId);
  }
}

QCoro::Task<> MindMapView::connectTopic(QString nodeId) {
  // Each option is the text shown and the id that comes back when it is chosen.
  std::vector<std::pair<QString, QString>> options;
  for (const MapNode& topic : map_.nodes) {
    if (topic.id() == nodeId || mapArchived(topic)) continue;
    options.emplace_back(translatedText(this, mapNodeText(topic)), topic.id());
  }
  if (options.empty()) {
    message_ = QStringLiteral("Add another topic to connect it.");
    redraw();
    co_return;
  }
  const Lifetime life(this);
  const QString title = QStringLiteral("Connect to");
  const std::optional<QString> chosen = co_await life(chooseMapOption(this, title, std::move(options)));
  if (!chosen) co_return;
  Value command = Value::object();
  command.set("action", "connect");
  command.set("document_id", inputs_.documentId.toStdString());
  command.set("from_id", nodeId.toStdString());
  command.set("to_id", chosen->toStdString());
  command.set("label", "");
  co_await mutate(std::move(command));
}

QCoro::Task<> MindMapView::moveBranch(QString nodeId) {
  const Lifetime life(this);
  // "root" stands for no parent and is turned into a null parent_id further down. It is in the
  // list before the engine is asked, so the dialog has an option even when the reply names no
  // topics.
  std::vector<std::pair<QString, QString>> options{{QStringLiteral("Top level"), QStringLiteral("root")}};
  try {
    Value request = Value::object();
    request.set("action", "parent_choices");
    request.set("id", nodeId.toStdString());
    const Value reply = co_await life(api_.call(std::move(request)));
    if (!reply.is_object()) throw FormatError("the mind map answered parent choices that are not a map");
    for (const Value& record : mapRequiredList(reply, "nodes", "parent choices")) {
      const MapNode choice(record);
      options.emplace_back(translatedText(this, mapNodeText(choice)), choice.id());
    }
  } catch (...) {
    // The handler is also entered when the view has gone during the wait, so life is tested before
    // showFailure writes to it. A malformed reply lands here as well and sends no move.
    if (!life) co_return;
    showFailure(std::current_exception());
    redraw();
    co_return;
  }
  const QString title = QStringLiteral("Move branch under");
  const std::optional<QString> chosen = co_await life(chooseMapOption(this, title, std::move(options)));
  if (!chosen) co_return;
  Value command = Value::object();
  command.set("action", "reparent");
  command.set("id", nodeId.toStdString());
  if (*chosen == QLatin1String("root")) {
    command.set("parent_id", nullptr);
  } else {
    command.set("parent_id", chosen->toStdString());
  }
  command.set("now_ms", nowMs());
  // mutate includes the reload, so the focus is set on the branch where the new layout has put it.
  co_await life(mutate(std::move(command)));
  focusAfterAction(nodeId);
}

// ---- the text editor ----

QCoro::Task<> MindMapView::addTopic(std::optional<QString> parentId) {
  EditorTarget target;
  // The title is chosen before the next line moves parentId away.
  target.title = parentId ? QStringLiteral("New branch") : QStringLiteral("New topic");
  target.parentId = std::move(parentId);
  co_await textEditor(std::move(target));
}

QCoro::Task<> MindMapView::editTopic(QString id) {
  const MapNode* topic = node(id);
  if (!topic) co_return;
  EditorTarget target;
  target.title = QStringLiteral("Edit topic");
  target.initial = mapNodeText(*topic);
  target.nodeId = id;
  co_await textEditor(std::move(target));
}

QCoro::Task<> MindMapView::editConnection(QString id) {
  const MapConnection* found = nullptr;
  for (const MapConnection& edge : map_.edges) {
    // A record without an id gives an empty optional, which equals no id, so it cannot be taken by
    // mistake. The record found is read before the editor is awaited, because a reload may replace
    // the connections.
    if (optionalRecordText(edge.record(), "id") == id) found = &edge;
  }
  if (!found) co_return;
  EditorTarget target;
  target.title = QStringLiteral("Connection label");
  target.initial = optionalRecordText(found->record(), "label").value_or(QString());
  target.labelOptional = true;
  target.edgeId = id;
  co_await textEditor(std::move(target));
}

// Builds the dialog and wires its two callbacks. added and accepted are shared with textEditor,
// since the dialog deletes itself on closing and cannot be asked afterwards. Only a target that
// already exists gets a reload function; a new topic has no saved text to compare with.
QDialog* MindMapView::makeTextEditor(const EditorTarget& target, std::shared_ptr<std::optional<QString>> added,
                                     std::shared_ptr<bool> accepted) {
  MapTextEditor::Reload reload;
  if (target.nodeId || target.edgeId) {
    reload = [this, target] { return savedText(target); };
  }
  MapTextEditor::Save save = [this, target, added](QString before, QString text) {
    return saveText(target, added, std::move(before), std::move(text));
  };
  auto* editor = new MapTextEditor(target.title, target.initial, target.labelOptional, std::move(reload),
                                   std::move(save), this);
  editor->setAttribute(Qt::WA_DeleteOnClose);
  connect(editor, &QDialog::accepted, editor, [accepted] { *accepted = true; });
  return editor;
}

QCoro::Task<> MindMapView::textEditor(EditorTarget target) {
  const Lifetime life(this);
  auto added = std::make_shared<std::optional<QString>>();
  auto accepted = std::make_shared<bool>(false);
  QDialog* editor = makeTextEditor(target, added, accepted);
  // The latch is set up before the dialog opens, so that its closing cannot be missed. A cancelled
  // dialog then leaves without a reload and without moving the focus.
  const Latch closed = whenFinished(editor);
  editor->open();
  co_await life(closed);
  if (!*accepted) co_return;
  if (*added) {
    selectedId_ = **added;
    redraw();
  }
  co_await life(refresh());
  if (*added) focusAfterFrame(**added, true);
  // The keyboard goes to the topic made or edited, once it is drawn.
  const std::optional<QString> topic = *added ? *added : target.nodeId;
  if (topic) focusAfterAction(*topic);
}

QCoro::Task<std::optional<QString>> MindMapView::savedText(EditorTarget target) {
  // The engine lays a map without a mode out in a way that refuses the
  // view's topic height, so the read names the view's own mode.
  MapLayoutOptions options;
  options.layoutMode = currentMode();
  const Value reply = co_await api_.get(inputs_.documentId, topicHeight_, std::move(options));
  const bool edge = target.edgeId.has_value();
  const QString id = edge ? *target.edgeId : target.nodeId.value_or(QString());
  // Topics and connections share this search and differ only in the list and the field read: nodes
  // with text, edges with label. An id that is no longer there gives an empty answer, which is not
  // the same as an empty text.
  for (const Value& record : mapRequiredList(reply, edge ? "edges" : "nodes", "a map")) {
    if (record.is_object() && optionalRecordText(record, "id") == id) {
      co_return optionalRecordText(record, edge ? "label" : "text");
    }
  }
  co_return std::optional<QString>();
}

// Sends one of three commands, by what the target names: a connection, a topic, or neither, which
// adds a topic. The edits carry the text they started from, so that a text changed meanwhile can
// be refused as a conflict. Failures are not caught here; they reach the editor, which shows them
// and keeps the draft.
QCoro::Task<> MindMapView::saveText(EditorTarget target, std::shared_ptr<std::optional<QString>> added,
                                    QString before, QString text) {
  Value command = Value::object();
  if (target.edgeId) {
    command = mapCommand("edit_edge", *target.edgeId);
    command.set("before_label", before.toStdString());
    command.set("label", text.toStdString());
  } else if (target.nodeId) {
    command = mapCommand("edit_node", *target.nodeId);
    command.set("before_text", before.toStdString());
    command.set("text", text.toStdString());
    command.set("now_ms", nowMs());
  } else {
    command.set("action", "add_node");
    command.set("document_id", inputs_.documentId.toStdString());
    if (target.parentId) {
      command.set("parent_id", target.parentId->toStdString());
    } else {
      command.set("parent_id", nullptr);
    }
    command.set("text", text.toStdString());
    command.set("now_ms", nowMs());
  }
  const Value reply = co_await api_.call(std::move(command));
  if (!target.edgeId && !target.nodeId) *added = requiredRecordText(reply, "id", "a new topic");
}

// ---- the topic dialog ----

QDialog* MindMapView::makeSourcesDialog(const QString& id, std::shared_ptr<MapSourcesOutcome> outcome) {
  // The id must belong to a loaded topic, since its record is read straight away.
  const MapNode* topic = node(id);
  MapSourcesInputs in;
  in.text = mapNodeText(*topic);
  const bool own = topic->source() || topic->documentSource();
  // A topic without sources of its own may still show those of its subtopics. With neither, loads
  // is false and the dialog sends no request for sources.
  in.fromSubtopics = topic->sourceCount() == 0 && sourceBranchIds_.contains(id);
  in.loads = own || in.fromSubtopics;
  in.loader = [this, id] { return api_.sources(id); };
  in.actions = topicActions(id);
  in.offerEdits = !inputs_.overviewMode;
  in.openSource = inputs_.onOpenSource;
  // While a capture runs the dialog gets no play handler, so its play controls are disabled.
  if (!inputs_.captureActive) in.play = inputs_.onPlaySource;
  in.findRelated = inputs_.onFindRelated;
  in.relatedPanel = inputs_.relatedPanel;
  return makeMapSourcesDialog(std::move(in), std::move(outcome), this);
}

QCoro::Task<std::optional<QString>> MindMapView::runSourcesDialog(QString id) {
  auto outcome = std::make_shared<MapSourcesOutcome>();
  QDialog* dialog = makeSourcesDialog(id, outcome);
  const Latch closed = whenFinished(dialog);
  dialog->open();
  co_await closed;
  if (outcome->after) outcome->after();
  co_return std::optional<QString>(outcome->chosen);
}

// ---- archiving ----

void MindMapView::showUndo(QString text, Value undo) {
  notice_ = std::move(text);
  noticeUndo_ = std::move(undo);
  redraw();
}

QCoro::Task<> MindMapView::undoNotice() {
  if (!noticeUndo_) co_return;
  // The command is taken out before anything is awaited, so a second press finds none and returns
  // above.
  Value command = *std::exchange(noticeUndo_, std::nullopt);
  notice_.reset();
  redraw();
  const Value* name = command.find("action");
  // Bringing a branch back carries the time of the undo, not that of the archiving. The command
  // for a connection has no time.
  if (name && name->is_string() && name->as_string() == "archive_node") command.set("now_ms", nowMs());
  co_await mutate(std::move(command));
}

QCoro::Task<> MindMapView::archive(QString id) {
  Value command = mapCommand("archive_node", id);
  command.set("archived", true);
  command.set("now_ms", nowMs());
  const MapNode* archived = node(id);
  // The parent is noted before the command is sent, because the reload replaces the map it is read
  // from. It is looked up again afterwards, as it must still be there to take the keyboard.
  const std::optional<QString> parent = archived ? mapParentOf(*archived) : std::nullopt;
  const Lifetime life(this);
  co_await life(mutate(std::move(command)));
  if (error_) co_return;
  // The keyboard goes to the branch's parent, else to the first topic.
  if (parent && node(*parent)) {
    focusAfterAction(*parent);
  } else if (!map_.placements.empty()) {
    focusAfterAction(map_.placements.front().id);
  }
  Value undo = mapCommand("archive_node", id);
  undo.set("archived", false);
  showUndo(QStringLiteral("Branch archived"), std::move(undo));
}

QCoro::Task<> MindMapView::removeConnection(QString id) {
  Value command = mapCommand("archive_edge", id);
  command.set("archived", true);
  const Lifetime life(this);
  co_await life(mutate(std::move(command)));
  // The connection is removed either way; the notice with its way back appears only while the
  // outline is shown and the change succeeded.
  if (!outline_ || error_) co_return;
  Value undo = mapCommand("archive_edge", id);
  undo.set("archived", false);
  showUndo(QStringLiteral("Connection removed"), std::move(undo));
}

QCoro::Task<> MindMapView::showArchived() {
  std::vector<std::pair<QString, QString>> roots;
  for (const MapNode& topic : map_.nodes) {
    if (!mapArchived(topic)) continue;
    const std::string group = core::json::write(*topic.record().find("archive_group")).value_or(std::string());
    const auto parentId = mapParentOf(topic);
    const MapNode* parent = parentId ? node(*parentId) : nullptr;
    // A topic is left out when its parent was archived in the same group, as it comes back with
    // that parent. With A and its child A1 in g1, and A2 under A1 in g2, the list offers A and A2.
    // Groups are compared as their JSON text.
    const bool nested = parent && mapArchived(*parent) &&
                        core::json::write(*parent->record().find("archive_group")).value_or(std::string()) == group;
    if (!nested) roots.emplace_back(QStringLiteral("Restore ") + mapNodeText(topic), topic.id());
  }
  const Lifetime life(this);
  const QString title = QStringLiteral("Archived branches");
  const QString empty = QStringLiteral("No archived branches.");
  const std::optional<QString> chosen = co_await life(chooseMapOption(this, title, std::move(roots), empty));
  if (!chosen) co_return;
  Value command = mapCommand("archive_node", *chosen);
  command.set("archived", false);
  command.set("now_ms", nowMs());
  co_await mutate(std::move(command));
}

// ---- importing ----

void MindMapView::setCaptureActive(bool active) {
  if (inputs_.captureActive == active) return;
  inputs_.captureActive = active;
  redraw();
}

void MindMapView::setImportSources(std::optional<QString> outputId, std::vector<QString> recordingIds) {
  inputs_.outputId = std::move(outputId);
  inputs_.recordingIds = std::move(recordingIds);
  redraw();
}

// Sends the imports one after another and counts the topics added. The requests are built before
// the first wait, so sources set during a run do not change it. An output, when there is one, is
// imported instead of the recordings.
QCoro::Task<> MindMapView::importSummary() {
  if (!canImportSummary()) co_return;
  importing_ = true;
  stopImport_ = false;
  error_.reset();
  redraw();
  std::vector<Value> requests;
  if (inputs_.outputId) {
    Value command = Value::object();
    command.set("action", "import_output");
    command.set("generation_id", inputs_.outputId->toStdString());
    requests.push_back(std::move(command));
  } else {
    for (const QString& recording : inputs_.recordingIds) {
      Value command = Value::object();
      command.set("action", "import_summary");
      command.set("recording_id", recording.toStdString());
      requests.push_back(std::move(command));
    }
  }
  const Lifetime life(this);
  std::int64_t added = 0;
  std::exception_ptr failure;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Looked at before each request, not during one: a reply already under way is still counted.
    // Stopping in the second of three, with replies of 2 and 3, shows 5.
    if (stopImport_ || inputs_.captureActive) break;
    Value command = std::move(requests[i]);
    command.set("document_id", inputs_.documentId.toStdString());
    command.set("now_ms", nowMs());
    bool paused = false;
    try {
      const Value reply = co_await life(api_.call(std::move(command)));
      if (!reply.is_object()) throw FormatError("the mind map answered an import that is not a map");
      paused = recordFlag(reply, "paused");
      // A paused reply ends the run and its count is left out: one that says 4 added adds nothing
      // to the total.
      if (!paused) {
        const auto count = mapInteger(reply, "added");
        if (!count) throw FormatError("the mind map answered an import without a whole number added");
        added += *count;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!life) co_return;
    if (failure || paused) break;
    if (i + 1 < requests.size()) co_await life(afterDelay(clock_, kMapImportPause));
  }
  importing_ = false;
  if (failure) {
    error_ = storageFailureMessage(failure, kMapChangeFailure);
    redraw();
    co_return;
  }
  message_ = QString::number(added) + QStringLiteral(" topics added from saved summaries. Existing edits are retained.");
  redraw();
  co_await refresh();
}

}  // namespace zelvan::ui
