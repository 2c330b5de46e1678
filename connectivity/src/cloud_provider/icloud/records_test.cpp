// CloudKit records judged and read, and asset addresses checked.
#include "cloud_provider/icloud/records.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace quadrel::cloud_provider::icloud {
namespace {

using Kind = ProviderErrorKind;

const std::string kSpace(64, 'a');
const std::string kDigest(64, 'b');
const std::string kName = "qd1-" + kSpace + "-" + kDigest + ".bin";

// A well-formed record, each part replaceable; `extra` adds members at
// its end.
std::string record_text(const std::string& type = R"("QuadrelCiphertext")", const std::string& extra = "",
                        const std::string& bytes = "5", const std::string& asset_size = "5",
                        const std::string& tag = R"("tag-1")", const std::string& space = kSpace,
                        const std::string& digest = kDigest, const std::string& name = kName) {
  return R"({"recordName":")" + name + R"(","recordType":)" + type + R"(,"recordChangeTag":)" + tag +
         R"(,"fields":{"namespace":{"value":")" + space + R"("},"digest":{"value":")" + digest +
         R"("},"bytes":{"value":)" + bytes + R"(},"ciphertext":{"value":{"size":)" + asset_size +
         R"(,"downloadURL":"https://cvws.icloud-content.com/a"}}})" + extra + "}";
}

std::optional<Kind> kind_of(const ProviderResult<StoredObject>& result) {
  return result ? std::nullopt : std::optional<Kind>(result.error().kind);
}

TEST(CloudKitRecords, ARecordIsReadInTheOrderOfItsChecks) {
  const std::string other(64, 'c');
  struct Case {
    std::string record;
    std::optional<Kind> failure;
  } cases[] = {
      {record_text(), std::nullopt},
      {record_text(R"("QuadrelCiphertext")", R"(,"deleted":false)"), std::nullopt},
      {record_text(R"("quadrelciphertext")"), Kind::Conflict},
      {record_text(R"("QuadrelCiphertext")", R"(,"deleted":true)"), Kind::Conflict},
      {record_text(R"("QuadrelCiphertext")", R"(,"deleted":null)"), Kind::Conflict},
      {record_text(R"("QuadrelCiphertext")", "", "5", "5", R"("t")", other), Kind::Conflict},
      {record_text(R"("QuadrelCiphertext")", "", "5", "5", R"("t")", kSpace, std::string(64, 'B')), Kind::InvalidData},
      {record_text(R"("QuadrelCiphertext")", "", "5", "5", R"("t")", kSpace, other), Kind::Conflict},
      {record_text(R"("QuadrelCiphertext")", "", R"("5")"), Kind::InvalidData},
      {record_text(R"("QuadrelCiphertext")", "", "5.0"), Kind::InvalidData},
      {record_text(R"("QuadrelCiphertext")", "", "0", "0"), Kind::LimitExceeded},
      {record_text(R"("QuadrelCiphertext")", "", "1048577", "1048577"), Kind::LimitExceeded},
      {record_text(R"("QuadrelCiphertext")", "", "1048576", "1048576"), std::nullopt},
      {record_text(R"("QuadrelCiphertext")", "", "5", "6"), Kind::ContentMismatch},
      {record_text(R"("QuadrelCiphertext")", "", "5", "5", "7"), Kind::InvalidData},
      {record_text(R"("QuadrelCiphertext")", "", "5", "5", R"("")"), Kind::InvalidData},
      {record_text(R"("QuadrelCiphertext")", "", "5", "5", R"("a\nb")"), Kind::InvalidData},
      {record_text(R"("QuadrelCiphertext")", "", "5", "5", "\"" + std::string(1025, 't') + "\""), Kind::InvalidData},
  };
  for (const Case& c : cases) {
    const auto object = read_record(kSpace, *core::json::parse(c.record));
    EXPECT_EQ(kind_of(object), c.failure) << c.record.substr(0, 200);
  }
  const auto object = read_record(kSpace, *core::json::parse(record_text()));
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, (StoredObject{kSpace, kDigest, kName, kName, "tag-1", 5, CloudProvider::ICloud}));
  EXPECT_TRUE(validate_object(*object));
}

