// Turns a decoded command into a call of its handler and the handler's
// outcome into the command's answer.
#include "client.h"
#include "client_browser.h"
#include "cloud_client.h"
#include "ffi/transports.h"

namespace quadrel::ffi {

namespace {

using client::HostAnswer;
using client::TrustAnswer;

template <class... F>
struct Handlers : F... {
  using F::operator()...;
};
template <class... F>
Handlers(F...) -> Handlers<F...>;

// "error" wins over "reply": exactly "deferred" defers, any other text
// rejects; neither member rejects.
HostAnswer host_answer(std::optional<Value> reply, const std::optional<std::string>& error) {
  if (error) return {*error == "deferred" ? HostAnswer::Kind::Deferred : HostAnswer::Kind::Rejected, {}};
  if (reply) return {HostAnswer::Kind::Answered, std::move(*reply)};
  return {HostAnswer::Kind::Rejected, {}};
}

}  // namespace

bool dispatch(const std::shared_ptr<client::ClientState>& held, Command command) {
  client::ClientState& c = *held;
  return std::visit(
      Handlers{
          [&](command::Sharing& cmd) { return bool(client::handle_sharing(c, cmd.id, cmd.account_id, std::move(cmd.request))); },
          [&](command::SharingDone& cmd) {
            client::handle_sharing_done(c, cmd.id);
            return true;
          },
          [&](command::BrowserLogin& cmd) {
            return bool(client_browser::handle_browser_login(c, cmd.options, false, false));
          },
          [&](command::BrowserLoginWorkspace& cmd) {
            return bool(client_browser::handle_browser_login(c, cmd.options, true, cmd.claim_unbound));
          },
          [&](command::AdoptBrowserLogin& cmd) {
            const auto source = find_transport(cmd.source);
            if (!source) return false;
            return bool(client_browser::handle_adopt_browser_login(c, *source, cmd.id, cmd.account_id, cmd.service));
          },
          [&](command::BrowserCallback& cmd) { return bool(client_browser::handle_browser_callback(c, cmd.id, cmd.url)); },
          [&](command::BrowserCancel& cmd) {
            client_browser::handle_browser_cancel(c, cmd.id);
            return true;
          },
          [&](command::Login& cmd) {
            client::handle_login(c, std::move(cmd.options));
            return true;
          },
          [&](command::Resume& cmd) {
            client::handle_resume(c, cmd.session);
            return true;
          },
          [&](command::TrustReply& cmd) {
            TrustAnswer answer;
            if (cmd.error) {
              answer.kind = TrustAnswer::Kind::Failed;
            } else if (cmd.reply) {
              answer.kind = TrustAnswer::Kind::Approved;
              answer.approved = std::move(*cmd.reply);
            }
            client::handle_trust_reply(c, cmd.id, std::move(answer));
            return true;
          },
          [&](command::SessionSaved& cmd) {
            client::handle_session_saved(c, cmd.id);
            return true;
          },
          [&](command::SetPreferences& cmd) {
            client::handle_preferences(c, cmd.preferences);
            return true;
          },
          [&](command::ValidateProcessingTarget& cmd) {
            return bool(client::handle_validate_processing_target(c, cmd.target));
          },
          [&](command::Approvals& cmd) { return bool(client::handle_approvals(c, cmd.peers)); },
          [&](command::DeviceAccess& cmd) { return bool(client::handle_device_access(c, cmd.peer, cmd.revoked)); },
          [&](command::Pairing& cmd) {
            return bool(client::handle_pairing(c, cmd.id, cmd.request.value));
          },
          [&](command::PairingDone& cmd) {
            client::handle_pairing_done(c, cmd.id);
            return true;
          },
          [&](command::Cloud& cmd) { return bool(cloud_client::handle_cloud(c, cmd.id, cmd.request)); },
          [&](command::CloudDone& cmd) {
            client::handle_cloud_done(c, cmd.id);
            return true;
          },
          [&](command::CloudReply& cmd) {
            client::handle_cloud_reply(c, cmd.id, host_answer(std::move(cmd.reply), cmd.error));
            return true;
          },
          [&](command::ProcessingOpen& cmd) {
            if (auto opened = client::handle_processing_open(c, cmd.id, cmd.peer); !opened) {
              client::report_processing_failure(c, cmd.id, opened.error());
            }
            return true;
          },
          [&](command::ProcessingRequest& cmd) {
            if (auto sent = c.jobs->handle_processing_request(cmd.id, cmd.channel, cmd.command); !sent) {
              client::report_processing_failure(c, cmd.id, sent.error());
            }
            return true;
          },
          [&](command::ProcessingReply& cmd) {
            c.jobs->handle_processing_reply(cmd.id, std::move(cmd.reply));
            return true;
          },
          [&](command::ProcessingClose& cmd) {
            c.jobs->close_processing_channel(cmd.channel);
            return true;
          },
          [&](command::BackgroundSync& cmd) {
            client::handle_background_sync(c, cmd.duration_ms);
            return true;
          },
          [&](command::Refresh&) {
            client::handle_refresh(c);
            return true;
          },
          [&](command::Logout&) {
            (void)client::reset_session(c, true, false, 0);
            return true;
          },
          [&](command::Reply& cmd) {
            (void)client::handle_reply(c, cmd.id, host_answer(std::move(cmd.reply), cmd.error));
            return true;
          },
      },
      command);
}

}  // namespace quadrel::ffi
