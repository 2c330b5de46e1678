// An engine of the test's own that answers the sharing family's
// "media_list" and "media_read" from chunks held in memory, in pages of 32
// entries and parts of 32 KiB. Tests change the entries or the replies
// between calls to play an owner or a share that changes under the reader.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QCryptographicHash>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/backend.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "json/value.h"

namespace zelvan::testing {

class FakeSharedMediaEngine final : public ui::NotebookApi {
 public:
  using Value = core::json::Value;

  std::string documentId = "doc-1";
  std::string shareId = "share-1";
  std::int64_t version = 7;
  std::vector<Value> entries;
  std::map<std::string, QByteArray> content;  // chunk id to bytes
  // Changes a reply before it is given.
  std::function<void(Value& reply)> alterList;
  std::function<void(Value& reply, std::uint64_t part)> alterRead;
  // While set, every read waits until it opens.
  std::optional<ui::Latch> holdReads;
  std::vector<std::string> log;

  static std::string hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
  }

  // A chunk entry of the document, with its bytes held "available".
  Value& addChunk(const std::string& kind, const std::string& sourceId, std::uint64_t sequence, QByteArray bytes,
                  const std::string& mediaType, std::optional<std::string> fileName = std::nullopt,
                  std::optional<std::uint64_t> startNs = std::nullopt) {
    Value entry = Value::object();
    const std::string id = hex(QByteArray::fromStdString(kind + "/" + sourceId + "#" + std::to_string(sequence)));
    entry.set("id", id);
    entry.set("document_id", documentId);
    entry.set("kind", kind);
    entry.set("source_id", sourceId);
    entry.set("sequence", sequence);
    entry.set("bytes", std::uint64_t(bytes.size()));
    entry.set("sha256", hex(bytes));
    entry.set("media_type", mediaType);
    if (fileName) entry.set("file_name", *fileName);
    if (startNs) entry.set("start_ns", *startNs);
    entry.set("available", true);
    content[id] = std::move(bytes);
    entries.push_back(std::move(entry));
    return entries.back();
  }

  static Value summary(const std::string& documentId, const std::string& kind, const std::string& sourceId,
                       std::int64_t chunks, const std::string& mediaType,
                       std::optional<std::string> fileName = std::nullopt) {
    Value entry = Value::object();
    entry.set("document_id", documentId);
    entry.set("source_id", sourceId);
    entry.set("kind", kind);
    entry.set("chunks", chunks);
    entry.set("media_type", mediaType);
    if (fileName) entry.set("file_name", *fileName);
    return entry;
  }

  QCoro::Task<Value> call(Value command) override {
    const Value* inner = command.find("command");
    const Value* op = command.find("op");
    if (op != nullptr && op->is_string() && op->as_string() == "export") {
      log.push_back("export");
      Value approved = Value::object();
      approved.set("authorized", true);
      co_return approved;
    }
    const Value* action = inner != nullptr ? inner->find("action") : nullptr;
    if (action == nullptr || !action->is_string()) throw ui::StorageFailure("invalid_command", "Unknown command.");
    if (action->as_string() == "media_list") co_return list(*inner);
    if (action->as_string() == "media_read") {
      if (holdReads) {
        const ui::Latch held = *holdReads;
        co_await held;
      }
      co_return read(*inner);
    }
    throw ui::StorageFailure("invalid_command", "Unknown command.");
  }

 private:
  Value list(const Value& inner) {
    const std::uint64_t after = *inner.find("after")->to_u64();
    log.push_back("media_list " + std::to_string(after));
    Value media = Value::array();
    std::uint64_t last = after;
    for (std::uint64_t ordinal = after + 1; ordinal <= entries.size() && media.as_array().size() < 32; ++ordinal) {
      media.push(entries[ordinal - 1]);
      last = ordinal;
    }
    Value reply = Value::object();
    reply.set("version", version);
    reply.set("media", std::move(media));
    reply.set("next", last < entries.size() ? Value(last) : Value());
    if (alterList) alterList(reply);
    return reply;
  }

  Value read(const Value& inner) {
    const std::string& id = inner.find("id")->as_string();
    const std::uint64_t part = *inner.find("part")->to_u64();
    log.push_back("media_read " + id.substr(0, 8) + " " + std::to_string(part));
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&id](const Value& each) { return each.find("id")->as_string() == id; });
    if (entry == entries.end()) throw ui::StorageFailure("not_found", "No such chunk.");
    const QByteArray& bytes = content[id];
    const qsizetype start = qsizetype(part * 32768);
    const QByteArray slice = bytes.mid(start, 32768);
    Value reply = Value::object();
    reply.set("data", slice.toBase64().toStdString());
    reply.set("media", *entry);
    reply.set("version", version);
    reply.set("eof", start + slice.size() >= bytes.size());
    if (alterRead) alterRead(reply, part);
    return reply;
  }
};

}  // namespace zelvan::testing
