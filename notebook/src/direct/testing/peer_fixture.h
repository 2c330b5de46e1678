// Test support: a notebook that trusts the desk device, takes revisions it
// signs and projects them, and reads back what a settlement may change.
#pragma once

#include <string>
#include <string_view>

#include "direct/formats.h"
#include "direct/ingest.h"
#include "direct/projection.h"
#include "direct/testing/direct_fixture.h"
#include "direct/testing/peer_signer.h"
#include "trust/testing/peer_rows.h"

namespace zelvan::test_support {

class PeerFixture : public DirectFixture {
 protected:
  void SetUp() override {
    approve_peer(*store_, desk_peer());
    exec(sql::Sql("UPDATE direct_scan SET complete=1"));
  }

  // Takes a revision the desk signed; answers its id.
  std::string accept(const direct::RecordRevision& revision) {
    const std::string bytes = signer_.sign(revision);
    auto entry = direct::accept_record(*store_, desk_peer(), direct::sha256_hex(bytes), bytes_of(bytes));
    EXPECT_TRUE(entry) << entry.error().detail;
    return entry ? entry->id : std::string();
  }
  // Projects until the walk has nothing more.
  void project_all() {
    for (int i = 0; i < 10000; ++i) {
      auto more = direct::project_step(*store_);
      ASSERT_TRUE(more) << more.error().detail;
      if (!*more) return;
    }
    ADD_FAILURE() << "the projection did not end";
  }
  // Everything a settlement may change: the log, heads, selections, queue,
  // dirty rows, the local notes and documents, the import flag.
  std::string history() {
    return dump_rows(store_->db, {sql::Sql("SELECT id||' '||sequence FROM direct_log ORDER BY sequence"),
                                  sql::Sql("SELECT kind||key||id FROM direct_heads ORDER BY id"),
                                  sql::Sql("SELECT kind||key||id FROM direct_selected ORDER BY id"),
                                  sql::Sql("SELECT id FROM direct_pending ORDER BY id"),
                                  sql::Sql("SELECT kind||key FROM direct_dirty ORDER BY rowid"),
                                  sql::Sql("SELECT id||version FROM notes ORDER BY id"),
                                  sql::Sql("SELECT id||version FROM documents ORDER BY id"),
                                  sql::Sql("SELECT importing||'' FROM direct_control")});
  }
  // After a settlement: one head, selected, nothing queued or dirty for the
  // record, the import flag down.
  void expect_settled(std::string_view kind, const std::string& key, const std::string& id) {
    const std::string record = "kind='" + std::string(kind) + "' AND key='" + key + "'";
    EXPECT_EQ(dump_rows(store_->db,
                        {sql::Sql::assembled("SELECT id FROM direct_heads WHERE " + record),
                         sql::Sql::assembled("SELECT id FROM direct_selected WHERE " + record),
                         sql::Sql::assembled("SELECT id FROM direct_pending WHERE id IN (SELECT id FROM direct_log "
                                             "WHERE " + record + ")"),
                         sql::Sql::assembled("SELECT key FROM direct_dirty WHERE " + record),
                         sql::Sql("SELECT importing||'' FROM direct_control")}),
              id + "\n--\n" + id + "\n--\n--\n--\n0\n--\n");
  }

  PeerSigner signer_;
};

}  // namespace zelvan::test_support
