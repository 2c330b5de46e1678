// A file or an answer that is not in the form its reader expects; the
// message is the reader's own sentence.
#pragma once

#include <stdexcept>
#include <string>

namespace zelvan::ui {

class FormatError : public std::runtime_error {
 public:
  explicit FormatError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace zelvan::ui
