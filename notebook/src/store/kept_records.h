// Records decoded from sealed rows, kept on the open notebook for the calls
// that read the same rows again and again (a listing, a move among every
// task): a kept record is used again only while its row holds the very
// sealed bytes it was decoded from, whole, so the answer is always what
// decoding those bytes answers. The checks that compare a record with its
// row's other columns stay the caller's, on every read. The texts of a
// dropped record are wiped once the last reader lets it go.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
  ~KeptRecords() = default;

  // The record of the row `key` whose payload is `sealed`: the kept one
  // while it was decoded from exactly these bytes, else `decode()`'s answer,
  // kept when it is a record and the budget allows. A failure is not kept,
  // and a record kept for other bytes of the row is dropped. Shared, not
  // copied: a walk over every row keeps only what it needs.
  template <class Decode>
  EngineResult<std::shared_ptr<const Record>> share(std::string_view key, std::span<const std::uint8_t> sealed,
                                                   Decode&& decode) {
    auto found = records_.find(key);
    if (found != records_.end()) {
      if (std::ranges::equal(found->second.sealed, sealed)) {
        found->second.read = true;
        return found->second.record;
      }
      drop(found);
    }
    EngineResult<Record> decoded = std::invoke(decode);
    if (!decoded) return core::fail(std::move(decoded).error());
    std::shared_ptr<const Record> record = wiped_when_let_go(std::move(*decoded));
    if (held_ + sealed.size() <= budget_) insert(key, {sealed.begin(), sealed.end()}, record, true);
    return record;
  }

  // The same record as a copy of its own.
  template <class Decode>
  EngineResult<Record> get(std::string_view key, std::span<const std::uint8_t> sealed, Decode&& decode) {
    ZV_TRY_ASSIGN(const std::shared_ptr<const Record> record, share(key, sealed, std::forward<Decode>(decode)));
    return *record;
  }

  // Drops every record that neither `share` nor `get` asked for since the
  // last call: after a read of every row, those of rows no longer present.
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

  // Keeps `record`, decoded from `sealed` ahead of a read of the row `key`,
  // as `share` would have: only while no record is kept for the row and
  // the budget allows, else it is wiped. Not yet read: a listing that then
  // does not see the row drops it. The bytes are taken, not copied.
  void keep(std::string_view key, std::vector<std::uint8_t> sealed, Record record) {
    if (records_.find(key) != records_.end() || held_ + sealed.size() > budget_) {
      wipe_(record);
      return;
    }
    insert(key, std::move(sealed), wiped_when_let_go(std::move(record)), false);
  }

  // Whether a record is kept for the row `key`; for exactly these bytes.
  bool holds(std::string_view key) const { return records_.find(key) != records_.end(); }
  bool holds(std::string_view key, std::span<const std::uint8_t> sealed) const {
    const auto found = records_.find(key);
    return found != records_.end() && std::ranges::equal(found->second.sealed, sealed);
  }
  std::size_t size() const { return records_.size(); }
  // How many more sealed bytes may be kept.
  std::size_t room() const { return budget_ - held_; }

 private:
  struct Kept {
    std::vector<std::uint8_t> sealed;
    std::shared_ptr<const Record> record;
    bool read = false;
  };
  // Found by hashing the row's key: a walk over every row looks each up.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Records = std::unordered_map<std::string, Kept, KeyHash, std::equal_to<>>;

  std::shared_ptr<const Record> wiped_when_let_go(Record record) const {
    const Wipe wipe = wipe_;
    return std::shared_ptr<const Record>(new Record(std::move(record)), [wipe](const Record* gone) {
      wipe(*const_cast<Record*>(gone));
      delete gone;
    });
  }

  void insert(std::string_view key, std::vector<std::uint8_t> sealed, std::shared_ptr<const Record> record,
              bool read) {
    held_ += sealed.size();
    records_.emplace(std::string(key), Kept{std::move(sealed), std::move(record), read});
  }

  typename Records::iterator drop(typename Records::iterator it) {
    held_ -= it->second.sealed.size();
    return records_.erase(it);
  }

  Wipe wipe_;
  std::size_t budget_;
  std::size_t held_ = 0;
  Records records_;
};

}  // namespace zelvan::store
