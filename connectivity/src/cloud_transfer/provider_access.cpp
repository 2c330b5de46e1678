#include "cloud_transfer/provider_access.h"

#include <asio/this_coro.hpp>

#include "account_cloud.h"
#include "cloud_client.h"
#include "cloud_sync/integration_requests.h"
#include "domain/ids.h"
#include "platform/clock.h"

namespace quadrel::cloud_transfer {

namespace {

namespace access_requests = core::cloud_sync::integration_actions;
using core::cloud_sync::CloudCredential;
using core::cloud_sync::CloudProvider;

cloud::TransferFailure unexpected() { return cloud::failure(cloud::kind::kProtocol); }

cloud_provider::CloudProvider provider_kind(CloudProvider provider) {
  return static_cast<cloud_provider::CloudProvider>(static_cast<std::uint8_t>(provider));
}

Instant instant_after_ms(std::int64_t ms) { return ms * (kNanosPerSecond / 1000); }

bool result_is(const core::json::Value& reply, std::string_view result) {
  const core::json::Value* found = reply.find("result");
  return found != nullptr && found->is_string() && found->as_string() == result;
}

// The credential answer for exactly the run's integration, enabled.
std::optional<CloudCredential> credential_for(const core::json::Value& reply, const CloudIntegration& integration) {
  if (!result_is(reply, "credential")) return std::nullopt;
  const core::json::Value* named = reply.find("integration");
  const core::json::Value* credential = reply.find("credential");
  if (named == nullptr || credential == nullptr) return std::nullopt;
  auto read_integration = core::cloud_sync::read_integration(*named);
  if (!read_integration || *read_integration != integration || !integration.enabled) return std::nullopt;
  auto read_credential = core::cloud_sync::read_credential(*credential);
  if (!read_credential) return std::nullopt;
  return std::move(*read_credential);
}

bool fits_icloud(const CloudCredential& credential, const CloudIntegration& integration) {
  return credential.provider == CloudProvider::ICloud && credential.grant_id == integration.grant_id &&
         credential.refresh_token.empty() && credential.credential_version > 0 && credential.cloudkit &&
         credential.cloudkit->container == core::cloud_sync::kCloudKitContainer &&
         credential.cloudkit->web_auth_token.empty();
}

// The cached token, when it is the credential's and still good for more
// than the margin.
std::optional<core::text::SecureString> cached_token(GuardedTransferState& guarded, const CloudIntegration& integration,
                                                     const CloudCredential& credential, Instant& expires) {
  const std::lock_guard lock(guarded.lock);
  const auto found = guarded.state.access_tokens.find(integration.id);
  if (found == guarded.state.access_tokens.end()) return std::nullopt;
  const AccessToken& token = found->second;
  const Instant now = core::platform::monotonic_ns();
  if (token.grant_id != credential.grant_id || token.registration_id != credential.registration_id ||
      token.provider != credential.provider || token.credential_version > credential.credential_version ||
      token.expires - now <= kTokenMarginSeconds * kNanosPerSecond) {
    return std::nullopt;
  }
  expires = token.expires;
  return token.token;
}

void cache_token(GuardedTransferState& guarded, const CloudIntegration& integration, const CloudCredential& credential,
                 const core::text::SecureString& token, Instant expires) {
  AccessToken entry;
  entry.grant_id = credential.grant_id;
  entry.registration_id = credential.registration_id;
  entry.credential_version = credential.credential_version;
  entry.provider = credential.provider;
  entry.token = token;
  entry.expires = expires;
  const std::lock_guard lock(guarded.lock);
  put_access_token(guarded.state, integration.id, std::move(entry), core::platform::monotonic_ns());
}

core::cloud_sync::CloudIntegrationCommand credentials_request(const TransferContext& context,
                                                              const CloudIntegration& integration) {
  return access_requests::Credentials{cloud_client::session_scope(*context.session),
                              core::domain::parse_uuid(integration.id).value_or(core::domain::Uuid{})};
}

core::cloud_sync::CloudIntegrationCommand update_request(const TransferContext& context,
                                                         const CloudIntegration& integration,
                                                         const CloudCredential& credential) {
  return access_requests::UpdateCredential{cloud_client::session_scope(*context.session),
                                   core::domain::parse_uuid(integration.id).value_or(core::domain::Uuid{}),
                                   credential};
}

account_cloud::CloudServiceRequest refresh_request(std::string body) {
  return account_cloud::CloudServiceRequest{http::Method::Post, "v1/cloud/oauth/refresh", std::move(body), false};
}

// The broker of the run's CloudKit requests: the credential as the
// session was opened with it.
std::shared_ptr<cloudkit_credentials::CloudKitContext> cloudkit_broker(const TransferContext& context,
                                                                       const CloudIntegration& integration,
                                                                       const CloudCredential& credential,
                                                                       const CloudKitSession& session) {
  auto broker = std::make_shared<cloudkit_credentials::CloudKitContext>();
  broker->client = context.client;
  broker->session = context.session;
  broker->integration_id = core::domain::parse_uuid(integration.id).value_or(core::domain::Uuid{});
  broker->grant_id = credential.grant_id;
  broker->container = session.container;
  broker->api_token_sha256 = session.api_token_sha256;
  broker->environment = session.environment;
  broker->credential_version = credential.credential_version;
  return broker;
}

AccessResult cloudkit_access(const TransferContext& context, const CloudIntegration& integration,
                             const CloudCredential& credential, const asio::any_io_executor& executor,
                             const cloud_provider::ProviderSettings& settings) {
  const core::cloud_sync::CloudKitCredential& cloudkit = *credential.cloudkit;
  core::text::SecureString api_token(cloudkit.api_token.begin(), cloudkit.api_token.end());
  auto opened = open_cloudkit_session(cloudkit.environment, std::move(api_token), executor, settings);
  if (!opened) return opened.error();
  const Instant expires = core::platform::monotonic_ns() + kCloudKitAccessSeconds * kNanosPerSecond;
  auto broker = cloudkit_broker(context, integration, credential, *opened);
  return ProviderAccess{std::move(*opened), expires, std::move(broker)};
}

AccessResult drive_access(const CloudCredential& credential, core::text::SecureString token, Instant expires,
                          const asio::any_io_executor& executor, const cloud_provider::ProviderSettings& settings) {
  auto usable = cloud_provider::validate_token(std::move(token));
  if (!usable) return transfer_failure(usable.error());
  auto client = cloud_provider::provider_client(provider_kind(credential.provider), executor, settings);
  if (!client) return transfer_failure(client.error());
  return ProviderAccess{cloud_provider::ProviderSession{std::move(*client), std::move(*usable)}, expires, nullptr};
}

}  // namespace

cloud::TransferFailure transfer_failure(const cloud_provider::ProviderError& error) {
  cloud::TransferFailure failure = cloud::failure(static_cast<std::uint16_t>(error.kind));
  failure.retry_after_s = error.retry_after;
  return failure;
}

asio::awaitable<AccessResult> open_provider_access(TransferContext context, CloudIntegration integration,
                                                   cloud_provider::ProviderSettings settings) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  core::cloud_sync::CloudIntegrationCommand asked = credentials_request(context, integration);
  auto answer = co_await cloud_client::ask_host(context.client, context.session, std::move(asked), true);
  if (!answer) co_return answer.error();
  std::optional<CloudCredential> credential = credential_for(*answer, integration);
  core::json::wipe_strings(*answer);
  if (!credential) co_return unexpected();

