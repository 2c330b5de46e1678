// The process-wide table of transports, the handle counter and the one
// asynchronous runtime every transport's tasks run on.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "client.h"
#include "ffi/command.h"

namespace quadrel::ffi {

// A transport for the 32-byte identity secret: its handle, 0 when the key
// is refused or the table is unusable.
std::uint64_t create_transport(std::span<const std::uint8_t> key);
// The command's answer: whether its handler accepted it. False for an
// unknown handle.
bool run_command(std::uint64_t handle, Command command);
// The poll answer's text: the snapshot, or the closed answer for an unknown
// handle.
std::string poll_text(std::uint64_t handle);
void close_transport(std::uint64_t handle);

// The answer texts that do not depend on a transport.
inline constexpr std::string_view kOkText = "{\"ok\":true}";
inline constexpr std::string_view kRefusedText = "{\"ok\":false}";
inline constexpr std::string_view kClosedText = "{\"requests\":[],\"status\":{\"phase\":\"closed\"}}";
inline constexpr std::string_view kErrorText = "{\"requests\":[],\"status\":{\"phase\":\"error\"}}";

// The live transport of a handle, or none; the table lock is held only for
// the look-up.
std::shared_ptr<client::ClientState> find_transport(std::uint64_t handle);

// Runs the command's handler for one client (the dispatch itself).
bool dispatch(const std::shared_ptr<client::ClientState>& client, Command command);

namespace testing {
// Makes the next table operation throw while the table is locked.
void fail_next_table_operation();
// Whether the runtime has been built.
bool runtime_built();
}  // namespace testing

}  // namespace quadrel::ffi
