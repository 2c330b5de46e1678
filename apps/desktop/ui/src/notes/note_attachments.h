// The open note's attachments: the drop target over the note's detail and
// the card of one attachment block.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/backend.h"
#include "json/value.h"
#include "widgets/controls.h"

class QFrame;
class QVBoxLayout;

namespace zelvan::ui {

class DocumentsWorkspaceState;

// The open note as a drop target: while files are dragged over it and
// drops are possible, a tinted overlay that lets the pointer through says
// "Drop files into this note"; a drop imports them.
class AttachmentDropTarget final : public QWidget {
 public:
  AttachmentDropTarget(DocumentsWorkspaceState& state, QWidget* content, QWidget* parent);

  // A note open, nothing being attached and no dialog above the workspace.
  bool enabled() const;
  bool hovering() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  DocumentsWorkspaceState& state_;
  QFrame* overlay_ = nullptr;
};

// One attachment block: whether its bytes are on this device, the
// thumbnail of an image, and "Save a copy" of its plain bytes. Every load
// takes a generation; an answer of an older load changes nothing.
class AttachmentCard final : public QWidget {
 public:
  static constexpr std::int64_t kLargestPreviewed = 33'554'432;
  static constexpr int kPreviewSide = 720;

  explicit AttachmentCard(DocumentsWorkspaceState& state);

  // Loads again unless the asset, the backend and the kind are the same
  // and the note was not loaded again, or a thumbnail is still on its way.
  void setInputs(const core::json::Value& data, bool image);

 private:
  enum class Availability { pending, yes, no, failed };

  std::int64_t byteLength() const;
  void loadPreview();
  QCoro::Task<> checkAvailability(std::uint64_t generation);
  QCoro::Task<> fetchPreview(std::uint64_t generation);
  QCoro::Task<> saveCopy();
  QString availabilityText() const;
  void draw();

  DocumentsWorkspaceState& state_;
  // Each drawing shows whole in the last one's place: the card keeps its
  // height as its answers come, so the list scrolled below it stays.
  RedrawnBody body_{this};
  // The column of the body being drawn.
  QVBoxLayout* column_ = nullptr;
  core::json::Value data_;
  QString assetId_;
  bool image_ = false;
  bool loaded_ = false;
  std::shared_ptr<NotebookApi> backend_;
  int selection_ = 0;
  Availability availability_ = Availability::pending;
  std::optional<QByteArray> preview_;
  bool previewLoading_ = false;
  std::uint64_t generation_ = 0;
  bool saving_ = false;
  std::optional<QString> message_;
};

}  // namespace zelvan::ui
