// Records read straight from text and written straight to text must agree
// with the Value path: the parsed tree read by the same description, and
// json::write of the written value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/record.h"
#include "json/text_cursor.h"
#include "json/write.h"

namespace core::json {
namespace {

// A small record used both nested inside Sample and alone. The defaulted comparison covers both
// fields, so a single EXPECT_EQ checks a whole reading.
struct Inner {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const Inner&) const = default;
};

enum class Color { Red, Green };
// In the order of the enumerators, Red at 0 and Green at 1. Case counts: the cases below expect
// "Green" to be refused.
constexpr std::string_view kColors[] = {"red", "green"};

constexpr auto kInnerRecord = record_exact<Inner>({}, field::required("name", &Inner::name, kind::text),
                                                  field::required("size", &Inner::size, kind::u64));
// These four functions give kInnerRecord the plain function form that kind::custom takes: a reader
// and a writer for the Value path, then the same pair for the text path. The text writer takes its
// output first, while write_text takes it last.
Decoded<Inner> read_inner(const Value& v) { return kInnerRecord.read(v); }
Value inner_value(const Inner& i) { return kInnerRecord.write(i); }
bool read_inner_text(TextCursor& c, Inner& i) { return kInnerRecord.read_text(c, i); }
bool write_inner_text(std::string& out, const Inner& i) { return kInnerRecord.write_text(i, out); }
constexpr auto kInner = kind::custom<Inner>(read_inner, inner_value, read_inner_text, write_inner_text);
// The same nested record without a text reading: read from text only as a Value.
constexpr auto kInnerValueOnly = kind::custom<Inner>(read_inner, inner_value);

// Mixes scalars, lists, a map, an enumeration and nested records, so that one description
// exercises many kinds on both paths. The initial values are also what the "least" sample is
// written from, and equality takes in all fields.
struct Sample {
  std::string text;
  std::uint64_t count = 0;
  std::uint32_t small = 0;
  bool flag = false;
  domain::Uuid id{};
  std::vector<std::string> tags;
  Color color = Color::Red;
  std::optional<Inner> inner;
  std::optional<Inner> spare;
  std::vector<Inner> inners;
  std::map<std::string, std::uint64_t> counts;
  std::uint64_t extra = 0;
  std::uint64_t quiet = 0;
  std::optional<Value> any;
  std::optional<Inner> plain;
  bool operator==(const Sample&) const = default;
};

// The order of the fields matters to the tests: the array form ["a",1,0,true,id] fills text,
// count, small, flag and id by position, and `tags` follows `id` so that it is the likely next
// name after the members that with() writes. `any` and `plain` have no text reading, so a text
// that holds a value for either is left to the tree. `inner` and `spare` differ only in how an
// absent value is written.
constexpr auto kSample = record<Sample>(
    {}, field::required("text", &Sample::text, kind::text), field::required("count", &Sample::count, kind::u64),
    field::defaulted("small", &Sample::small, kind::u32), field::required("flag", &Sample::flag, kind::boolean),
    field::required("id", &Sample::id, kind::uuid), field::defaulted("tags", &Sample::tags, kind::texts),
    field::defaulted("color", &Sample::color, kind::enumeration<Color>(kColors)),
    field::optional("inner", &Sample::inner, kInner),
    field::optional("spare", &Sample::spare, kInner, Write::OmitWhenNone),
    field::defaulted("inners", &Sample::inners, kind::list(kInner)),
    field::defaulted("counts", &Sample::counts, kind::map_of(kind::u64)),
    field::defaulted_or_null("extra", &Sample::extra, kind::u64),
    field::defaulted("quiet", &Sample::quiet, kind::u64, omit_default),
    field::optional("any", &Sample::any, kind::any, Write::OmitWhenNone),
    field::optional("plain", &Sample::plain, kInnerValueOnly, Write::OmitWhenNone));

// A bare member without comma or braces, so that a case can put it at any place in an object.
constexpr const char* kId = R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e")";

// Builds an object from the four required members, `id` last, with `members` set right before the
// closing brace. The argument therefore brings its own leading comma: ,"extra":9 gives one more
// member, an empty string gives the least valid record, and a lone comma gives a trailing comma on
// purpose.
std::string with(const std::string& members) {
  return std::string(R"({"text":"a","count":1,"flag":true,)") + kId + members + "}";
}

// `tree` and `text` tell which path took the text. A record means something only where its flag is
// true: from_tree otherwise keeps its initial state, and from_text is filled in place by a reading
// that may stop halfway.
template <class T>
struct Readings {
  bool tree = false;
  bool text = false;
  T from_tree;
  T from_text;
};

// The text read by a record's description through the tree and straight.
template <class Description>
Readings<typename Description::record_type> read_both(const Description& description, std::string_view text) {
  Readings<typename Description::record_type> out;
  // Parsing and reading the record can each refuse the text, and either refusal leaves `tree`
  // false.
  if (auto value = parse_record_text(text)) {
    if (auto read = description.read(*value)) {
      out.tree = true;
      out.from_tree = std::move(*read);
    }
  }
  // The cursor stops right behind the closing brace of an object, so at_end() is what refuses a
  // text such as {...} {}. It has to run after read_text, which the order of the && ensures. The
  // cursor points into `text` and copies none of it up front.
  TextCursor cursor(text);
  out.text = description.read_text(cursor, out.from_text) && cursor.at_end();
  return out;
}

// There is no value for a text that the cursor takes and the tree refuses, as that breaks the rule
// under test. TreeOnly is allowed because a caller falls back to the tree when the cursor answers
// false.
enum class Expect {
  Both,      // the text reading takes it, to the tree's record
  TreeOnly,  // valid, left to the tree
  Neither,   // refused
};

struct Case {
  const char* what;
  std::string text;
  Expect expect;
};

// Runs each text through both paths and checks first who took it, then that the records agree. The
// three groups of cases follow the order of Expect.
TEST(TextRecord, ReadsWhatTheTreeReadsAndNothingItRefuses) {
  // Limits are tested on both sides: 4294967295 is 2^32 - 1 and fits `small`, 4294967296 does not;
  // 18446744073709551615 is 2^64 - 1 and fits a size, one more does not. Minus zero goes to the
  // tree because TextCursor::u64 refuses any sign. The misspelt forms of `tags` aim at the quick
  // compare in TextCursor::member_name: in "tagsx" the four letters match, but the next byte is x
  // and not a quote, so the name is read in full and refused as undeclared.
  const std::vector<Case> cases = {
      {"the least record", with(""), Expect::Both},
      {"every member",
       with(R"(,"small":4294967295,"tags":["x","y"],"color":"green","inner":{"name":"n","size":2},)"
            R"("spare":{"size":3,"name":"m"},"inners":[{"name":"a","size":0},{"name":"b","size":18446744073709551615}],)"
            R"("counts":{"b":1,"a":2},"extra":9,"quiet":0)"),
       Expect::Both},
      {"white space between every token",
       " \r\n\t{ \"text\" : \"a\" , \"count\" :1,\"flag\"\t:\nfalse ,\"id\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\" ,"
       " \"tags\" : [ ] , \"inners\" : [ ] , \"counts\" : { } } \n",
       Expect::Both},
      {"members in another order",
       std::string(R"({"flag":true,"count":5,)") + kId + R"(,"text":"b","small":0})", Expect::Both},
      {"short escapes", with(R"(,"tags":["\"\\\/\b\f\n\r\t"])"), Expect::Both},
      {"unicode escapes and a surrogate pair", with(R"(,"tags":["\u00e9\u20AC\ud83d\ude00\u0000"])"), Expect::Both},
      {"raw UTF-8", with(",\"tags\":[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 eight+ bytes of it\"]"), Expect::Both},
      {"null for optional and defaulted-or-null", with(R"(,"inner":null,"spare":null,"extra":null)"), Expect::Both},
      {"a repeated map key keeps its later value", with(R"(,"counts":{"a":1,"a":2})"), Expect::Both},
      {"a UUID without hyphens", R"({"text":"a","count":1,"flag":true,"id":"0f8fad5bd9cb469fa16570867728950e"})",
       Expect::Both},
      {"zero", with(R"(,"small":0,"extra":0)"), Expect::Both},
      {"escaped names, in and out of their place",
       with(R"(,"t\u0061gs":["x"],"\u0063olor":"green","sm\u0061ll":3)"), Expect::Both},
      {"escapes in a UUID and a colour", std::string(R"({"text":"a","count":1,"flag":true,"color":"gr\u0065en",)") +
                                             R"("id":"\u0030f8fad5b-d9cb-469f-a165-70867728950e"})",
       Expect::Both},

      {"the array form", R"(["a",1,0,true,"0f8fad5b-d9cb-469f-a165-70867728950e"])", Expect::TreeOnly},
      {"a byte order mark", "\xef\xbb\xbf" + with(""), Expect::TreeOnly},
      {"minus zero", with(R"(,"extra":-0)"), Expect::TreeOnly},
      {"an enumeration as a one-member object", with(R"(,"color":{"green":null})"), Expect::TreeOnly},
      {"a kind without a text reading", with(R"(,"any":[1,{"x":null}])"), Expect::TreeOnly},
      {"a nested record without a text reading", with(R"(,"plain":{"name":"p","size":1})"), Expect::TreeOnly},

      {"an undeclared member", with(R"(,"other":1)"), Expect::Neither},
      {"a declared member twice", with(R"(,"small":1,"small":1)"), Expect::Neither},
      {"a declared member twice, once escaped", with(R"(,"small":1,"sm\u0061ll":1)"), Expect::Neither},
      {"the member expected next given twice", with(R"(,"tags":[],"tags":[])"), Expect::Neither},
      {"a name the expected one begins", with(R"(,"tagsx":[])"), Expect::Neither},
      {"a name that begins the expected one", with(R"(,"tag":[])"), Expect::Neither},
      {"a name that runs into the next member", with(R"(,"tags:[]})"), Expect::Neither},
      {"the text cut inside the expected name", R"({"text":"a","count":1,"fla)", Expect::Neither},
      {"the text cut after the expected name", R"({"text":"a","count":1,"flag")", Expect::Neither},
      {"a nested member twice", with(R"(,"inner":{"name":"n","name":"n","size":1})"), Expect::Neither},
      {"a missing required member", R"({"text":"a","count":1,"flag":true})", Expect::Neither},
      {"null in a required member", std::string(R"({"text":"a","count":null,"flag":true,)") + kId + "}",
       Expect::Neither},
      {"null in a defaulted member", with(R"(,"small":null)"), Expect::Neither},
      {"over 64 bits", with(R"(,"extra":18446744073709551616)"), Expect::Neither},
      {"over 32 bits", with(R"(,"small":4294967296)"), Expect::Neither},
      {"a fraction", with(R"(,"extra":1.0)"), Expect::Neither},
      {"an exponent", with(R"(,"extra":1e2)"), Expect::Neither},
      {"a negative number", with(R"(,"extra":-1)"), Expect::Neither},
      {"a leading zero", with(R"(,"extra":01)"), Expect::Neither},
      {"a number as text", with(R"(,"extra":"1")"), Expect::Neither},
      {"a broken literal", R"({"text":"a","count":1,"flag":tru,)" + std::string(kId) + "}", Expect::Neither},
      {"a literal run on", R"({"text":"a","count":1,"flag":truex,)" + std::string(kId) + "}", Expect::Neither},
      {"an unknown colour", with(R"(,"color":"Green")"), Expect::Neither},
      {"not a UUID", R"({"text":"a","count":1,"flag":true,"id":"0f8fad5b"})", Expect::Neither},
      {"a lone high surrogate", with(R"(,"tags":["\ud83d"])"), Expect::Neither},
      {"a lone low surrogate", with(R"(,"tags":["\ude00"])"), Expect::Neither},
      {"an unknown escape", with(R"(,"tags":["\x41"])"), Expect::Neither},
      {"a short unicode escape", with(R"(,"tags":["\u00e"])"), Expect::Neither},
      {"a raw control character", with(",\"tags\":[\"a\tb\"]"), Expect::Neither},
      {"an overlong UTF-8 form", with(",\"tags\":[\"\xc0\x80\"]"), Expect::Neither},
      {"a UTF-8 surrogate", with(",\"tags\":[\"\xed\xa0\x80\"]"), Expect::Neither},
      {"a cut UTF-8 character", with(",\"tags\":[\"\xe2\x82\"]"), Expect::Neither},
      {"invalid UTF-8 in a name", with(",\"\xff\":1"), Expect::Neither},
      {"a trailing comma in an object", with(","), Expect::Neither},
      {"a trailing comma in an array", with(R"(,"tags":["x",])"), Expect::Neither},
      {"a missing colon", with(R"(,"small" 1)"), Expect::Neither},
      {"text after the value", with("") + " {}", Expect::Neither},
      {"an unterminated string", R"({"text":"a)", Expect::Neither},
      {"a cut object", R"({"text":"a","count":1)", Expect::Neither},
      {"nothing", "", Expect::Neither},
      {"nesting past the depth limit", with(R"(,"any":)" + std::string(200, '[') + std::string(200, ']')),
       Expect::Neither},
      {"a record of another shape", "[[]]", Expect::Neither},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = read_both(kSample, c.text);
    // Both flags follow from `expect`: Both means true and true, TreeOnly means tree alone,
    // Neither means false and false. EXPECT rather than ASSERT lets the remaining cases run after
    // a mismatch.
    EXPECT_EQ(r.tree, c.expect != Expect::Neither);
    EXPECT_EQ(r.text, c.expect == Expect::Both);
    // With one path refusing there is no pair to compare, and a wrong refusal has already been
    // reported above.
    if (r.text && r.tree) {
      EXPECT_EQ(r.from_text, r.from_tree);
    }
  }
}

TEST(TextRecord, RepeatedMapKeyAndNestedValuesMatchTheTree) {
  const auto r = read_both(kSample, with(R"(,"counts":{"a":1,"b":3,"a":2},"inners":[{"name":"\u00e9","size":7}])"));
  ASSERT_TRUE(r.text);
  EXPECT_EQ(r.from_text.counts, (std::map<std::string, std::uint64_t>{{"a", 2}, {"b", 3}}));
  // ASSERT, because the next line indexes the first element.
  ASSERT_EQ(r.from_text.inners.size(), 1u);
  EXPECT_EQ(r.from_text.inners[0].name, "\xc3\xa9");
}

TEST(TextRecord, WritesTheTextOfTheWrittenValue) {
  Sample full;
  // Holds a quote, a backslash, controls with and without a short escape, DEL, and UTF-8
  // characters of two and four bytes.
  full.text = std::string("quote \" backslash \\ controls \b\f\n\r\t \x01\x1f del \x7f ") + "\xc3\xa9\xf0\x9f\x98\x80";
  // The largest value, whose 20 digits are the most that a 64-bit count can need.
  full.count = UINT64_MAX;
  full.small = 17;
  full.flag = true;
  full.id = *domain::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  full.tags = {"", "t", "long enough to leave the short string room"};
  full.color = Color::Green;
  full.inner = Inner{"i", 1};
  full.spare = Inner{"s\"", 2};
  full.inners = {Inner{"a", 0}, Inner{"b", 3}};
  // std::map sorts its keys, so "a\n" is written before "z" although it is listed second. Its
  // newline makes a map key go through escaping as well.
  full.counts = {{"z", 1}, {"a\n", 2}};
  full.extra = 5;
  full.quiet = 6;
  full.any = Value(std::string("kept"));
  full.plain = Inner{"p", 4};

  Sample least;  // none written as null or left out, defaults left out

  for (const Sample* sample : {&full, &least}) {
    // Text already in the string shows that write_text appends and leaves what was there alone.
    // These six bytes are cut off again by substr(6) before reading back.
    std::string text = "prefix";
    ASSERT_TRUE(kSample.write_text(*sample, text));
    EXPECT_EQ(text, "prefix" + *write(kSample.write(*sample)));
    // And it reads back, through the text path, as the same record.
    const auto back = read_both(kSample, text.substr(6));
    EXPECT_TRUE(back.tree);
    // Holds for `least` only. `full` sets `any` and `plain`, which the cursor leaves to the tree,
    // so for it only the tree reading is required.
    if (!sample->any && !sample->plain) {
      EXPECT_TRUE(back.text);
      EXPECT_EQ(back.from_text, *sample);
    }
  }
}

// The names hold a quote, a backslash and a newline, so their written form differs from the
// declared one and a byte for byte compare cannot match them. Reading has to resolve the escapes
// first and compare afterwards.
TEST(TextRecord, NamesThatNeedEscapesAreWrittenAndReadAlike) {
  constexpr auto kOdd = record_exact<Inner>({}, field::required("na\"me", &Inner::name, kind::text),
                                            field::required("si\\ze\n", &Inner::size, kind::u64));
  const Inner inner{"x", 3};
  std::string text;
  ASSERT_TRUE(kOdd.write_text(inner, text));
  EXPECT_EQ(text, *write(kOdd.write(inner)));
  // The spelled-out text catches an error that both writers might share, which the comparison
  // before it would let through.
  EXPECT_EQ(text, R"({"na\"me":"x","si\\ze\n":3})");
  TextCursor cursor(text);
  Inner back;
  ASSERT_TRUE(kOdd.read_text(cursor, back));
  EXPECT_EQ(back, inner);
}