  if (integration.provider == CloudProvider::ICloud) {
    if (!fits_icloud(*credential, integration)) co_return unexpected();
    co_return cloudkit_access(context, integration, *credential, executor, settings);
  }

  Instant expires = 0;
  std::optional<core::text::SecureString> cached =
      cached_token(context.client->cloud_state, integration, *credential, expires);
  if (cached) co_return drive_access(*credential, std::move(*cached), expires, executor, settings);

  // A refresh speaks for this device: its ids are checked again first.
  const account::AccountClient account = *context.session->account;
  if (auto own = account_cloud::own_peer_reference(account); !own) co_return cloud::account_failure(own.error());
  const auto grantable = account_cloud::validate_grant(*credential);
  if (!grantable) co_return cloud::account_failure(grantable.error());
  auto body = account_cloud::refresh_request_body(credential->grant_id, credential->refresh_token);
  if (!body) co_return cloud::account_failure(body.error());
  account_cloud::CloudServiceRequest request = refresh_request(std::move(*body));
  auto refreshed_answer = co_await account_cloud::send_cloud_request(account, std::move(request));
  if (!refreshed_answer) co_return cloud::account_failure(refreshed_answer.error());
  auto refreshed = account_cloud::accept_grant(*refreshed_answer, credential->provider, credential->registration_id,
                                               &*credential);
  if (!refreshed) co_return cloud::account_failure(refreshed.error());

  core::cloud_sync::CloudIntegrationCommand update = update_request(context, integration, refreshed->credential);
  auto stored = co_await cloud_client::ask_host(context.client, context.session, std::move(update), true);
  if (!stored) co_return stored.error();
  if (!result_is(*stored, "ack")) co_return unexpected();
  expires = instant_after_ms(refreshed->access_expires_at_ms);
  if (expires <= core::platform::monotonic_ns()) co_return unexpected();
  // A usable token the host has stored is kept, also when the provider's
  // client cannot be built afterwards: the next run need not refresh again.
  auto usable = cloud_provider::validate_token(
      core::text::SecureString(refreshed->access_token.begin(), refreshed->access_token.end()));
  if (!usable) co_return transfer_failure(usable.error());
  cache_token(context.client->cloud_state, integration, refreshed->credential, *usable, expires);
  co_return drive_access(refreshed->credential, std::move(*usable), expires, executor, settings);
}

}  // namespace quadrel::cloud_transfer
