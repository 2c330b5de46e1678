// The text of the `Error` that `step` throws, or "" when it throws none:
// the library's failures carry their code as what().
#pragma once

#include <string>

namespace rudozazirer::testing {

template <typename Error, typename Step>
std::string failure_of(Step&& step) {
  try {
    step();
    return "";
  } catch (const Error& error) {
    return error.what();
  }
}

}  // namespace rudozazirer::testing
