// What the meaning-search tests share: a model file of the model's size,
// the pinned tokenizer file, settings that name both, the scripted
// libraries behind a real embedding engine, a counting file hasher and an
// engine stand-in that answers budgets and search commands as scripted.
#pragma once

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLibrary>
#include <QTemporaryDir>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/storage_scheduler.h"
#include "event_pump.h"
#include "fake_notebook_control.h"
#include "json/parse.h"
#include "json/write.h"
#include "search/semantic_search.h"
#include "search/text_embedding_engine.h"

namespace zelvan::testing {

inline core::json::Value searchJson(std::string_view text) { return *core::json::parse(text); }
inline QString searchText(const core::json::Value& value) { return QString::fromStdString(*core::json::write(value)); }

inline QString fileSha256(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&file);
  return QString::fromLatin1(hash.result().toHex());
}

using desktop_testing::advanceUntil;

// The scripted embedding library's control functions.
class FakeEmbedding {
 public:
  explicit FakeEmbedding(const QString& path) : library_(path) {
    if (!library_.load()) throw std::runtime_error(library_.errorString().toStdString());
    configure_ = reinterpret_cast<void (*)(const char*)>(library_.resolve("quadrel_fake_embedding_configure"));
    report_ = reinterpret_cast<char* (*)()>(library_.resolve("quadrel_fake_embedding_report"));
    release_ = reinterpret_cast<void (*)(char*)>(library_.resolve("quadrel_fake_embedding_report_free"));
  }
  void configure(const core::json::Value& script) { configure_(core::json::write(script)->c_str()); }
  core::json::Value report() {
    char* raw = report_();
    core::json::Value parsed = searchJson(raw);
    release_(raw);
    return parsed;
  }
  // The names of the calls, in order.
  QStringList calls() {
    QStringList names;
    const core::json::Value recorded = report();
    for (const core::json::Value& call : recorded.find("calls")->as_array()) {
      names << QString::fromStdString(call.find("fn")->as_string());
    }
    return names;
  }

 private:
  QLibrary library_;
  void (*configure_)(const char*) = nullptr;
  char* (*report_)() = nullptr;
  void (*release_)(char*) = nullptr;
};

// The model files and the settings that pin them.
class MeaningModelFiles {
 public:
  MeaningModelFiles() {
    model = dir_.filePath("model.onnx");
    QFile file(model);
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("no model file");
    QByteArray block(1 << 20, '\x5a');
    for (qint64 left = ui::NativeTextEmbeddingEngine::kModelBytes; left > 0; left -= block.size()) {
      file.write(block.constData(), std::min<qint64>(left, block.size()));
    }
    file.close();
    tokenizer = QStringLiteral(ZELVAN_TEST_TOKENIZER);
    spec = ui::SearchEmbeddingSpec::builtIn();
    spec.modelSha256 = fileSha256(model);
    spec.tokenizerSha256 = fileSha256(tokenizer);
  }

  core::json::Value settings() const {
    core::json::Value s = core::json::Value::object();
    s.set("search_embedding_path", model.toStdString());
    s.set("search_embedding_sha256", spec.modelSha256.toStdString());
    s.set("search_tokenizer_path", tokenizer.toStdString());
    s.set("search_tokenizer_sha256", spec.tokenizerSha256.toStdString());
    return s;
  }

  QString model;
  QString tokenizer;
  ui::SearchEmbeddingSpec spec;

 private:
  QTemporaryDir dir_;
};

// Hashes at once (stepping once) and counts the files it read.
struct CountingHasher {
  std::map<QString, int> hashed;
  ui::FileHasher hasher() {
    return [this](QString path, std::function<QCoro::Task<>()> step) -> QCoro::Task<QString> {
      co_await step();
      ++hashed[path];
      co_return fileSha256(path);
    };
  }
};

// The engine as the search services see it: budgets admitted unless
// scripted, search actions answered in turn by action (a string answer is
// a failure with that code), every command kept; a gate holds commands of
// one action until opened.
class ScriptedSearchEngine final : public ui::NotebookApi {
 public:
  QCoro::Task<core::json::Value> call(core::json::Value command) override {
    commands.push_back(command);
    const std::string op = command.find("op")->as_string();
    std::string action = op;
    if (op == "search") action = command.find("command")->find("action")->as_string();
    if (gates.contains(action)) {
      const ui::Latch gate = gates.at(action);
      co_await gate;
    }
    auto& queue = answers[action];
    if (queue.empty()) {
      if (op == "inference_budget") co_return searchJson(R"({"defer_reason":null,"threads":2})");
      co_return searchJson(R"({"status":{"building":false}})");
    }
    core::json::Value answer = std::move(queue.front());
    queue.pop_front();
    if (answer.is_string()) throw ui::StorageFailure(QString::fromStdString(answer.as_string()), "The engine failed.");
    co_return answer;
  }

  // The actions sent, in order ("inference_budget" for a budget).
  QStringList actions() const {
    QStringList names;
    for (const core::json::Value& command : commands) {
      const std::string op = command.find("op")->as_string();
      names << QString::fromStdString(op == "search" ? command.find("command")->find("action")->as_string() : op);
    }
    return names;
  }

  std::vector<core::json::Value> commands;
  std::map<std::string, std::deque<core::json::Value>> answers;
  std::map<std::string, ui::Latch> gates;
};

// The libraries, files, clock and engine stand-in of one meaning-search test.
struct MeaningSearchScene {
  MeaningModelFiles files;
  FakeNotebook notebook{QStringLiteral(ZELVAN_FAKE_NOTEBOOK)};
  FakeEmbedding embedding{QStringLiteral(ZELVAN_FAKE_TEXT_EMBEDDING)};
  ui::NativeBindings bindings{{QStringLiteral(ZELVAN_FAKE_NOTEBOOK), QString()}};
  channel::FakeClock clock;
  CountingHasher hasher;
  ScriptedSearchEngine engine;

  // Scripts nothing, forgets what was recorded.
  void reset() {
    notebook.configure(core::json::Value::object());
    embedding.configure(core::json::Value::object());
    qputenv("QUADREL_TEXT_EMBEDDING_LIBRARY", ZELVAN_FAKE_TEXT_EMBEDDING);
    engine = ScriptedSearchEngine();
    hasher.hashed.clear();
  }
};

}  // namespace zelvan::testing
