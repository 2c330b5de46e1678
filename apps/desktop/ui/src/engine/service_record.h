// What the inert stand-ins of the services were asked, for the tests that
// start the controller on them.
#pragma once

#include <QString>

#include <memory>
#include <vector>

namespace zelvan::ui {

// The calls that stand-ins received, in order: "Service.call argument".
struct ServiceRecord {
  std::vector<QString> calls;
};
using ServiceRecordPtr = std::shared_ptr<ServiceRecord>;

}  // namespace zelvan::ui
