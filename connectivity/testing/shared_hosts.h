// Hosts that answer every shared transfer step at once, for the shared
// channel's tests and benchmarks: the owner's serves its snapshot and media,
// the recipient's keeps what it receives.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "direct_records/record_command.h"
#include "json/write.h"
#include "lib/peer_transport.h"
#include "shared_records.h"
#include "testing/account_fixture.h"
#include "text/base64.h"

namespace quadrel::testing {

// What the hosts keep of the steps asked.
struct HostLog {
  // Guards `steps`, which the host appends to while a test may be copying it.
  std::mutex mutex;
  std::vector<std::string> steps;  // "action" or "action:index" for parts
};


// The two accounts' devices of the shared channel's tests, and the
// transport flag that lets peers sync now.
inline const std::string kOwnerAccount = device_uuid(100);
inline const std::string kRecipientAccount = device_uuid(200);
inline const std::string kOwnerDevice = device_uuid(1);
inline const std::string kRecipientDevice = device_uuid(2);
inline const std::string kShareId = device_uuid(50);
inline constexpr std::uint32_t kPeerSyncAllowed = 1U << 8;

// The owner's share of a notebook with the recipient, between the
// endpoints of their transports.
inline core::sharing::SharedScope share_between(const lib::PeerTransport& owner, const lib::PeerTransport& recipient) {
  core::sharing::SharedScope scope;
  scope.recipient_email = "r@example.com";
  scope.share_id = kShareId;
  scope.owner_account = kOwnerAccount;
  scope.recipient_account = kRecipientAccount;
  scope.resource_kind = "notebook";
  scope.resource_id = *core::domain::parse_uuid(device_uuid(51));
  scope.generation = 1;
  scope.owner_device = kOwnerDevice;
  // The endpoint ids come from the live transports, so both must already have their endpoint when
  // the scope is built.
  scope.owner_endpoint = lib::endpoint_id_text(owner.endpoint->id());
  scope.recipient_device = kRecipientDevice;
  scope.recipient_endpoint = lib::endpoint_id_text(recipient.endpoint->id());
  return scope;
}

// The snapshot version the owner's host serves.
inline constexpr std::uint64_t kSharedVersion = 3;

inline std::string content_of(std::size_t size, char first) {
  std::string out(size, '\0');
  // The pattern repeats every 31 bytes: starting from 'a' (97), byte 30 is 127 and byte 31 is 'a'
  // again. Bytes moved by anything but a multiple of 31 therefore compare unequal.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + static_cast<char>(i % 31));
  return out;
}

inline std::string base64_of(std::string_view bytes) {
  const std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
  return core::text::encode_base64(raw);
}

inline core::json::Value shared_answer(const shared_records::SharedReply& reply) {
  core::json::Value out = core::json::Value::object();
  out.append("result", core::json::Value("shared"));
  out.append("reply", shared_records::shared_reply_value(reply));
  return out;
}

// Id and sequence follow `n`, so 2 gives "chunk-2" with sequence 2; document, source and sha256
// are the same for every chunk. The content is not set here: the owner's host serves it from
// `media` under the same id.
inline shared_records::SharedMediaChunk chunk_of(unsigned n, std::uint64_t bytes) {
  shared_records::SharedMediaChunk chunk;
  chunk.id = "chunk-" + std::to_string(n);
  chunk.document_id = *core::domain::parse_uuid(device_uuid(300));
  chunk.source_id = *core::domain::parse_uuid(device_uuid(301));
  chunk.sequence = n;
  chunk.bytes = bytes;
  chunk.sha256 = std::string(64, 'a');
  chunk.media_type = "audio/pcm";
  return chunk;
}

// A host that answers every shared step at once: the owner's serves its
// snapshot and media, the recipient's keeps what it receives and resumes
// from `resume`. A fault answers in place of the host when it gives an
// answer.
class SharedHost {
 public:
  using Fault = std::function<std::optional<records::HostReply>(const shared_records::SharedTransfer&)>;

  std::string snapshot = content_of(100000, 'a');
  std::map<std::string, std::string> media;  // the owner's chunks by id
  std::vector<shared_records::SharedMediaChunk> chunks;      // the owner's media list, in order
  // The most entries one media inventory reply carries; lower it to make a short list span several
  // pages.
  std::size_t page_size = 32;
  // The byte offset given in reply to a begin, from which the snapshot is to continue.
  std::uint64_t resume = 0;
  // When set, a begin is answered as already applied, and `resume` is not used.
  bool in_place = false;
  // An id that is missing here starts at 0, and UINT64_MAX marks a chunk that is already complete.
  std::map<std::string, std::uint64_t> media_resume;  // recipient: bytes held of a chunk before
  // Bytes are appended in order of arrival, not placed by offset, so after a nonzero `resume` this
  // holds just the part sent from there on.
  std::string received;                               // recipient: the snapshot bytes received
  std::map<std::string, std::string> media_received;
  Fault fault;
  // Held by shared pointer, so a copy of the host writes to the same log.
  std::shared_ptr<HostLog> log = std::make_shared<HostLog>();

  records::RecordHost host() {
    // The callable keeps a pointer to this host, which must outlive it and not move. The answer is
    // worked out during the call itself; the awaitable merely hands it over.
    return [this](const core::json::Value& command) { return instant(answer(command)); };
  }
  std::vector<std::string> steps() const {
    const std::lock_guard lock(log->mutex);
    return log->steps;
  }

