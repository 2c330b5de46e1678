// A test's handle on the scripted engine library: scripts it and reads its
// record through the control functions it exports beside the engine's own.
#pragma once

#include <QLibrary>
#include <QString>

#include <initializer_list>
#include <stdexcept>
#include <string>

#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"

namespace zelvan::testing {

class FakeNotebook {
 public:
  explicit FakeNotebook(const QString& path) : library_(path) {
    if (!library_.load()) throw std::runtime_error(library_.errorString().toStdString());
    configure_ = reinterpret_cast<void (*)(const char*)>(library_.resolve("zelvan_fake_configure"));
    report_ = reinterpret_cast<char* (*)()>(library_.resolve("zelvan_fake_report"));
    release_ = reinterpret_cast<void (*)(char*)>(library_.resolve("zelvan_fake_report_free"));
    create_ = reinterpret_cast<void*>(library_.resolve("quadrel_transport_create"));
    if (!configure_ || !report_ || !release_ || !create_) throw std::runtime_error("not the scripted engine");
  }

  // Starts a new record with the given script (see fake_notebook.cpp).
  void configure(const core::json::Value& script) { configure_(core::json::write(script)->c_str()); }

  // A script in which export `fn` answers these texts in turn; a null
  // pointer answers a null pointer.
  static core::json::Value answers(const char* fn, std::initializer_list<const char*> texts) {
    core::json::Value list = core::json::Value::array();
    for (const char* text : texts) list.push(text != nullptr ? core::json::Value(text) : core::json::Value());
    core::json::Value script = core::json::Value::object();
    script.set(fn, std::move(list));
    return script;
  }

  core::json::Value report() {
    char* text = report_();
    auto parsed = core::json::parse(text);
    release_(text);
    return std::move(*parsed);
  }

  // One member of the record.
  core::json::Value recorded(std::string_view key) { return *report().find(key); }

  // The library's stand-in for the connectivity library's create function.
  void* transportCreate() const { return create_; }

 private:
  QLibrary library_;
  void (*configure_)(const char*) = nullptr;
  char* (*report_)() = nullptr;
  void (*release_)(char*) = nullptr;
  void* create_ = nullptr;
};

}  // namespace zelvan::testing
