// What the export tests share: a notebook of the real engine holding one
// note with a line of text, and the names in a folder, dot files included.
#pragma once

#include <QDir>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/backend.h"
#include "engine/native_bindings.h"
#include "fake_notebook_api.h"
#include "task_wait.h"
#include "text/base64.h"

namespace desktop_testing {

inline QStringList folderEntries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// A notebook of the real engine in a folder of its own, with the note
// "Budget" holding the text "Ship in May"; closed when dropped.
struct EngineNote {
  QTemporaryDir root;
  zelvan::ui::NativeBindings engine{
      {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  std::shared_ptr<zelvan::ui::NotebookBackend> backend;
  std::string id;

  EngineNote() {
    using zelvan::testing::FakeNotebookApi;
    using zelvan::testing::wait;
    std::array<std::uint8_t, 32> key{};
    QRandomGenerator::system()->generate(key.begin(), key.end());
    backend = wait(zelvan::ui::NotebookBackend::open(root.path(), core::text::encode_base64(key), engine));
    const core::json::Value made = wait(backend->call(FakeNotebookApi::json(
        R"({"op":"documents","command":{"op":"create","title":"Budget","now_ms":1700000000000,"notebook_id":null}})")));
    id = made.find("id")->as_string();
    core::json::Value text = FakeNotebookApi::json(
        R"({"op":"documents","command":{"op":"add_text","text":"Ship in May","now_ms":1700000000001}})");
    text.find("command")->set("id", id);
    wait(backend->call(text));
  }
  ~EngineNote() { zelvan::testing::wait(backend->close()); }
  EngineNote(const EngineNote&) = delete;
  EngineNote& operator=(const EngineNote&) = delete;
};

}  // namespace desktop_testing
