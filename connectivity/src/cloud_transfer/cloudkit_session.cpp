/*
 * Builds a session from its inputs, returning at the first check that fails; what was built by
 * then belongs to locals, so leaving the function releases it.
 */
#include "cloud_transfer/cloudkit_session.h"

#include <utility>

#include "cloud_sync/credential.h"
#include "text/digest.h"

namespace quadrel::cloud_transfer {

core::Expected<CloudKitSession, cloud::TransferFailure> open_cloudkit_session(
    std::string environment, core::text::SecureString api_token, asio::any_io_executor executor,
    const cloud_provider::ProviderSettings& settings) {
  // Hashed before validate_token takes the token by move, as its text cannot be counted on in
  // api_token afterwards.
  std::string digest = core::text::sha256_hex(std::string_view(api_token.data(), api_token.size()));
  std::shared_ptr<http::Client> client =
      http::Client::create(std::move(executor), cloud_provider::provider_http_options(settings));
  if (!client) return core::fail(cloud::failure(cloud::kind::kClientUnavailable));
  std::optional<core::url::Url> root = core::url::parse(settings.cloudkit_base);
  if (!root || root->scheme != core::url::Scheme::Https || !settings.cloudkit_base.ends_with('/')) {
    return core::fail(cloud::failure(cloud::kind::kMalformed));
  }
  auto token = cloud_provider::validate_token(std::move(api_token));
  if (!token) return core::fail(cloud::failure(cloud::kind::kReauthorization));
  return CloudKitSession{std::move(*root),       std::move(client), std::string(core::cloud_sync::kCloudKitContainer),
                         std::move(environment), std::move(*token), std::move(digest),
                         settings.cloudkit_download_domains};
}

}  // namespace quadrel::cloud_transfer
