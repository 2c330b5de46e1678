// The controls of the scripted speech-to-text library (fake_stt.cpp),
// loaded from its file: what it answers in turn and what it was asked.
#pragma once

#include <QLibrary>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"

namespace zelvan::testing {

class FakeStt {
 public:
  explicit FakeStt(const QString& path) : library_(path) {
    if (!library_.load()) throw std::runtime_error(library_.errorString().toStdString());
    configure_ = reinterpret_cast<void (*)(const char*)>(library_.resolve("zelvan_fake_stt_configure"));
    report_ = reinterpret_cast<char* (*)()>(library_.resolve("zelvan_fake_stt_report"));
    release_ = reinterpret_cast<void (*)(char*)>(library_.resolve("zelvan_fake_stt_report_free"));
  }
  // Answers of the request function in turn: a text, "block" or null.
  void script(const std::vector<std::optional<std::string>>& answers) {
    core::json::Value list = core::json::Value::array();
    for (const auto& answer : answers) list.push(answer ? core::json::Value(*answer) : core::json::Value());
    core::json::Value script = core::json::Value::object();
    script.set("answers", std::move(list));
    configure_(core::json::write(script)->c_str());
  }
  core::json::Value report() {
    char* raw = report_();
    core::json::Value parsed = *core::json::parse(raw);
    release_(raw);
    return parsed;
  }
  std::int64_t count(const char* member) { return *report().find(member)->to_i64(); }
  std::size_t requests() { return report().find("requests")->as_array().size(); }

 private:
  QLibrary library_;
  void (*configure_)(const char*) = nullptr;
  char* (*report_)() = nullptr;
  void (*release_)(char*) = nullptr;
};

}  // namespace zelvan::testing