// Strings are scanned several bytes at a time: a byte that ends a plain run
// is found in every place of strings longer and shorter than a block.
TEST(TextRecord, EveryPlaceOfAByteToEscapeInStringsOfEveryLength) {
  // A quote, a backslash, two controls, DEL, characters of two and three bytes, and two bytes that
  // are not valid UTF-8 on their own: FF, and the continuation byte 80.
  const std::string specials[] = {"\"", "\\", "\n", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xff", "\x80"};
  for (std::size_t length = 0; length <= 40; ++length) {
    // `at` runs up to and including `length`, so the special also stands first, last and alone.
    // Over all lengths that makes 861 places for each special.
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& special : specials) {
        const Inner inner{std::string(at, 'a') + special + std::string(length - at, 'b'), 1};
        std::string text;
        // Must succeed for the invalid UTF-8 specials too; the next line then requires the same
        // bytes from both writers.
        ASSERT_TRUE(kInnerRecord.write_text(inner, text));
        ASSERT_EQ(text, *write(kInnerRecord.write(inner))) << length << " " << at;
        // Raw, the same bytes are read as the tree reads them.
        const std::string raw = R"({"name":")" + inner.name + R"(","size":1})";
        // The tree decides what is expected, since the outcome depends on the place and not just
        // on the byte. A backslash before a b reads as the valid escape \b, while a backslash at
        // the end escapes the closing quote and breaks the text.
        auto tree = parse_record_text(raw);
        TextCursor cursor(raw);
        Inner read;
        const bool direct = kInnerRecord.read_text(cursor, read) && cursor.at_end();
        ASSERT_EQ(direct, tree.has_value()) << length << " " << at;
        if (direct) {
          // `direct` being true means the tree exists, by the assertion above, so it can be
          // dereferenced.
          ASSERT_EQ(read, *kInnerRecord.read(*tree));
        }
      }
    }
  }
}