  // The host's record reply to one record command.
  records::HostReply answer(const core::json::Value& value) {
    auto command = core::direct_records::decode_record_command(value);
    // A command that is no shared step means the test is wired wrongly, so the process aborts
    // instead of answering with an error the channel might handle.
    if (!command || !std::holds_alternative<core::direct_records::actions::Shared>(*command)) {
      std::fprintf(stderr, "the host cannot read %s\n", core::json::write(value).value_or("").c_str());
      std::abort();
    }
    const shared_records::SharedTransfer& step = std::get<core::direct_records::actions::Shared>(*command).command;
    // Noted before the fault is asked, so steps that a fault answers appear in the log too.
    note(step);
    if (fault) {
      // An empty result lets the host answer as usual. Otherwise respond() is not reached, and a
      // faulted receive adds nothing to the received bytes.
      if (auto faulty = fault(step)) return std::move(*faulty);
    }
    // The visit picks the overload by step type, so every alternative of SharedTransfer needs a
    // respond() that accepts it, or this does not compile.
    return std::visit([this](const auto& s) { return shared_answer(respond(s)); }, step);
  }

 private:
  static asio::awaitable<records::HostReply> instant(records::HostReply reply) { co_return reply; }

  void note(const shared_records::SharedTransfer& step) {
    // The name is looked up by the variant's index, so kTransferActions must keep the order of the
    // alternatives.
    std::string entry(core::sharing::kTransferActions[step.index()]);
    if (const auto* part = std::get_if<core::sharing::transfer::Part>(&step)) entry += ":" + std::to_string(part->part);
    if (const auto* part = std::get_if<core::sharing::transfer::MediaPart>(&step)) entry += ":" + std::to_string(part->part);
    const std::lock_guard lock(log->mutex);
    log->steps.push_back(entry);
  }

  static std::string part_text(const std::string& bytes, std::uint64_t index) {
    // The clamp keeps substr() from throwing when the index lies past the end. If parts were 40000
    // bytes, the 100000-byte snapshot would give 40000, 40000 and 20000, and part 3 would start at
    // 100000 and be empty.
    const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(index * shared_records::kPartBytes, bytes.size()));
    return base64_of(std::string_view(bytes).substr(from, shared_records::kPartBytes));
  }
  static std::uint64_t decoded_size(const std::string& data) { return core::text::decode_base64(data)->size(); }

  shared_records::SharedReply respond(const core::sharing::transfer::Snapshot&) {
    return shared_records::replies::Snapshot{kSharedVersion, snapshot.size(), "digest"};
  }
  shared_records::SharedReply respond(const core::sharing::transfer::Part& part) { return shared_records::replies::Part{part_text(snapshot, part.part)}; }
  shared_records::SharedReply respond(const core::sharing::transfer::MediaInventory& asked) {
    shared_records::replies::MediaInventory page;
    // `after` is a position in `chunks`, not an id. With 70 chunks and pages of 32, the replies
    // start at 0, 32 and 64, and the last one carries 6 entries.
    for (std::size_t i = asked.after; i < chunks.size() && page.media.size() < page_size; ++i) {
      page.media.push_back(chunks[i]);
    }
    // Set just when entries remain, so a reply without `next` ends the listing. In the same
    // example it is 32, then 64, then absent.
    if (asked.after + page.media.size() < chunks.size()) page.next = asked.after + page.media.size();
    return page;
  }
  // An id that is not in `media` gets an empty entry by the lookup and so an empty part.
  shared_records::SharedReply respond(const core::sharing::transfer::MediaPart& part) { return shared_records::replies::Part{part_text(media[part.id], part.part)}; }
  shared_records::SharedReply respond(const core::sharing::transfer::Begin& begin) {
    if (in_place) return shared_records::replies::Applied{begin.version};
    return shared_records::replies::Offset{resume};
  }
  shared_records::SharedReply respond(const core::sharing::transfer::Receive& receive) {
    const auto bytes = core::text::decode_base64(receive.data);
    received.append(bytes->begin(), bytes->end());
    // The new offset counts decoded bytes from the sender's offset, not from the size of
    // `received`, so it also holds after a resume: offset 500 with 200 bytes gives 700.
    return shared_records::replies::Offset{receive.offset + decoded_size(receive.data)};
  }
  // Echoes the version without looking at the bytes, so content has to be compared through
  // `received`.
  shared_records::SharedReply respond(const core::sharing::transfer::Finish& finish) { return shared_records::replies::Applied{finish.version}; }
  shared_records::SharedReply respond(const core::sharing::transfer::MediaRegister& registered) { return shared_records::replies::Applied{registered.version}; }
  shared_records::SharedReply respond(const core::sharing::transfer::MediaBegin& begin) {
    const auto found = media_resume.find(begin.id);
    if (found != media_resume.end() && found->second == UINT64_MAX) return shared_records::replies::Applied{begin.version};
    return shared_records::replies::Offset{found == media_resume.end() ? 0 : found->second};
  }
  shared_records::SharedReply respond(const core::sharing::transfer::MediaReceive& receive) {
    const auto bytes = core::text::decode_base64(receive.data);
    media_received[receive.id].append(bytes->begin(), bytes->end());
    return shared_records::replies::Offset{receive.offset + decoded_size(receive.data)};
  }
  shared_records::SharedReply respond(const core::sharing::transfer::MediaFinish& finish) { return shared_records::replies::Applied{finish.version}; }
  // Acknowledges the prune and leaves `media_received` as it is.
  shared_records::SharedReply respond(const core::sharing::transfer::MediaPrune& prune) { return shared_records::replies::Applied{prune.version}; }
};

}  // namespace quadrel::testing
