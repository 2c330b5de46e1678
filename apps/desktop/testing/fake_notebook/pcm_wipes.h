// Every wipe of recorded PCM while it lives, by size; a wiped buffer that
// holds anything but zeros fails the running test.
#pragma once

#include <QByteArray>
#include <QTest>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "capture/capture.h"

namespace zelvan::testing {

class PcmWipes {
 public:
  PcmWipes() {
    ui::setPcmWipeObserver([this](const QByteArray& wiped) {
      QVERIFY(std::all_of(wiped.begin(), wiped.end(), [](char byte) { return byte == 0; }));
      sizes.push_back(wiped.size());
    });
  }
  ~PcmWipes() { ui::setPcmWipeObserver({}); }
  PcmWipes(const PcmWipes&) = delete;
  PcmWipes& operator=(const PcmWipes&) = delete;

  std::vector<std::int64_t> sizes;
};

}  // namespace zelvan::testing
