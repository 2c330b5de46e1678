// Provider configurations: validation and normalisation of the address,
// the derived ids and offer, and the keys kept per endpoint and workspace.
#include "generation/provider_config.h"

#include <QTest>

#include <map>

#include "json/parse.h"
#include "json/write.h"
#include "memory_key_storage.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "text/digest.h"
#include "vault/vault_access.h"

using core::json::Value;
using zelvan::testing::wait;
using zelvan::ui::ProviderConfig;
using zelvan::ui::SecureKeyStorage;
using zelvan::ui::SecureProviderKeys;
using zelvan::ui::SecureStorageError;
using zelvan::ui::StorageFailure;

namespace provider_fixture {

using desktop_testing::json;
using desktop_testing::text;

const char* const kAddress = "https://api.example.test/v1";

Value minimal(const QString& address = kAddress) {
  Value map = Value::object();
  map.set("base_url", address.toStdString());
  map.set("model", "m");
  return map;
}

ProviderConfig configWith(const QString& field, const QString& value) {
  Value map = minimal();
  map.set(field.toStdString(), json(value));
  return ProviderConfig::fromJson(map);
}

QString digest(const QString& text) { return QString::fromStdString(core::text::sha256_hex(text.toStdString())); }

}  // namespace provider_fixture

using namespace provider_fixture;

class ProviderConfigTest : public QObject {
  Q_OBJECT

