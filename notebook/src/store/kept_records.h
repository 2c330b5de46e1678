// Records decoded from sealed rows, kept on the open notebook for the calls
// that read the same rows again and again (a listing, a move among every
// task): a kept record is used again only while its row holds the very
// sealed bytes it was decoded from, whole, so the answer is always what
// decoding those bytes answers. The checks that compare a record with its
// row's other columns stay the caller's, on every read. The texts of a
// dropped record are wiped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"

namespace zelvan::store {

template <class Record>
class KeptRecords {
 public:
  using Wipe = void (*)(Record&);
  // Records are kept while the sealed bytes they were decoded from add up
  // to no more than this; past it, rows are decoded on every read.
  static constexpr std::size_t kSealedBudget = std::size_t{8} << 20;

  explicit KeptRecords(Wipe wipe, std::size_t sealed_budget = kSealedBudget)
      : wipe_(wipe), budget_(sealed_budget) {}
  KeptRecords(const KeptRecords&) = delete;
  KeptRecords& operator=(const KeptRecords&) = delete;
  ~KeptRecords() {
    for (auto& [key, kept] : records_) wipe_(kept.record);
  }

  // The record of the row `key` whose payload is `sealed`: the kept one
  // while it was decoded from exactly these bytes, else `decode()`'s answer,
  // kept when it is a record and the budget allows. A failure is not kept,
  // and a record kept for other bytes of the row is dropped.
  template <class Decode>
  EngineResult<Record> get(std::string_view key, std::span<const std::uint8_t> sealed, Decode&& decode) {
    auto found = records_.find(key);
    if (found != records_.end()) {
      if (std::ranges::equal(found->second.sealed, sealed)) {
        found->second.read = true;
        return found->second.record;
      }
      drop(found);
    }
    EngineResult<Record> decoded = std::invoke(decode);
    if (decoded && held_ + sealed.size() <= budget_) {
      held_ += sealed.size();
      records_.emplace(std::string(key), Kept{std::vector<std::uint8_t>(sealed.begin(), sealed.end()), *decoded, true});
    }
    return decoded;
  }

  // Drops every record that no `get` asked for since the last call: after a
  // read of every row, those of rows no longer present.
  void drop_unread() {
    for (auto it = records_.begin(); it != records_.end();) {
      if (it->second.read) {
        it->second.read = false;
        ++it;
      } else {
        it = drop(it);
      }
    }
  }

  // Whether a record is kept for the row `key`.
  bool holds(std::string_view key) const { return records_.find(key) != records_.end(); }

 private:
  struct Kept {
    std::vector<std::uint8_t> sealed;
    Record record;
    bool read = false;
  };
  using Records = std::map<std::string, Kept, std::less<>>;

  typename Records::iterator drop(typename Records::iterator it) {
    wipe_(it->second.record);
    held_ -= it->second.sealed.size();
    return records_.erase(it);
  }

  Wipe wipe_;
  std::size_t budget_;
  std::size_t held_ = 0;
  Records records_;
};

}  // namespace zelvan::store
