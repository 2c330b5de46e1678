// The controls of the scripted connectivity library: a new script, and the
// record of what the library was sent and handed out.
#pragma once

#include <QLibrary>
#include <QString>

#include <stdexcept>

#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"

namespace zelvan::testing {

class FakeConnectivity {
 public:
  explicit FakeConnectivity(const QString& path) : library_(path) {
    if (!library_.load()) throw std::runtime_error(library_.errorString().toStdString());
    configure_ = reinterpret_cast<void (*)(const char*)>(library_.resolve("quadrel_fake_configure"));
    report_ = reinterpret_cast<char* (*)()>(library_.resolve("quadrel_fake_report"));
    release_ = reinterpret_cast<void (*)(char*)>(library_.resolve("quadrel_fake_report_free"));
    if (!configure_ || !report_ || !release_) throw std::runtime_error("not the scripted connectivity library");
  }
  void configure(const core::json::Value& script) { configure_(core::json::write(script)->c_str()); }
  core::json::Value report() {
    char* reported = report_();
    core::json::Value value = *core::json::parse(reported);
    release_(reported);
    return value;
  }

 private:
  QLibrary library_;
  void (*configure_)(const char*) = nullptr;
  char* (*report_)() = nullptr;
  void (*release_)(char*) = nullptr;
};

}  // namespace zelvan::testing
