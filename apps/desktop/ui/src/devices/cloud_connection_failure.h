// A drive connection request that failed, with the sentence shown for it.
#pragma once

#include <QString>

#include <stdexcept>
#include <string>

namespace zelvan::ui {

// Carries a drive failure as a short code and turns that code into a fixed sentence for the user.
// The code stays available for decisions, while the sentence is looked up from it both for what()
// and for message().
class CloudConnectionFailure : public std::runtime_error {
 public:
  // The base class is initialised before code_, so messageFor() reads the argument while it still
  // holds its text; only afterwards is it moved into the member.
  explicit CloudConnectionFailure(QString code)
      : std::runtime_error(messageFor(code).toStdString()), code_(std::move(code)) {}

  const QString& code() const { return code_; }
  QString message() const { return messageFor(code_); }

  static QString messageFor(const QString& code) {
    if (code == QLatin1String("provider_unavailable")) return QStringLiteral("This drive connection is not available yet.");
    if (code == QLatin1String("reauthorization_required")) return QStringLiteral("Connect this drive again to resume sync.");
    if (code == QLatin1String("link_expired")) {
      return QStringLiteral("The sign-in link expired. Start the connection again.");
    }
    if (code == QLatin1String("consent_denied")) return QStringLiteral("Drive access was not approved. You can try again.");
    if (code == QLatin1String("drive_full")) {
      return QStringLiteral("The connected drive is full. Pending changes remain here.");
    }
    if (code == QLatin1String("retry_later")) return QStringLiteral("The drive is busy. Try again shortly.");
    if (code == QLatin1String("account_unavailable")) {
      return QStringLiteral("An active account connection is required for drive sync.");
    }
    if (code == QLatin1String("paused")) return QStringLiteral("Drive work is paused. Local notes remain available.");
    if (code == QLatin1String("invalid_cloud_data")) {
      return QStringLiteral("A drive item could not be verified. Your local notes are unchanged.");
    }
    // Any code without its own sentence ends here, including the "unavailable" that the connection
    // flow throws when a disconnect is not confirmed.
    return QStringLiteral("Drive connection is unavailable. Local notes remain available.");
  }

 private:
  QString code_;
};

}  // namespace zelvan::ui