TEST(CloudKitRecords, OnlyTheOneRecordOfTheNameIsSelected) {
  const std::string one = R"({"recordName":")" + kName + R"("})";
  struct Case {
    std::string answer;
    bool selected;
  } cases[] = {
      {R"({"records":[)" + one + "]}", true},
      {R"({"records":[]})", false},
      {R"({"records":[)" + one + "," + one + "]}", false},
      {R"({"records":{}})", false},
      {"{}", false},
      {R"({"records":[{"recordName":"qd1-other.bin"}]})", false},
      {R"({"records":[{}]})", false},
  };
  for (const Case& c : cases) {
    const auto record = select_record(*core::json::parse(c.answer), kName);
    EXPECT_EQ(bool(record), c.selected) << c.answer;
    if (!record) {
      EXPECT_EQ(record.error().kind, Kind::InvalidData);
    }
  }
}

TEST(CloudKitRecords, ACallersObjectIsCheckedBeforeUse) {
  const StoredObject good{kSpace, kDigest, kName, kName, "tag-1", 5, CloudProvider::ICloud};
  struct Case {
    StoredObject object;
    std::optional<Kind> failure;
  } cases[] = {
      {good, std::nullopt},
      {{std::string(64, 'A'), kDigest, kName, kName, "t", 5, CloudProvider::ICloud}, Kind::InvalidData},
      {{kSpace, kDigest, kName, kName, "t", 5, CloudProvider::OneDrive}, Kind::InvalidData},
      {{kSpace, kDigest, kName, "other", "t", 5, CloudProvider::ICloud}, Kind::InvalidData},
      {{kSpace, kDigest, kName, kName, std::nullopt, 5, CloudProvider::ICloud}, Kind::InvalidData},
      {{kSpace, kDigest, kName, kName, "a\x7f", 5, CloudProvider::ICloud}, Kind::InvalidData},
      {{kSpace, kDigest, kName, kName, "t", 0, CloudProvider::ICloud}, Kind::LimitExceeded},
      {{kSpace, kDigest, kName, kName, "t", 1048577, CloudProvider::ICloud}, Kind::LimitExceeded},
  };
  for (const Case& c : cases) {
    const ProviderDone checked = validate_object(c.object);
    EXPECT_EQ(checked ? std::nullopt : std::optional<Kind>(checked.error().kind), c.failure) << c.object.name_space;
  }
}

TEST(CloudKitRecords, AssetAddressesLieStrictlyBelowTheDownloadDomains) {
  const std::vector<std::string> domains = ProviderSettings{}.cloudkit_download_domains;
  struct Case {
    std::string address;
    bool accepted;
  } cases[] = {
      {"https://cvws.icloud-content.com/B/asset?o=1", true},
      {"https://p1.apple-cloudkit.com/asset", true},
      {"https://icloud-content.com/asset", false},
      {"https://cvws.icloud-content.com.example/asset", false},
      {"https://evilicloud-content.com/asset", false},
      {"http://cvws.icloud-content.com/asset", false},
      {"https://cvws.icloud-content.com:8443/asset", false},
      {"https://cvws.icloud-content.com:443/asset", true},
      {"https://user@cvws.icloud-content.com/asset", false},
      {"https://cvws.icloud-content.com/asset#part", false},
      {"/relative/asset", false},
      {"https://cvws.icloud-content.com/" + std::string(16384, 'a'), false},
  };
  for (const Case& c : cases) {
    const auto url = check_asset_url(c.address, domains);
    EXPECT_EQ(bool(url), c.accepted) << c.address.substr(0, 80);
    if (!url) {
      EXPECT_EQ(url.error().kind, Kind::Redirect);
    }
  }
}

}  // namespace
}  // namespace quadrel::cloud_provider::icloud