 private slots:
  void addressesAreNormalised_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");
    QTest::newRow("case, default port, trailing slash")
        << "https://Example.COM:443/v1/" << "https://example.com/v1/chat/completions";
    QTest::newRow("upper-case scheme") << "HTTPS://example.com" << "https://example.com/chat/completions";
    QTest::newRow("plain http default port") << "http://localhost:80/v1" << "http://localhost/v1/chat/completions";
    QTest::newRow("other port kept") << "http://127.0.0.1:8080/v1" << "http://127.0.0.1:8080/v1/chat/completions";
    QTest::newRow("https on port 80 keeps it") << "https://example.com:80" << "https://example.com:80/chat/completions";
    QTest::newRow("suffix present") << "https://example.com/v1/chat/completions//"
                                    << "https://example.com/v1/chat/completions";
    QTest::newRow("query kept behind the path") << "https://example.com/v1/?x=1"
                                                << "https://example.com/v1/chat/completions?x=1";
    QTest::newRow("surrounding blanks") << "  https://example.com/v1  " << "https://example.com/v1/chat/completions";
  }
  void addressesAreNormalised() {
    QFETCH(QString, address);
    QFETCH(QString, expected);
    const ProviderConfig config = ProviderConfig::fromJson(minimal(address));
    QCOMPARE(config.baseUrl(), expected);
    QCOMPARE(QString::fromStdString(config.toJson().find("base_url")->as_string()), expected);
  }

  // A saved address read back and saved again names the same endpoint in
  // the same text, so requests keep their path and the key its entry.
  void savedAddressesReadBackUnchanged_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");
    QTest::newRow("an encoded blank") << "http://127.0.0.1:8089/team%20a/v1"
                                      << "http://127.0.0.1:8089/team%20a/v1/chat/completions";
    QTest::newRow("an encoded slash") << "https://example.com/a%2Fb/v1"
                                      << "https://example.com/a%2Fb/v1/chat/completions";
    QTest::newRow("a letter beyond ASCII") << "https://example.com/café/v1"
                                           << "https://example.com/caf%C3%A9/v1/chat/completions";
    QTest::newRow("upper-case host, port 443") << "https://API.Example.TEST:443/v1"
                                               << "https://api.example.test/v1/chat/completions";
    QTest::newRow("a trailing slash") << "https://example.com/team%20a/" << "https://example.com/team%20a/chat/completions";
  }
  void savedAddressesReadBackUnchanged() {
    QFETCH(QString, address);
    QFETCH(QString, expected);
    const ProviderConfig first = ProviderConfig::fromJson(minimal(address));
    QCOMPARE(first.baseUrl(), expected);
    const ProviderConfig second = ProviderConfig::fromJson(first.toJson());
    const ProviderConfig third = ProviderConfig::fromJson(second.toJson());
    QVERIFY(second == first);
    QVERIFY(third == first);
    QCOMPARE(third.baseUrl(), expected);
    QCOMPARE(second.credentialKey(), first.credentialKey());
    QCOMPARE(third.credentialKey(), first.credentialKey());
    QCOMPARE(first.credentialKey(), "quadrel.provider.key." + digest(expected));
  }

  // Every fault ends in the one failure.
  void faultsAreRefusedWithOneFailure_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");  // JSON; empty removes the field
    QTest::newRow("ftp") << "base_url" << "\"ftp://example.com/v1\"";
    QTest::newRow("no scheme") << "base_url" << "\"example.com/v1\"";
    QTest::newRow("no host") << "base_url" << "\"https:///v1\"";
    QTest::newRow("user information") << "base_url" << "\"https://user:secret@example.com/v1\"";
    QTest::newRow("fragment") << "base_url" << "\"https://example.com/v1#part\"";
    QTest::newRow("address missing") << "base_url" << QString();
    QTest::newRow("address a number") << "base_url" << "7";
    QTest::newRow("model of 257 units") << "model" << "\"" + QString(257, 'm') + "\"";
    QTest::newRow("model of blanks") << "model" << "\"   \"";
    QTest::newRow("model missing") << "model" << QString();
    QTest::newRow("context 2047") << "context_tokens" << "2047";
    QTest::newRow("context above 32 bits") << "context_tokens" << "2147483648";
    QTest::newRow("context as text") << "context_tokens" << "\"8192\"";
    QTest::newRow("context a fraction") << "context_tokens" << "8192.5";
    QTest::newRow("context spelt as a float") << "context_tokens" << "8192.0";
    QTest::newRow("output 255") << "output_tokens" << "255";
    QTest::newRow("output 65537") << "output_tokens" << "65537";
    QTest::newRow("output 7169 at context 8192") << "output_tokens" << "7169";
    QTest::newRow("token parameter") << "token_parameter" << "\"max_output\"";
    QTest::newRow("authentication") << "authentication" << "\"basic\"";
    QTest::newRow("vision as text") << "vision" << "\"true\"";
    QTest::newRow("options n") << "options" << "{\"n\":2}";
    QTest::newRow("options max_tokens") << "options" << "{\"max_tokens\":100}";
    QTest::newRow("options a list") << "options" << "[1]";
    QTest::newRow("options too long") << "options" << "{\"stop\":\"" + QString(8200, 'x') + "\"}";
  }
  void faultsAreRefusedWithOneFailure() {
    QFETCH(QString, field);
    QFETCH(QString, value);
    Value map = minimal();
    map.set("context_tokens", 8192);
    if (value.isEmpty()) {
      map = Value::object();
      const Value full = minimal();
      for (const auto& member : full.as_object()) {
        if (member.name != field.toStdString()) map.set(member.name, member.value);
      }
    } else {
      map.set(field.toStdString(), json(value));
    }
    QCOMPARE_FAILURE(zelvan::testing::failureOf([](Value input) -> QCoro::Task<> {
                       ProviderConfig::fromJson(input);
                       co_return;
                     }(map)),
                     "provider_config", "Enter a valid HTTP(S) API address, model ID and provider options.");
  }

  void boundariesAndDefaultsAreAccepted_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("json");  // the configuration's JSON without "base_url" and "model"
    const QString defaults = R"({"context_tokens":8192,"token_parameter":"max_tokens","authentication":"bearer",)"
                             R"("stream":true,"vision":false,"options":{}})";
    QTest::newRow("defaults") << "vision" << "null" << defaults;
    QTest::newRow("context 2048") << "context_tokens" << "2048" << QString(defaults).replace("8192", "2048");
    QTest::newRow("output 7168 at 8192") << "output_tokens" << "7168"
        << R"({"context_tokens":8192,"output_tokens":7168,"token_parameter":"max_tokens","authentication":"bearer",)"
           R"("stream":true,"vision":false,"options":{}})";
    QTest::newRow("stream no") << "stream" << "\"no\"" << defaults;
    QTest::newRow("stream false") << "stream" << "false" << QString(defaults).replace("\"stream\":true", "\"stream\":false");
    QTest::newRow("options in their order")
        << "options" << R"({"temperature":0,"response_format":{"type":"json_object"}})"
        << QString(defaults).replace("\"options\":{}",
                                     R"("options":{"temperature":0,"response_format":{"type":"json_object"}})");
    QTest::newRow("other parameter names") << "token_parameter" << "\"max_completion_tokens\""
                                           << QString(defaults).replace("\"max_tokens\"", "\"max_completion_tokens\"");
  }
  void boundariesAndDefaultsAreAccepted() {
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QString, json);
    const ProviderConfig config = configWith(field, value);
    Value expected = minimal();
    expected.set("base_url", "https://api.example.test/v1/chat/completions");
    const Value rest = provider_fixture::json(json);
    for (const auto& member : rest.as_object()) expected.set(member.name, member.value);
    QCOMPARE(text(config.toJson()), text(expected));
    QVERIFY(ProviderConfig::fromJson(config.toJson()) == config);
  }

  void aModelOf256UnitsIsKeptTrimmed() {
    const QString model = QString(255, 'm') + QChar(0x00e9);
    const ProviderConfig config = configWith("model", "\"  " + model + " \"");
    QCOMPARE(config.model(), model);
  }

  void idsFollowWhatTheyName() {
    const ProviderConfig plain = configWith("vision", "false");
    const ProviderConfig seeing = configWith("vision", "true");
    const QString textJson =
        QString(R"({"base_url":"%1","model":"m","context_tokens":8192,"token_parameter":"max_tokens",)"
                R"("authentication":"bearer","stream":true,"options":{}})")
            .arg("https://api.example.test/v1/chat/completions");
    QCOMPARE(plain.offerId(), "provider/" + digest(textJson));
    QCOMPARE(plain.generationId(), "provider/m/" + digest(textJson));
    QCOMPARE(seeing.offerId(), plain.offerId());
    QCOMPARE(seeing.generationId(),
             "provider/m/" + digest(QString(textJson).replace(R"("stream":true,)", R"("stream":true,"vision":true,)")));
    QCOMPARE(plain.credentialKey(),
             "quadrel.provider.key." + digest("https://api.example.test/v1/chat/completions"));
    QCOMPARE(seeing.credentialKey(), plain.credentialKey());

    const ProviderConfig otherModel = configWith("model", "\"n\"");
    const ProviderConfig otherOption = configWith("options", R"({"temperature":1})");
    for (const ProviderConfig& other : {otherModel, otherOption}) {
      QVERIFY(other.offerId() != plain.offerId());
      QVERIFY(other.generationId() != plain.generationId());
      QCOMPARE(other.credentialKey(), plain.credentialKey());
    }
    const ProviderConfig otherAddress = ProviderConfig::fromJson(minimal("https://api.example.test/v2"));
    QVERIFY(otherAddress.offerId() != plain.offerId());
    QVERIFY(otherAddress.generationId() != plain.generationId());
    QVERIFY(otherAddress.credentialKey() != plain.credentialKey());
  }

  void offersAreSizedForTheContext_data() {
    QTest::addColumn<QString>("context");
    QTest::addColumn<qint64>("chunkBytes");
    QTest::addColumn<qint64>("offeredContext");
    QTest::addColumn<qint64>("offeredChunk");
    QTest::newRow("chunk within the context") << "8192" << qint64(8192) << qint64(8192) << qint64(6656);
    QTest::newRow("both above their limits") << "100000" << qint64(12000) << qint64(32768) << qint64(10000);
    QTest::newRow("chunk below the least") << "8192" << qint64(100) << qint64(8192) << qint64(256);
    QTest::newRow("smallest context") << "2048" << qint64(8192) << qint64(2048) << qint64(512);
  }
  void offersAreSizedForTheContext() {
    QFETCH(QString, context);
    QFETCH(qint64, chunkBytes);
    QFETCH(qint64, offeredContext);
    QFETCH(qint64, offeredChunk);
    const ProviderConfig config = configWith("context_tokens", context);
    Value expected = Value::object();
    expected.set("id", config.offerId().toStdString());
    expected.set("kind", "provider");
    expected.set("context_tokens", offeredContext);
    expected.set("chunk_bytes", offeredChunk);
    QCOMPARE(text(config.offer(chunkBytes)), text(expected));
  }

  void keysAreKeptPerEndpointAndWorkspace() {
    zelvan::testing::MemoryKeyStorage storage;
    const ProviderConfig config = configWith("vision", "true");
    SecureProviderKeys legacy(QString(), storage);
    SecureProviderKeys account(QStringLiteral("workspace.acc-1."), storage);
    QCOMPARE(wait(legacy.read(config)), std::optional<QString>());
    wait(legacy.write(config, QStringLiteral("sk-legacy")));
    wait(account.write(config, QStringLiteral("sk-account")));
    QCOMPARE(storage.entries.size(), std::size_t(2));
    QCOMPARE(storage.entries.at(config.credentialKey()), std::string("sk-legacy"));
    QCOMPARE(storage.entries.at("workspace.acc-1." + config.credentialKey()), std::string("sk-account"));
    // The key belongs to the address: the same endpoint with another model reads it.
    QCOMPARE(wait(account.read(configWith("model", "\"other\""))), std::optional<QString>("sk-account"));
    wait(account.write(config, QStringLiteral("sk-replaced")));
    QCOMPARE(wait(account.read(config)), std::optional<QString>("sk-replaced"));

    wait(legacy.write(config, std::nullopt));
    QCOMPARE(wait(legacy.read(config)), std::optional<QString>());
    QCOMPARE(wait(account.read(config)), std::optional<QString>("sk-replaced"));
    wait(legacy.write(config, std::nullopt));  // removing nothing is no failure

    storage.broken = true;
    QVERIFY_THROWS_EXCEPTION(SecureStorageError, wait(account.read(config)));
    QVERIFY_THROWS_EXCEPTION(SecureStorageError, wait(account.write(config, std::nullopt)));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(ProviderConfigTest)
#include "provider_config_test.moc"
