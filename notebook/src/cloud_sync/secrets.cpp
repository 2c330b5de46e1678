/*
 * Converts the cloud secrets to and from JSON by two routes, a tree of json::Value and direct
 * reading or writing of text. Record tables are built from the inside out, pending reservation to
 * journal to config to Secrets, and each table serves both routes, so a field is declared once.
 * read_secrets_text tries the direct route and falls back to the tree. The functions at the end
 * change a journal in memory while keeping its history bounded.
 */
#include "cloud_sync/secrets.h"

#include <algorithm>

#include "json/record.h"
#include "text/secure.h"

namespace zelvan::cloud_sync {
namespace {

namespace json = core::json;
namespace kind = core::json::kind;
namespace field = core::json::field;
namespace objects = core::cloud_sync;

// Shared by the tables below except kConfigRecord, which repeats these settings and adds a minimum
// length.
constexpr json::Form kLenient{.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Ignore};

constexpr auto kPeer = peers::kPeerScopeKind;

constexpr auto kPendingRecord = json::record_exact<CloudKitPending>(
    kLenient, field::required("request_id", &CloudKitPending::request_id, kind::uuid),
    field::required("generation", &CloudKitPending::generation, kind::u64),
    field::required("grant_id", &CloudKitPending::grant_id, kind::text),
    field::required("credential_version", &CloudKitPending::credential_version, kind::u64),
    field::required("lease_until_ms", &CloudKitPending::lease_until_ms, kind::u64),
    field::required("binding", &CloudKitPending::binding, kind::text));
// kind::custom takes four functions: tree read, tree write, text read and text write. The wrappers
// here and below pass each to one table, which keeps the two routes in step.
json::Decoded<CloudKitPending> read_pending(const json::Value& v) { return kPendingRecord.read(v); }
json::Value pending_value(const CloudKitPending& p) { return kPendingRecord.write(p); }
bool read_pending_text(json::TextCursor& c, CloudKitPending& p) { return kPendingRecord.read_text(c, p); }
bool write_pending_text(std::string& out, const CloudKitPending& p) { return kPendingRecord.write_text(p, out); }
constexpr auto kPending = kind::custom<CloudKitPending>(read_pending, pending_value, read_pending_text, write_pending_text);

// The outcome hash may be absent; complete_pending, for one, leaves it unset.
constexpr auto kCompletedRecord = json::record_exact<CloudKitCompleted>(
    kLenient, field::required("pending", &CloudKitCompleted::pending, kPending),
    field::optional("outcome_hash", &CloudKitCompleted::outcome_hash, kind::text),
    field::required("settled_version", &CloudKitCompleted::settled_version, kind::u64),
    field::required("settled_binding", &CloudKitCompleted::settled_binding, kind::text),
    field::required("rejected", &CloudKitCompleted::rejected, kind::boolean));
json::Decoded<CloudKitCompleted> read_completed(const json::Value& v) { return kCompletedRecord.read(v); }
json::Value completed_value(const CloudKitCompleted& c) { return kCompletedRecord.write(c); }
bool read_completed_text(json::TextCursor& c, CloudKitCompleted& out) { return kCompletedRecord.read_text(c, out); }
bool write_completed_text(std::string& out, const CloudKitCompleted& c) { return kCompletedRecord.write_text(c, out); }

// At most one reservation is pending, while finished ones are listed oldest first, the order in
// which push_completed appends them.
constexpr auto kJournalRecord = json::record_exact<CloudKitJournal>(
    kLenient, field::required("next_generation", &CloudKitJournal::next_generation, kind::u64),
    field::optional("pending", &CloudKitJournal::pending, kPending),
    field::required("completed", &CloudKitJournal::completed,
                    kind::list(kind::custom<CloudKitCompleted>(read_completed, completed_value, read_completed_text,
                                                               write_completed_text))));
json::Decoded<CloudKitJournal> read_journal(const json::Value& v) { return kJournalRecord.read(v); }
json::Value journal_value(const CloudKitJournal& j) { return kJournalRecord.write(j); }
bool read_journal_text(json::TextCursor& c, CloudKitJournal& j) { return kJournalRecord.read_text(c, j); }
bool write_journal_text(std::string& out, const CloudKitJournal& j) { return kJournalRecord.write_text(j, out); }

// Only the array [device, revocation count] is read.
json::Decoded<CloudKitGrantor> read_grantor(const json::Value& v) {
  // The length is checked before the elements are touched, so index 0 and 1 exist below.
  if (!v.is_array() || v.as_array().size() != 2) return json::decode_failure("expected [device, count]");
  auto device = peers::read_peer_scope(v.as_array()[0]);
  if (!device) return core::fail(std::move(device).error());
  auto epoch = json::read_u64(v.as_array()[1]);
  if (!epoch) return core::fail(std::move(epoch).error());
  return CloudKitGrantor{std::move(*device), *epoch};
}
// Device first, then count: the readers and write_grantor_text rely on the same order.
json::Value grantor_value(const CloudKitGrantor& g) {
  json::Value out = json::Value::array();
  out.push(peers::peer_scope_to_value(g.device));
  out.push(g.revocation_epoch);
  return out;
}
bool read_grantor_text(json::TextCursor& c, CloudKitGrantor& g) {
  std::size_t count = 0;
  // `count` picks the reader for each element and then proves the length. An array with the device
  // alone ends at 1 and fails the last test; a third element fails at once in the default case.
  return c.array([&] {
           switch (count++) {
             case 0: return peers::read_peer_scope_text(c, g.device);
             case 1: return c.u64(g.revocation_epoch);
             default: return false;
           }
         }) &&
         count == 2;
}
// Writes by hand the same array that grantor_value builds. On a false return `out` already holds
// the opening bracket, so the caller has to drop the text.
bool write_grantor_text(std::string& out, const CloudKitGrantor& g) {
  out.push_back('[');
  if (!peers::write_peer_scope_text(out, g.device)) return false;
  out.push_back(',');
  out += std::to_string(g.revocation_epoch);
  out.push_back(']');
  return true;
}
constexpr auto kGrantor = kind::custom<CloudKitGrantor>(read_grantor, grantor_value, read_grantor_text, write_grantor_text);

// The grantor travels with its token, so that a revocation of that device can drop just this
// alternate.
constexpr auto kAlternateRecord = json::record_exact<CloudKitAlternate>(
    kLenient, field::required("token", &CloudKitAlternate::token, kind::text),
    field::required("grantor", &CloudKitAlternate::grantor, kGrantor));
json::Decoded<CloudKitAlternate> read_alternate(const json::Value& v) { return kAlternateRecord.read(v); }
json::Value alternate_value(const CloudKitAlternate& a) { return kAlternateRecord.write(a); }
bool read_alternate_text(json::TextCursor& c, CloudKitAlternate& a) { return kAlternateRecord.read_text(c, a); }
bool write_alternate_text(std::string& out, const CloudKitAlternate& a) { return kAlternateRecord.write_text(a, out); }

// A set of texts: kept in ascending byte order, each once.
json::Decoded<std::vector<std::string>> read_text_set(const json::Value& v) {
  auto texts = kind::texts.read(v);
  if (!texts) return core::fail(std::move(texts).error());
  // std::unique removes only neighbours that are equal, hence the sort first: "b", "a", "b"
  // becomes "a", "b", "b" and then "a", "b".
  std::sort(texts->begin(), texts->end());
  texts->erase(std::unique(texts->begin(), texts->end()), texts->end());
  return std::move(*texts);
}
// Writes the texts in the order held; sorting and removing repeats happen on reading only.
json::Value text_set_value(const std::vector<std::string>& texts) { return kind::texts.write(texts); }
// Normalises just like read_text_set, so the result does not depend on which route read the text.
bool read_text_set_text(json::TextCursor& c, std::vector<std::string>& texts) {
  if (!kind::texts.read_text(c, texts)) return false;
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return true;
}
bool write_text_set_text(std::string& out, const std::vector<std::string>& texts) {
  kind::texts.write_text(out, texts);
  return true;
}

// The rejected texts use the set form above, while the alternates are a plain list that keeps its
// order and any repeats.
constexpr auto kRecoveryRecord = json::record_exact<CloudKitRecovery>(
    kLenient,
    field::required("alternates", &CloudKitRecovery::alternates,
                    kind::list(kind::custom<CloudKitAlternate>(read_alternate, alternate_value, read_alternate_text,
                                                               write_alternate_text))),
    field::required("rejected", &CloudKitRecovery::rejected,
                    kind::custom<std::vector<std::string>>(read_text_set, text_set_value, read_text_set_text,
                                                           write_text_set_text)),
    field::required("saturated", &CloudKitRecovery::saturated, kind::boolean));
json::Decoded<CloudKitRecovery> read_recovery(const json::Value& v) { return kRecoveryRecord.read(v); }
json::Value recovery_value(const CloudKitRecovery& r) { return kRecoveryRecord.write(r); }
bool read_recovery_text(json::TextCursor& c, CloudKitRecovery& r) { return kRecoveryRecord.read_text(c, r); }
bool write_recovery_text(std::string& out, const CloudKitRecovery& r) { return kRecoveryRecord.write_text(r, out); }

// The minimum of 2 covers the required integration and credential; the three fields after them may
// be missing. An absent journal or grantor is left out when writing instead of being written as
// null.
constexpr auto kConfigRecord = json::record<Config>(
    {.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Ignore, .min_elements = 2},
    field::required("integration", &Config::integration,
                    objects::kIntegrationKind),
    field::required("credential", &Config::credential,
                    objects::kCredentialKind),
    field::optional("cloudkit_journal", &Config::cloudkit_journal,
                    kind::custom<CloudKitJournal>(read_journal, journal_value, read_journal_text, write_journal_text),
                    json::Write::OmitWhenNone),
    field::optional("cloudkit_grantor", &Config::cloudkit_grantor, kGrantor, json::Write::OmitWhenNone),
    field::defaulted_or_null("cloudkit_recovery", &Config::cloudkit_recovery,
                             kind::custom<CloudKitRecovery>(read_recovery, recovery_value, read_recovery_text,
                                                            write_recovery_text)));
bool read_config_text(json::TextCursor& c, Config& config) { return kConfigRecord.read_text(c, config); }
bool write_config_text(std::string& out, const Config& config) { return kConfigRecord.write_text(config, out); }

// An object keyed by UUID text in any form; keys are kept hyphenated and
// lower-case, a repeated id keeps its later entry.
template <class K>
struct UuidMap {
  using type = std::map<std::string, typename K::type>;
  // The kind that reads and writes one entry; the map itself deals only with the keys.
  K element;
  json::Decoded<type> read(const json::Value& v) const {
    if (!v.is_object()) return json::decode_failure("expected an object");
    type out;
    for (const json::Member& member : v.as_object()) {
      // One key that is no UUID fails the whole object; the entry is not skipped.
      const auto id = core::domain::parse_uuid(member.name);
      if (!id) return json::decode_failure("a key is no UUID");
      auto item = element.read(member.value);
      if (!item) return core::fail(std::move(item).error());
      // Keys are rewritten to one form before they are stored, so an id spelled once in upper and
      // once in lower case ends as a single entry with the later value.
      out.insert_or_assign(core::domain::format_uuid(*id), std::move(item).value());
    }
    return out;
  }
  // Keys go out as they stand in the map, in ascending order, so code that adds entries must use
  // the format_uuid form itself.
  json::Value write(const type& items) const {
    json::Object out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(json::Member{item.first, element.write(item.second)});
    return json::Value(std::move(out));
  }
  bool read_text(json::TextCursor& c, type& out) const {
    return c.object([&](std::string_view name) {
      const auto id = core::domain::parse_uuid(name);
      if (!id) return false;
      // A new item for each member, so a field missing in one entry cannot keep the value of the
      // entry before.
      typename K::type item{};
      if (!element.read_text(c, item)) return false;
      out.insert_or_assign(core::domain::format_uuid(*id), std::move(item));
      return true;
    });
  }
  bool write_text(std::string& out, const type& items) const {
    out.push_back('{');
    bool first = true;
    for (const auto& item : items) {
      // The comma goes before each entry but the first, so an empty map gives just the two braces.
      if (!first) out.push_back(',');
      first = false;
      json::append_string(out, item.first);
      out.push_back(':');
      if (!element.write_text(out, item.second)) return false;
    }
    out.push_back('}');
    return true;
  }
};

// The scope and service are optional, but both maps must be present, even if empty. The map's
// element type is named through the two-function form of kind::custom and its value built with the
// four-function form, so the two must fit each other; without the last two functions the text
// route would have nothing to call.
constexpr auto kSecretsRecord = json::record_exact<Secrets>(
    kLenient, field::optional("scope", &Secrets::scope, kPeer),
    field::optional("service", &Secrets::service, kind::text),
    field::required("integrations", &Secrets::integrations,
                    UuidMap<decltype(kind::custom<Config>(read_config, config_to_value))>{
                        kind::custom<Config>(read_config, config_to_value, read_config_text, write_config_text)}),
    field::required("links", &Secrets::links,
                    UuidMap<decltype(kind::custom<Link>(read_link, link_to_value))>{
                        kind::custom<Link>(read_link, link_to_value, read_link_text, write_link_text)}));

}  // namespace

// Clears the token whenever an alternate is destroyed, which includes those that apply_revocations
// erases from a config.
CloudKitAlternate::~CloudKitAlternate() { core::wipe_text(token); }

json::Decoded<Secrets> read_secrets(const json::Value& value) { return kSecretsRecord.read(value); }
json::Value secrets_to_value(const Secrets& secrets) { return kSecretsRecord.write(secrets); }

// Text left over after the record counts as failure. When this answers false, `out` may be partly
// filled and must not be used.
bool read_secrets_directly(std::string_view text, Secrets& out) {
  json::TextCursor cursor(text);
  return kSecretsRecord.read_text(cursor, out) && cursor.at_end();
}

json::Decoded<Secrets> read_secrets_text(std::string_view text) {
  {
    // A block of its own, so a half-read record is destroyed before the second attempt begins.
    Secrets read;
    if (read_secrets_directly(text, read)) return read;
  }
  // The direct route reports only yes or no. The tree route decides in the end, and gives the
  // caller an error that says what was wrong.
  auto value = json::parse_record_text(text);
  if (!value) return core::fail(std::move(value).error());
  auto read = read_secrets(*value);
  // The tree holds its own copies of tokens and credentials, so it is wiped whether or not the
  // record was read; `read` owns its strings and is not affected.
  json::wipe_strings(*value);
  return read;
}

std::optional<std::string> secrets_text(const Secrets& secrets, std::size_t expected_size) {
  std::string text;
  // Enough room at the start keeps the text from growing, which would leave copies of secrets in
  // the buffers it gives up. A size set too low still yields the full text, but loses that
  // protection.
  text.reserve(expected_size);
  if (!kSecretsRecord.write_text(secrets, text)) {
    // A failed write can already have put secrets into the text, so it is cleared before it is
    // dropped.
    core::wipe_text(text);
    return std::nullopt;
  }
  return text;
}
json::Decoded<Config> read_config(const json::Value& value) { return kConfigRecord.read(value); }
json::Value config_to_value(const Config& config) { return kConfigRecord.write(config); }

void push_completed(CloudKitJournal& journal, CloudKitCompleted entry) {
  journal.completed.push_back(std::move(entry));
  // The new entry is added first and then the oldest one goes, so a full journal stays at its
  // limit. One entry is dropped per call, which suffices while all additions come through here.
  if (journal.completed.size() > kMaxCompletedReservations) journal.completed.erase(journal.completed.begin());
}

// Settles the pending reservation at its own binding and credential version, as if nothing had
// changed since it was made. Without one the journal stays as it is, so a second call has no
// effect.
void complete_pending(CloudKitJournal& journal) {
  if (!journal.pending) return;
  CloudKitCompleted entry;
  entry.pending = std::move(*journal.pending);
  // Moving out of an optional leaves it engaged, so without this reset the journal would still
  // seem to have a reservation pending.
  journal.pending.reset();
  // Copied from the entry, because the journal's own reservation has been moved away by now.
  entry.settled_binding = entry.pending.binding;
  entry.settled_version = entry.pending.credential_version;
  push_completed(journal, std::move(entry));
}

bool reset_journal(CloudKitJournal& journal) {
  // Noted before the clearing, since the answer tells whether there was anything to remove.
  const bool held = journal.pending || !journal.completed.empty();
  // next_generation is not touched: a journal at 8 with one pending reservation answers true, ends
  // empty and still stands at 8, so the numbering does not start over.
  journal.pending.reset();
  journal.completed.clear();
  return held;
}

}  // namespace zelvan::cloud_sync