// Numbers of the signed and float kinds, and a record that keeps what it
// does not declare: read from text only where the tree reads the same.
struct Measure {
  // `others` holds members the description does not declare, and `level` tells an absent float
  // from zero.
  std::int64_t at = 0;
  std::optional<float> level;
  std::map<std::string, Value> others;
  bool operator==(const Measure&) const = default;
};

constexpr auto kMeasure = record<Measure>({.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore},
                                          field::required("at", &Measure::at, kind::i64),
                                          field::optional("level", &Measure::level, kind::float32),
                                          field::kept(&Measure::others, kept_map));

TEST(TextRecord, SignedAndFloatNumbersAndKeptMembersMatchTheTree) {
  // 16777217 is 2^24 + 1, the first whole number a float cannot hold, so both paths must round it
  // alike. 1e39 exceeds a float but not a double. 1e-400 and 1e400 both make TextCursor::number
  // answer false, as std::from_chars reports them out of range; the tree takes the first and
  // refuses the second. For -0 the cursor gives plain zero, as an integer, while -0.0 goes through
  // from_chars and keeps its sign.
  const std::vector<Case> cases = {
      {"an integer and a fraction", R"({"at":5,"level":0.9})", Expect::Both},
      {"the largest signed integer", R"({"at":9223372036854775807})", Expect::Both},
      {"integers as floats", R"({"at":0,"level":16777217})", Expect::Both},
      {"a negative float and an exponent", R"({"at":1,"level":-2.5e-3})", Expect::Both},
      {"minus zero as a float", R"({"at":1,"level":-0})", Expect::Both},
      {"minus zero as a fraction", R"({"at":1,"level":-0.0})", Expect::Both},
      {"past the largest float", R"({"at":1,"level":1e39})", Expect::Both},
      {"a negative integer past 64 bits", R"({"at":1,"level":-18446744073709551617})", Expect::Both},
      {"null for no level", R"({"at":1,"level":null})", Expect::Both},

      {"a negative signed integer", R"({"at":-5})", Expect::TreeOnly},
      {"below the double range", R"({"at":1,"level":1e-400})", Expect::TreeOnly},
      {"an undeclared member is kept", R"({"at":1,"note":{"x":[1]}})", Expect::TreeOnly},

      {"past the signed range", R"({"at":9223372036854775808})", Expect::Neither},
      {"past the double range", R"({"at":1,"level":1e400})", Expect::Neither},
      {"a fraction for an integer", R"({"at":1.5})", Expect::Neither},
      {"a number without digits", R"({"at":1,"level":-})", Expect::Neither},
      {"a fraction without digits", R"({"at":1,"level":1.})", Expect::Neither},
      {"an exponent without digits", R"({"at":1,"level":1e+})", Expect::Neither},
      {"a leading zero", R"({"at":1,"level":01})", Expect::Neither},
      {"a text for a number", R"({"at":1,"level":"1"})", Expect::Neither},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = read_both(kMeasure, c.text);
    EXPECT_EQ(r.tree, c.expect != Expect::Neither);
    EXPECT_EQ(r.text, c.expect == Expect::Both);
    if (r.text && r.tree) {
      EXPECT_EQ(r.from_text, r.from_tree);
      // The same float bits, minus zero included.
      ASSERT_EQ(r.from_text.level.has_value(), r.from_tree.level.has_value());
      // 0.0 and -0.0 compare equal, so the record comparison above cannot tell them apart and the
      // sign is checked by itself.
      if (r.from_text.level) {
        EXPECT_EQ(std::signbit(*r.from_text.level), std::signbit(*r.from_tree.level));
      }
    }
  }
}

// JSON has no spelling for infinity, so writing must fail and not invent one. The value sits
// inside `any`, which means the failure has to travel from a nested value up through the record's
// writer, on the text path as on the Value path.
TEST(TextRecord, NotFiniteFloatsHaveNoText) {
  Sample sample;
  sample.any = Value::float64(std::numeric_limits<double>::infinity());
  std::string text;
  EXPECT_FALSE(kSample.write_text(sample, text));
  EXPECT_FALSE(write(kSample.write(sample)).has_value());
}

}  // namespace
}  // namespace core::json
