// What a transfer run through an iCloud integration talks to CloudKit
// with: the HTTP client, the web-services root, the container, the
// environment and the API token with its digest. Built from the checked
// credential's environment and token; building sends nothing.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <vector>

#include "cloud_failure.h"
#include "cloud_provider/provider.h"
#include "common/expected.h"
#include "http/http_client.h"
#include "text/secure.h"
#include "url/url.h"

namespace quadrel::cloud_transfer {

struct CloudKitSession {
  core::url::Url root;
  std::shared_ptr<http::Client> http;
  std::string container;
  std::string environment;
  core::text::SecureString api_token;
  std::string api_token_sha256;  // lower-case hexadecimal
  // The domains below which CloudKit hands out asset addresses.
  std::vector<std::string> download_domains;
};

// In this order: the token's digest; the HTTP client of the providers'
// settings (kind 14 when it cannot be built); the root setting, an https
// address ending with "/" (kind 11 otherwise); the token, 1 to 16384
// bytes of 33 to 126, never trimmed (kind 1 otherwise). On failure the
// token is wiped with everything built so far.
core::Expected<CloudKitSession, cloud::TransferFailure> open_cloudkit_session(
    std::string environment, core::text::SecureString api_token, asio::any_io_executor executor,
    const cloud_provider::ProviderSettings& settings = cloud_provider::ProviderSettings{});

}  // namespace quadrel::cloud_transfer
