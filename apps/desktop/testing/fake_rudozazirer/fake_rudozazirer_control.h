// The test side of the scripted diarization library: points the app at it
// through QUADREL_RUDOZAZIRER_LIBRARY, scripts it and reads its record.
#pragma once

#include <QLibrary>
#include <QString>

#include <stdexcept>
#include <string>

#include "json/parse.h"
#include "json/value.h"

namespace zelvan::testing {

class FakeRudozazirer {
 public:
  // `path` is the library file (the full one or the one without the
  // streaming entry); it becomes the app's speaker library.
  explicit FakeRudozazirer(const QString& path) : library_(path) {
    if (!library_.load()) throw std::runtime_error("The scripted speaker library could not be opened.");
    qputenv("QUADREL_RUDOZAZIRER_LIBRARY", path.toUtf8());
    configure_ = reinterpret_cast<Configure>(library_.resolve("quadrel_fake_rudozazirer_configure"));
    report_ = reinterpret_cast<Report>(library_.resolve("quadrel_fake_rudozazirer_report"));
    release_ = reinterpret_cast<Release>(library_.resolve("quadrel_fake_rudozazirer_report_free"));
    configure("{}");
  }
  ~FakeRudozazirer() { qunsetenv("QUADREL_RUDOZAZIRER_LIBRARY"); }
  FakeRudozazirer(const FakeRudozazirer&) = delete;
  FakeRudozazirer& operator=(const FakeRudozazirer&) = delete;

  // Starts a new record with this script (see fake_rudozazirer.cpp).
  void configure(const std::string& script) { configure_(script.c_str()); }
  // {"calls", "returned", "freed", "open", "processing"}.
  core::json::Value report() {
    char* text = report_();
    auto parsed = core::json::parse(text);
    release_(text);
    return std::move(*parsed);
  }

 private:
  using Configure = void (*)(const char*);
  using Report = char* (*)();
  using Release = void (*)(char*);
  QLibrary library_;
  Configure configure_ = nullptr;
  Report report_ = nullptr;
  Release release_ = nullptr;
};

}  // namespace zelvan::testing
