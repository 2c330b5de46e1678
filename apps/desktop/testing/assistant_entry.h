// The bridge program's server entry as the assistant tests write and expect
// it: {"command": the program, "args": ["--profile", the profile file]}.
#pragma once

#include <QString>

#include "json/value.h"

namespace desktop_testing {

inline core::json::Value assistantEntry(const QString& command, const QString& profile) {
  core::json::Value entry = core::json::Value::object();
  entry.set("command", command.toStdString());
  core::json::Value args = core::json::Value::array();
  args.push("--profile");
  args.push(profile.toStdString());
  entry.set("args", std::move(args));
  return entry;
}

}  // namespace desktop_testing
