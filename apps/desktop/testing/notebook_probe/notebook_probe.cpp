// notebook_probe ROOT: opens the notebook under ROOT with the key read from
// the first line of the standard input, then answers every further line, a
// JSON engine command, with the engine's reply on one line of the standard
// output; closes the notebook at the end of the input. Exits 1 when the
// notebook does not open, 2 on a wrong command line.
#include <cstdio>
#include <iostream>
#include <string>

#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"
#include "zelvan_notebook.h"

namespace {

std::string taken(char* text) {
  std::string copy = text ? text : "";
  zelvan_free(text);
  return copy;
}

bool succeeded(const std::string& reply) {
  const auto parsed = core::json::parse(reply);
  const core::json::Value* ok = parsed && parsed->is_object() ? parsed->find("ok") : nullptr;
  return ok && ok->is_bool() && ok->as_bool();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: notebook_probe ROOT < key and commands\n";
    return 2;
  }
  std::string key;
  if (!std::getline(std::cin, key)) {
    std::cerr << "notebook_probe: no key on the standard input\n";
    return 2;
  }
  core::json::Value request = core::json::Value::object();
  request.set("root", std::string(argv[1]));
  request.set("key_base64", key);
  request.set("config", core::json::Value::object());
  const std::string opened = taken(zelvan_open(core::json::write(request)->c_str()));
  if (!succeeded(opened)) {
    std::cout << opened << std::endl;
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::cout << taken(zelvan_call(line.c_str())) << std::endl;
  }
  taken(zelvan_close());
  return 0;
}
