/*
 * Turns the account settings of the build into small JSON maps, or into an empty map when a check
 * fails. bundled() gathers the settings, bundledAccountService() checks one address together with
 * the certificate, and bundledAccountAuthorization() runs that check for both addresses before it
 * adds the website. An empty object is the one failure answer, so a caller cannot tell which check
 * failed. Nothing is cached: the overloads without a settings argument gather the settings again
 * on each call.
 */
#include "account/account_service_config.h"

#include <QFile>
#include <QUrl>

#include "account_service_settings.h"

namespace zelvan::ui {

namespace {

constexpr int kMaxAddressCharacters = 2048;
constexpr qsizetype kMaxCertificateBytes = 16384;

// A build setting, or in a build with test seams the environment's
// QUADREL_ value of the same name when it is set.
QString accountSetting(const char* name, const QString& built) {
  if (account_build::kTestSeams && qEnvironmentVariableIsSet(name)) return qEnvironmentVariable(name);
  return built;
}

// Passes an https scheme with a host and at most "/" as path. A port is not looked at, so an
// address with one passes.
bool accountAddressPasses(const QString& text) {
  if (text.isEmpty() || text.size() > kMaxAddressCharacters) return false;
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return false;
  // userInfo() is also empty for a bare "@" before the host, so the text itself is searched as
  // well.
  if (!url.userInfo().isEmpty() || text.contains(QLatin1Char('@'))) return false;
  if (url.hasQuery() || url.hasFragment()) return false;
  const QString path = url.path();
  return path.isEmpty() || path == QLatin1String("/");
}

core::json::Value settingsMap(const QString& url, const QString& certificate) {
  core::json::Value map = core::json::Value::object();
  map.set("url", url.toStdString());
  map.set("certificate", certificate.toStdString());
  return map;
}

}  // namespace

AccountServiceSettings AccountServiceSettings::bundled() {
  const QString certificate = QString::fromUtf8(reinterpret_cast<const char*>(account_build::kCertificate),
                                                sizeof(account_build::kCertificate) - 1);
  AccountServiceSettings settings{
      accountSetting("QUADREL_ACCOUNT_SERVICE_URL", QString::fromUtf8(account_build::kServiceUrl)),
      accountSetting("QUADREL_ACCOUNT_WEBSITE_URL", QString::fromUtf8(account_build::kWebsiteUrl)), certificate};
  if (account_build::kTestSeams && qEnvironmentVariableIsSet("QUADREL_ACCOUNT_CERTIFICATE_FILE")) {
    // The file is read whole; one that cannot be read counts as too large
    // to pass, so that a mistyped name never looks like "no certificate".
    QFile file(qEnvironmentVariable("QUADREL_ACCOUNT_CERTIFICATE_FILE"));
    // One byte more than the limit is read at most, which bounds memory and still shows that a
    // file is larger.
    settings.certificate = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.read(kMaxCertificateBytes + 1))
                                                          : QString(kMaxCertificateBytes + 1, QLatin1Char('x'));
  }
  return settings;
}

core::json::Value bundledAccountService(const AccountServiceSettings& settings, std::optional<QString> url) {
  // Just a missing url falls back: an empty string that was given stays empty and fails the check.
  const QString address = url.value_or(settings.serviceUrl);
  if (!accountAddressPasses(address)) return core::json::Value::object();
  if (settings.certificate.toUtf8().size() > kMaxCertificateBytes) return core::json::Value::object();
  return settingsMap(address, settings.certificate);
}

core::json::Value bundledAccountService(std::optional<QString> url) {
  return bundledAccountService(AccountServiceSettings::bundled(), std::move(url));
}

core::json::Value bundledAccountAuthorization(const AccountServiceSettings& settings) {
  core::json::Value service = bundledAccountService(settings, std::nullopt);
  if (service.as_object().empty()) return service;
  // The website takes the place of the service address here, so it meets the same rules.
  if (bundledAccountService(settings, settings.websiteUrl).as_object().empty()) return core::json::Value::object();
  service.set("website", settings.websiteUrl.toStdString());
  return service;
}

core::json::Value bundledAccountAuthorization() { return bundledAccountAuthorization(AccountServiceSettings::bundled()); }

}  // namespace zelvan::ui
