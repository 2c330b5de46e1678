// The capture path as a recording sees it: every command is kept (appends
// with their audio decoded beside them, and the audio replaced by its
// length), and the journal answers as the engine's would. Each recording's
// end moves with its appends and gaps; a pause begins at that end, and a
// resume or a pause's progress answers the pause's start plus the duration
// given. Commands named in `refused` fail.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/backend.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/base64.h"

namespace zelvan::testing {

class ScriptedJournal final : public ui::NotebookApi {
 public:
  using Value = core::json::Value;

  QCoro::Task<Value> call(Value command) override {
    const std::string op = command.find("op")->as_string();
    const std::string id = command.find("id") ? command.find("id")->as_string() : std::string();
    if (op == "append") {
      const auto bytes = core::text::decode_base64(command.find("pcm_base64")->as_string());
      appended.push_back(QByteArray(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size())));
      command.set("pcm_base64", std::to_string(bytes->size()) + " bytes");
    }
    const Value* inner = command.find("command");
    const std::string action = inner && inner->find("action") ? inner->find("action")->as_string() : std::string();
    commands.push_back(command);
    if (op == "append" && appendGate) {
      const ui::Latch gate = *appendGate;
      co_await gate;
    }
    if (refused.count(op) || refused.count(action)) throw ui::StorageFailure("storage_full", "The disk is full.");
    if (op == "append") {
      endNs[id] = *command.find("start_ns")->to_i64() +
                  std::int64_t(appended.back().size()) * 31'250;
    } else if (op == "gap") {
      endNs[id] = *command.find("start_ns")->to_i64() + *command.find("duration_ns")->to_i64();
    } else if (op == "create") {
      co_return note("R", std::nullopt);
    } else if (op == "capture_sources") {
      Value recordings = Value::array();
      for (const Value& source : inner->find("sources")->as_array()) {
        recordings.push(note("rec-" + source.as_string(), source.as_string()));
      }
      Value reply = Value::object();
      reply.set("document_id", "D");
      reply.set("recordings", std::move(recordings));
      co_return reply;
    } else if (op == "capture_control") {
      const std::string recording = inner->find("id")->as_string();
      Value reply = Value::object();
      if (action == "pause") {
        pauseStartNs[recording] = endNs[recording];
        reply.set("pause_id", "P");
        reply.set("end_ns", endNs[recording]);
      } else if (action == "resume" || action == "pause_progress") {
        endNs[recording] = pauseStartNs[recording] + *inner->find("duration_ns")->to_i64();
        reply.set("end_ns", endNs[recording]);
      } else if (action == "add_marker") {
        reply = *core::json::parse(R"({"id":"M","version":1,"label":"Marker"})");
        reply.set("recording_id", recording);
        reply.set("at_ns", *inner->find("at_ns"));
      }
      co_return reply;
    }
    co_return Value();
  }

  // The commands, one JSON text each; without the appends when asked.
  QStringList sent(bool withAppends = true) const {
    QStringList texts;
    for (const Value& command : commands) {
      if (withAppends || command.find("op")->as_string() != "append") {
        texts << QString::fromStdString(*core::json::write(command));
      }
    }
    return texts;
  }

  // The commands of one recording (named by "id", or inside "command").
  QStringList sentFor(const std::string& id, bool withAppends = true) const {
    QStringList texts;
    for (const Value& command : commands) {
      const Value* inner = command.find("command");
      const Value* named = inner && inner->find("id") ? inner->find("id") : command.find("id");
      if (!named || named->as_string() != id) continue;
      if (withAppends || command.find("op")->as_string() != "append") {
        texts << QString::fromStdString(*core::json::write(command));
      }
    }
    return texts;
  }

  std::vector<Value> commands;
  std::vector<QByteArray> appended;
  std::optional<ui::Latch> appendGate;
  // The ops and command actions that fail "storage_full".
  std::set<std::string> refused;
  std::map<std::string, std::int64_t> endNs;
  std::map<std::string, std::int64_t> pauseStartNs;

 private:
  static Value note(const std::string& id, const std::optional<std::string>& source) {
    Value record = *core::json::parse(R"({"title":"T","version":1})");
    Value capture = Value::object();
    capture.set("recording_id", id);
    capture.set("state", "recording");
    record.set("capture", std::move(capture));
    if (source) record.set("capture_source", *source);
    return record;
  }
};

}  // namespace zelvan::testing
