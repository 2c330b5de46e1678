/*
 * Exercises records declared as a list of fields, each used both to read JSON into a struct and to
 * write the struct back. Most tests parse a literal, read it through a declaration, then compare
 * the fields, the refusal's detail or the text written back. One small record is nested in a
 * larger one through a pair of plain functions, so refusals and defaults are seen at both levels.
 * The order of the field declarations fixes both the written order and the positions of the array
 * form.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/write.h"

namespace core::json {
namespace {

enum class Shade : std::uint8_t { Light, Dark };
// Indexed by the enumerator's value: "dark" at index 1 reads as Shade::Dark, so the two lists must
// keep the same order.
constexpr std::string_view kShadeNames[] = {"light", "dark"};

struct Inner {
  std::string label;
  std::uint64_t weight = 0;
  bool operator==(const Inner&) const = default;
};

// The initializers are the record's defaults, so changing one changes what an absent member reads
// as and the texts expected below.
struct Sample {
  std::uint64_t count = 0;
  std::optional<std::string> note;     // null when none
  std::optional<domain::Uuid> ref;     // left out when none
  bool enabled = true;                 // absent keeps true
  std::uint64_t tries = 3;             // absent or null keeps 3
  Value data;                          // must be there, null included
  Shade shade = Shade::Light;
  std::vector<std::string> tags;       // left out when empty
  Inner inner;
  // Takes the undeclared members, which come back out after the declared ones, sorted by name.
  Object kept;
};

// Refuses undeclared members, unlike kSampleRecord, so a stray name inside "inner" fails the whole
// sample.
constexpr auto kInnerRecord = record<Inner>({.unknown = Unknown::Refuse},
                                            field::required("label", &Inner::label, kind::text),
                                            field::defaulted("weight", &Inner::weight, kind::u64));

Decoded<Inner> read_inner(const Value& value) { return kInnerRecord.read(value); }
Value inner_to_value(const Inner& inner) { return kInnerRecord.write(inner); }

// Positions in the array form follow this list: "count" is index 0, "data" index 5 and "inner"
// index 8. The kept entry takes no position, so a tenth element is refused rather than kept.
constexpr auto kSampleRecord = record<Sample>(
    {.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore, .min_elements = 2},
    field::required("count", &Sample::count, kind::u64),
    field::optional("note", &Sample::note, kind::text),
    field::optional("ref", &Sample::ref, kind::uuid, Write::OmitWhenNone),
    field::defaulted("enabled", &Sample::enabled, kind::boolean),
    field::defaulted_or_null("tries", &Sample::tries, kind::u64),
    field::present("data", &Sample::data, kind::any),
    field::defaulted("shade", &Sample::shade, kind::enumeration<Shade>(kShadeNames)),
    field::defaulted("tags", &Sample::tags, kind::texts, omit_default),
    field::defaulted("inner", &Sample::inner, kind::custom(read_inner, inner_to_value)),
    field::kept(&Sample::kept, kept_object));

Value json(std::string_view text) { return parse(text).value(); }

std::string written(const Value& value) { return write(value).value(); }

TEST(Record, DeclaresNamesInOrderWithoutTheKeptMembers) {
  const auto names = kSampleRecord.names();
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(names.front(), "count");
  EXPECT_EQ(names.back(), "inner");
}

TEST(Record, ObjectReadsAndWritesBackInDeclaredOrderWithKeptMembersLast) {
  // Every declared field differs from its default, so none is left out and the output must equal
  // this text exactly. Inside "data", "b" stays before "a": sorting by name applies to the kept
  // members, not to nested values.
  const std::string text =
      R"({"count":1,"note":"n","ref":"11111111-1111-4111-8111-111111111111","enabled":false,"tries":7,)"
      R"("data":{"b":1,"a":[null]},"shade":"dark","tags":["x"],"inner":{"label":"l","weight":2},"a":1,"z":true})";
  auto sample = kSampleRecord.read(json(text));
  ASSERT_TRUE(sample) << sample.error().detail;
  EXPECT_EQ(sample->shade, Shade::Dark);
  EXPECT_EQ(sample->kept.size(), 2u);
  EXPECT_EQ(written(kSampleRecord.write(*sample)), text);

  // Members in another order, kept ones unsorted: written in declared order.
  auto shuffled = kSampleRecord.read(json(R"({"z":true,"data":null,"a":1,"count":2})"));
  ASSERT_TRUE(shuffled) << shuffled.error().detail;
  // "ref" and "tags" are left out by their write options. "note" has no such option and is written
  // as null, and the other defaults are written in full.
  EXPECT_EQ(written(kSampleRecord.write(*shuffled)),
            R"({"count":2,"note":null,"enabled":true,"tries":3,"data":null,"shade":"light",)"
            R"("inner":{"label":"","weight":0},"a":1,"z":true})");
}

TEST(Record, PresenceRules) {
  // Absent and null: optional is none, defaulted keeps its default, a
  // defaulted-or-null member keeps it for null too, a present member holds null.
  auto sample = kSampleRecord.read(json(R"({"count":0,"note":null,"tries":null,"data":null})"));
  ASSERT_TRUE(sample) << sample.error().detail;
  EXPECT_FALSE(sample->note.has_value());
  EXPECT_TRUE(sample->enabled);
  // Null is accepted here through defaulted_or_null; the same null in "enabled", a plain defaulted
  // field, is refused.
  EXPECT_EQ(sample->tries, 3u);
  EXPECT_TRUE(sample->data.is_null());
}

TEST(Record, ArrayFormTakesDeclaredPositionsAndItsTailDefaults) {
  // Four elements satisfy min_elements, so the refusal comes from the field itself: "data" is at
  // index 5, past the end.
  auto sample = kSampleRecord.read(json(R"([5,"n",null,false])"));
  ASSERT_FALSE(sample);  // "data" must be there
  EXPECT_EQ(sample.error().detail, "data: missing field");

  // Six elements reach just as far as "data". The null at index 4 keeps "tries" at 3, and the
  // absent "inner" stays a default Inner without its required "label" being asked for. Writing
  // gives the object form, with the uuid in lower case.
  sample = kSampleRecord.read(json(R"([5,null,"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA",false,null,{}])"));
  ASSERT_TRUE(sample) << sample.error().detail;
  EXPECT_EQ(sample->count, 5u);
  EXPECT_FALSE(sample->enabled);
  EXPECT_EQ(sample->tries, 3u);
  EXPECT_EQ(written(kSampleRecord.write(*sample)),
            R"({"count":5,"note":null,"ref":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","enabled":false,"tries":3,)"
            R"("data":{},"shade":"light","inner":{"label":"","weight":0}})");
}

TEST(Record, RefusalsNameTheMember) {
  // Details are compared whole, so rewording a refusal breaks a case here. A nested refusal gains
  // a prefix at each level, as in "inner: label: ". The array [1] also lacks "data", but its
  // length is what gets reported.
  const struct {
    const char* what;
    const char* text;
    const char* detail;
  } cases[] = {
      {"missing required", R"({"data":1})", "count: missing field"},
      {"null in required", R"({"count":null,"data":1})", "count: null in a required field"},
      {"null in defaulted", R"({"count":1,"data":1,"enabled":null})", "enabled: expected a boolean"},
      {"wrong kind", R"({"count":"1","data":1})", "count: expected an unsigned 64-bit integer"},
      {"repeated declared member", R"({"count":1,"count":2,"data":1})", "duplicate field count"},
      {"unknown variant", R"({"count":1,"data":1,"shade":"grey"})", "shade: unknown variant"},
      {"nested record", R"({"count":1,"data":1,"inner":{"label":"l","extra":1}})", "inner: unknown field"},
      {"nested member", R"({"count":1,"data":1,"inner":{"label":2}})", "inner: label: expected a string"},
      {"too few elements", R"([1])", "too few elements"},
      {"too many elements", R"([1,null,null,true,1,null,"light",[],{"label":"l"},7])", "too many elements"},
      {"not a record", R"("count")", "expected an object"},
  };
  // An accepted input ends the test, since error() needs a refusal; a wrong detail only marks its
  // case and lets the rest run.
  for (const auto& c : cases) {
    auto sample = kSampleRecord.read(json(c.text));
    ASSERT_FALSE(sample) << c.what;
    EXPECT_EQ(sample.error().detail, c.detail) << c.what;
  }
  // A record read from objects only refuses the array form.
  constexpr auto kObjectOnly =
      record<Inner>({.shapes = Shapes::ObjectOnly}, field::required("label", &Inner::label, kind::text));
  // The element would fit "label" by position, so the shape alone causes the refusal.
  EXPECT_FALSE(kObjectOnly.read(json(R"(["l"])")));
}

struct Wrapper {
  Inner inner;
  // A map holds one value per name and iterates in name order, which decides how repeated and
  // unsorted members are written.
  std::map<std::string, Value> kept;
};

TEST(Record, FieldsInsideAMemberAndKeptMembersByName) {
  // inside() reaches through the outer struct, so "label" and "weight" sit flat in the JSON though
  // they are stored in a nested Inner.
  constexpr auto kWrapper = record<Wrapper>(
      {.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore},
      field::required("label", inside(&Wrapper::inner, &Inner::label), kind::text),
      field::defaulted("weight", inside(&Wrapper::inner, &Inner::weight), kind::u64),
      field::kept(&Wrapper::kept, kept_map));
  auto wrapper = kWrapper.read(json(R"({"z":1,"label":"l","z":2,"b":{"k":1,"k":2}})"));
  ASSERT_TRUE(wrapper) << wrapper.error().detail;
  EXPECT_EQ(wrapper->inner.label, "l");
  // The later "z" wins, and "b" moves ahead of it. The repeated "k" survives because "b" is kept
  // as a whole value.
  EXPECT_EQ(written(kWrapper.write(*wrapper)), R"({"label":"l","weight":0,"b":{"k":1,"k":2},"z":2})");
}

}  // namespace
}  // namespace core::json
