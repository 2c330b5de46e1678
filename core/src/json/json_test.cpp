/*
 * Checks the JSON reader, the writer and the member helpers, mostly by running tables of small
 * texts through them. Expected results come from literals in the tables, from simple references
 * built in the tests, or from a second path such as reference_parse or write itself. The reader
 * and writer also serve as tools for the other tests: parse builds the trees that the helpers
 * take, and write turns trees into text that can be compared. Where later lines need a result, an
 * ASSERT on it ends the test first, while EXPECT lets a table run on to its next case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "json/escape.h"
#include "json/fields.h"
#include "json/parse.h"
#include "json/testing/reference_parse.h"
#include "json/write.h"

namespace core::json {
namespace {

// The text is exactly `levels` deep: nested(2) is [[]]. The count must not be negative, since it
// becomes an unsigned string length, and nested(0) is an empty text, which is not JSON.
std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Only white space may follow the value, so a second {} fails. A comma promises another member or
// element, which is why both trailing commas fail. In 01 the number ends after the 0, and the 1 is
// left over as text after the value.
TEST(JsonParse, AcceptsExactlyOneValueWithTrailingWhiteSpace) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {" {\"a\":1} \t\r\n", true},
      {"{} {}", false},
      {"{}x", false},
      {"", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"/* c */ {}", false},
      {"{'a':1}", false},
      {"\"\\ud800\"", false},          // lone surrogate escape
      {"\"\\ud83d\\ude00\"", true},    // surrogate pair
      {"\"\xff\"", false},             // invalid UTF-8 inside a string
      {"\"a\x01\"", false},            // raw control character
      {"NaN", false},
      {"01", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(JsonParse, DepthLimitCountsArraysAndObjects) {
  // The reader refuses a bracket when as many containers as the limit are already open. With 127
  // as the limit, the 127th bracket finds 126 open and passes, and the 128th finds 127 open and
  // fails.
  EXPECT_TRUE(parse(nested(127), kCommandDepth));
  EXPECT_FALSE(parse(nested(128), kCommandDepth));
  EXPECT_TRUE(parse(nested(128), kRecordDepth));
  EXPECT_FALSE(parse(nested(129), kRecordDepth));
  // Deep input fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(parse(nested(200000), kRecordDepth));
}

// A writer's check of depth agrees with the reader at the limit: brackets
// inside strings, escaped quotes included, are not levels.
TEST(JsonParse, NestedWithinAgreesWithTheReadersDepth) {
  // Each level is an object whose name holds a bracket, an escaped quote and a brace. A count that
  // ended the name at the escaped quote would take the brace after it for a level. `inner` must be
  // a scalar for the depth to be exactly `levels`.
  const auto in_objects = [](int levels, const std::string& inner) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"k[\"{":)";
    return text + inner + std::string(static_cast<std::size_t>(levels), '}');
  };
  const std::string brackets = R"("[[{\\\"[{")";  // a string that ends in an escaped reverse solidus
  for (const unsigned limit : {kCommandDepth, kRecordDepth}) {
    // Runs from two levels below the limit to one above it, so both answers occur for each kind of
    // text.
    for (int levels = static_cast<int>(limit) - 2; levels <= static_cast<int>(limit) + 1; ++levels) {
      // All three texts are `levels` deep. The last one spends a level on its outer array, hence
      // levels - 1 inside, and puts the bracket string before the real nesting, where a miscount
      // would carry over.
      for (const std::string& text : {nested(levels), in_objects(levels, brackets),
                                      "[" + brackets + "," + nested(levels - 1) + "]"}) {
        // The two can agree only on well-formed text: nested_within counts brackets and does not
        // check syntax, so it would accept [1,] where parse refuses.
        EXPECT_EQ(nested_within(text, limit), parse(text, limit).has_value()) << limit << " " << text;
      }
    }
  }
}

// Containers beyond the depth are read as JSON and kept as null; text that
// is not JSON fails at any depth, as the plain reading does.
TEST(JsonParse, PrunedReadingKeepsWhatIsWithinTheDepth) {
  // With a depth of 3, the root is level 1, params is level 2 and the array at "a" is level 3, so
  // everything inside that array shrinks to one null. Under "z" the array is level 2 and nested(3)
  // starts at level 3, which leaves [[null]].
  const std::string deep = R"({"id":7,"params":{"a":)" + nested(200000) + R"(,"b":[{"c":{}},"x"]},"z":[)" +
                           nested(3) + "]}";
  struct Case {
    std::string text;
    bool ok;
    bool pruned;
    const char* compact;  // the value read, for texts read
  };
  // The depth is tested before a container is looked into, so even an empty one at level 4 becomes
  // null and sets `pruned`. The refused texts have their faults inside the part passed over, after
  // it, or in brackets left open there.
  const Case cases[] = {
      {deep, true, true, R"({"id":7,"params":{"a":[null],"b":[null,"x"]},"z":[[null]]})"},
      {R"({"a":[1,{"b":2}]})", true, false, R"({"a":[1,{"b":2}]})"},
      {R"({"a":[1,[[]]]})", true, true, R"({"a":[1,[null]]})"},
      {R"({"a":[1,[[3]]]})", true, true, R"({"a":[1,[null]]})"},
      {R"({"a":[1,[{"k" : [ true , null , -1.5e3 , "\u00e9" ] }]]})", true, true, R"({"a":[1,[null]]})"},
      {R"({"a":[1,[[1,]]]})", false, false, nullptr},
      {R"({"a":[1,[{"k" 1}]]})", false, false, nullptr},
      {R"({"a":[1,[{1:1}]]})", false, false, nullptr},
      {R"({"a":[1,[["\x01"]]]})", false, false, nullptr},
      {R"({"a":[1,[[nul]]]})", false, false, nullptr},
      {R"({"a":[1,[[1]}]})", false, false, nullptr},
      {R"({"a":[1,[[1])", false, false, nullptr},
      {"{\"a\":" + std::string(200000, '[') + "}", false, false, nullptr},
      {deep + "x", false, false, nullptr},
  };
  for (const Case& c : cases) {
    const auto read = parse_pruned(c.text, 3);
    // Only the first 60 characters are printed, because some of these texts hold hundreds of
    // thousands of brackets.
    ASSERT_EQ(read.has_value(), c.ok) << c.text.substr(0, 60);
    // A refused text has no value to look at, and its `compact` is nullptr.
    if (!read) continue;
    EXPECT_EQ(read->pruned, c.pruned) << c.text.substr(0, 60);
    EXPECT_EQ(*write(read->value), c.compact) << c.text.substr(0, 60);
    // When nothing was pruned, the text lies within the depth, so the plain reading with the same
    // limit has to accept it too.
    if (!c.pruned) EXPECT_TRUE(parse(c.text, 3).has_value()) << c.text;
  }
}

// `end` counts from the start of the text, leading white space included, and stops right after the
// value. In the second case three white space characters and {} give 5, and the newline after "x"
// is not counted.
TEST(JsonParse, PrefixReadsTheFirstValueAndWhereItEnds) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t end;
    const char* compact;
  } cases[] = {
      {"{\"a\":[1,2]} tail", true, 11, "{\"a\":[1,2]}"},
      {" \n {}{}", true, 5, "{}"},
      {"12abc", true, 2, "12"},
      {"\"x\"\n", true, 3, "\"x\""},
      {"truex", true, 4, "true"},
      {"{\"a\":1", false, 0, ""},
      {"  ", false, 0, ""},
      {"x{}", false, 0, ""},
      {"\xEF\xBB\xBF{}", false, 0, ""},  // a byte order mark only starts a whole text
  };
  for (const Case& c : cases) {
    auto read = parse_prefix(c.text);
    ASSERT_EQ(read.has_value(), c.ok) << c.text;
    // For refused texts `end` and `compact` are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(read->end, c.end) << c.text;
    EXPECT_EQ(write(read->value), c.compact) << c.text;
  }
  // The default depth admits 128 levels. The two brackets left over do no harm, because reading
  // stops when the outermost container closes.
  EXPECT_TRUE(parse_prefix(nested(128) + "]]"));
  EXPECT_FALSE(parse_prefix(nested(129)));
}

// The reader gives what the reference path (nlohmann's SAX parser) gives:
// the same value, or a refusal from both. The fuzz target compares at
// large; these are the edges that matter most.
TEST(JsonParse, AgreesWithTheReferencePath) {
  // Texts with a zero byte are built with an explicit length, since a plain literal would end at
  // that byte and the case would test something else. Among the numbers, 1e-400 underflows to a
  // zero that is kept, while 1e400 and the 400 nines have no finite value and are refused.
  const std::string cases[] = {
      "[0,-0,1,-1,1.0,-0.0,1e0,1E+2,-3.5e-7,0.1,1e308,1e-400,-1e-400,5e-324,2.4703282292062328e-324]",
      "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
      "123456789012345678901234567890123456789", std::string(400, '9'), "1e400", "-1e400",
      "1.", ".5", "-", "-a", "1e", "1e+", "+1", "00", "-01", "0x10", "1.5e3.2", "Infinity", "-NaN",
      R"({"a\"b":"\\\/\b\f\n\r\t","u":"\u0000\u00E9\ud83d\ude00\uDBFF\uDFFF"})",
      R"("\ud800")", R"("\ud800\u0041")", R"("\udc00")", R"("\ud800\ud800")", R"("\u12")", R"("\u12g4")",
      R"("\x")", "\"\x7f\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xc0\xaf\"", "\"\xe0\x80\xaf\"",
      "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf8\x88\x80\x80\x80\"", "\"\xc3\"", "\"\xe2\x82\"",
      "\"a\tb\"", "\"unterminated", "\"a very long text that is longer than a word\\n with an escape\"",
      "\"a plain run of over sixteen bytes\\\"then another one of over sixteen \xc3\xa9 bytes\\u00e9\\t and a tail\"",
      "\"a plain run of over sixteen bytes\\\"then one unterminated",
      "\xef\xbb\xbf{}", "\xef\xbb\xbf", "\xef\xbb{}", " \xef\xbb\xbf{}", "\xef\xbb\xbf \t[1]\r\n",
      std::string("{}\0", 3), std::string("[1,\0]", 5), std::string("\"a\0\"", 4),
      "true", "tru", "truex", "nul", "null ", "false", " [ 1 , { \"a\" : [ ] } ] ",
      "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{1:2}", "{\"a\":1 \"b\":2}", "[1 2]", "[", "]", "{", "}", "[}", "{]",
      "{\"a\":1,\"a\":{\"a\":[]},\"\\u0061\":null}", "[[],[[]],{},{\"\":{}}]",
      nested(126), nested(127), nested(128), nested(129), std::string(128, '[') + "1" + std::string(128, ']'),
  };
  for (const std::string& text : cases) {
    // The limit of 2 makes depth matter for short cases too: [[],[[]],{},{"":{}}] is three levels
    // deep, so it is read under the larger limits and refused here.
    for (const unsigned depth : {kCommandDepth, kRecordDepth, 2u}) {
      const auto fast = parse(text, depth);
      const auto reference = testing::reference_parse(text, depth);
      // Only acceptance is compared, not the wording of the two errors.
      ASSERT_EQ(fast.has_value(), reference.has_value()) << text << " at depth " << depth;
      if (fast) {
        EXPECT_EQ(*fast, *reference) << text;
        EXPECT_EQ(write(*fast), write(*reference)) << text;
      }
    }
  }
}

// A fraction or an exponent makes a float whatever the value is, so 1.0 and 1e0 are floats while 1
// is an integer.
TEST(JsonParse, IntegersAreToldFromFloatsBySpelling) {
  auto v = parse("[1, 1.0, 1e0, -1, 18446744073709551615, 18446744073709551616, "
                 "-9223372036854775808, -9223372036854775809, -0]");
  ASSERT_TRUE(v);
  const Array& a = v->as_array();
  EXPECT_EQ(a[0].to_u64(), 1u);
  EXPECT_TRUE(a[1].is_float());
  EXPECT_TRUE(a[2].is_float());
  EXPECT_EQ(a[3].to_i64(), -1);
  // An integer is given only in a type that can hold it: -1 has no unsigned form, and
  // 18446744073709551615 has no signed one.
  EXPECT_FALSE(a[3].to_u64());
  EXPECT_EQ(a[4].to_u64(), 18446744073709551615u);
  EXPECT_FALSE(a[4].to_i64());
  EXPECT_TRUE(a[5].is_float());  // beyond 64 bits: no longer an integer
  // The magnitude here is one more than INT64_MAX, which is allowed only with a minus sign. The
  // next number goes one further and becomes a float.
  EXPECT_EQ(a[6].to_i64(), INT64_MIN);
  EXPECT_TRUE(a[7].is_float());
  // The reader drops the sign of an integer zero, so -0 can be read as unsigned. With a fraction,
  // -0.0 stays a float and keeps its sign.
  EXPECT_EQ(a[8].to_u64(), 0u);
}

TEST(JsonParse, KeepsMembersInTextOrderWithRepeatsAndResolvedNames) {
  auto v = parse(R"({"b":1,"\u0061":2,"b":3})");
  ASSERT_TRUE(v);
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].name, "b");
  EXPECT_EQ(o[1].name, "a");
  EXPECT_EQ(o[2].name, "b");
  // find gives the last of several members with the same name, here 3 and not 1.
  EXPECT_EQ(v->find("b")->to_u64(), 3u);
  // The repeated name keeps the place of its first member and takes the value of its last, so "b"
  // still comes before "a".
  EXPECT_EQ(write(last_member_wins(*v)), R"({"b":3,"a":2})");
}

// Members are paired by name at every level, but repeats of one name must keep their order among
// themselves, and array elements count by position. The integer 1 and the float 1.0 are different
// values.
TEST(JsonValue, EqualByNameMatchesMembersWhereverTheyStand) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"b":1,"a":{"y":null,"x":[{"q":1,"p":2}]}})", R"({"a":{"x":[{"p":2,"q":1}],"y":null},"b":1})", true},
      {R"({"a":1,"b":2})", R"({"a":1,"b":3})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1,"a":2})", R"({"a":2,"a":1})", false},
      {R"({"a":1,"b":0,"a":2})", R"({"b":0,"a":1,"a":2})", true},
      {R"([{"a":1},{"b":2}])", R"([{"b":2},{"a":1}])", false},
      {R"({"n":1})", R"({"n":1.0})", false},
      {R"([1,2])", R"([1,2,3])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equal_by_name(*parse(c.a), *parse(c.b)), c.equal) << c.a << " " << c.b;
    // The comparison must not depend on which side comes first. A check that only looked up the
    // members of the left side would take {"a":1} as equal to {"a":1,"b":2}.
    EXPECT_EQ(equal_by_name(*parse(c.b), *parse(c.a)), c.equal) << c.b << " " << c.a;
  }
}

TEST(JsonWrite, DeclaredAndSortedOrders) {
  Value inner = Value::object();
  inner.set("z", 1);
  inner.set("\xc3\xa9", 2);  // byte order puts U+00E9 after ASCII
  inner.set("A", 3);
  Value outer = Value::object();
  outer.set("ok", true);
  outer.set("data", inner);
  EXPECT_EQ(write(outer), R"({"ok":true,"data":{"z":1,"é":2,"A":3}})");
  // Sorting reaches the inner object as well. Bytes have to be compared as unsigned: 0xC3 taken as
  // a signed char is negative and would put é before A.
  EXPECT_EQ(write(outer, MemberOrder::Sorted), R"({"data":{"A":3,"z":1,"é":2},"ok":true})");
}

// Objects of every size around the few that are ordered in place, their
// members declared backwards, in order, or mixed, with repeated names: the
// sorted text orders them by the bytes of their names, repeats in their
// declared order, as a reference stable sort does.
TEST(JsonWrite, SortedOrderAtEverySizeKeepsRepeatsInTheirOrder) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{15}, std::size_t{16},
                                 std::size_t{17}, std::size_t{40}}) {
    for (const int shape : {0, 1, 2}) {
      Object members;
      for (std::size_t i = 0; i < size; ++i) {
        // Shape 2 yields the keys 0, 2, 4, 1, 3 over and over, so names repeat from the sixth
        // member on.
        const std::size_t key = shape == 0 ? size - i : shape == 1 ? i : (i * 7) % 5;
        // Keys from 10 up keep their last digit and gain a two-byte letter, so 13 and 23 share a
        // name that extends the one of 3. The value is the declared position, which makes a
        // swapped pair of repeats visible in the text.
        members.push_back(Member{"k" + std::to_string(key % 10) + (key >= 10 ? "\xc3\xa9" : ""),
                                 Value(static_cast<std::uint64_t>(i))});
      }
      std::vector<const Member*> reference;
      // These pointers lead into `members`, which must not grow after this point.
      for (const Member& member : members) reference.push_back(&member);
      std::stable_sort(reference.begin(), reference.end(),
                       [](const Member* a, const Member* b) { return a->name < b->name; });
      std::string expected = "{";
      for (const Member* member : reference) {
        // A size above 1 means that a member already follows the opening brace.
        if (expected.size() > 1) expected += ',';
        expected += *write(Value(member->name)) + ":" + *write(member->value);
      }
      expected += "}";
      const Value object(members);
      EXPECT_EQ(write(object, MemberOrder::Sorted), expected) << size << " members, shape " << shape;
      // Inside an array, the object must be sorted just as it is at the top.
      EXPECT_EQ(write(Value(Array{object}), MemberOrder::Sorted), "[" + expected + "]");
    }
  }
}

TEST(JsonWrite, EscapesControlCharactersOnly) {
  // The length of 13 keeps the zero byte and the z behind it. The quote and the reverse solidus
  // are escaped as well, while the solidus, 0x7F and the UTF-8 bytes pass through unchanged.
  Value v(std::string("a\"\\/\n\t\x01\x1f\x7f\xc3\xa9\0z", 13));
  EXPECT_EQ(write(v), "\"a\\\"\\\\/\\n\\t\\u0001\\u001f\x7f\xc3\xa9\\u0000z\"");
}

// Every byte value at every place of a text longer than two words: the
// escapes agree with a byte-by-byte reference, written whole or in pieces.
TEST(JsonWrite, EscapesAgreeWithAByteByByteReferenceAtEveryPlace) {
  const auto reference = [](const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
      // escaped as if they were control characters.
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (byte >= 0x20) {
        out += c;
      } else if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
        out += '\\';
        out += c == '\b' ? 'b' : c == '\f' ? 'f' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      } else {
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
    }
    return out + "\"";
  };
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'x');
      text[at] = static_cast<char>(byte);
      // A second copy nine bytes on puts two special bytes into one text, for example at 3 and 12,
      // so the run between two escapes is checked too.
      if (at + 9 < text.size()) text[at + 9] = static_cast<char>(byte);
      ASSERT_EQ(write(Value(text)), reference(text)) << byte << " at " << at;
      std::string joined;
      PieceWriter writer([&](std::string_view part) { joined.append(part); }, 3);
      writer.string(text);
      // The last part may still be waiting in the writer, so `joined` is complete only after the
      // flush.
      writer.flush();
      ASSERT_EQ(joined, reference(text)) << byte << " at " << at;
    }
  }
}

TEST(JsonWrite, EscapedSizeIsWhatTheWriterWritesBetweenTheQuotes) {
  const std::string cases[] = {
      "",
      "plain words",
      std::string("a\"\\/\n\t\x01\x1f\x7f\xc3\xa9\0z", 13),
      "\b\f\r\x0b\x1b",
      "\xe2\x80\xa8 \xf0\x9f\x99\x82 \xff\xc3",  // line separator, emoji, ill-formed bytes
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(escaped_size(text) + 2, write(Value(text))->size()) << text;
  }
}

TEST(JsonWrite, FloatSpellings) {
  // The same float has two spellings: widened, it shows the digits of the double it converts to,
  // and as a float32 it shows just enough digits to give the same float again.
  EXPECT_EQ(write(Value::float32_widened(0.1f)), "0.10000000149011612");
  EXPECT_EQ(write(Value::float32(0.1f)), "0.1");
  EXPECT_EQ(write(Value::float64(0.25)), "0.25");
  // The .0 matters, because a bare 1 would be read back as an integer.
  EXPECT_EQ(write(Value::float64(1.0)), "1.0");
  EXPECT_EQ(write(Value::float64(-3.5e-7)), "-3.5e-07");
  // JSON has no spelling for infinity, so the write fails and yields no text.
  EXPECT_FALSE(write(Value::float64(std::numeric_limits<double>::infinity())));
  // Every float spelling reads back as a float of the same value.
  for (double d : {1.0, 0.1, 1e20, 123456789.0, 5e-324}) {
    auto back = parse(*write(Value::float64(d)));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->is_float());
    EXPECT_EQ(back->as_float().value, d);
  }
}

TEST(JsonWrite, RoundTripsIntegersAtTheEdges) {
  const char* text = "[0,-1,18446744073709551615,-9223372036854775808]";
  EXPECT_EQ(write(*parse(text)), text);
}

TEST(JsonWrite, PiecesJoinToTheWholeText) {
  const std::string long_text(50, 'x');
  // "b" stands before "a" here, so the sorted text differs from the declared one and a writer that
  // ignored the order would be noticed.
  const Value value = *parse(R"({"b":[1,"\u0001)" + long_text + R"(",{"d":null,"c":2.5}],"a":")" + long_text + "\"}");
  // A piece of 1 byte gives the most cuts, and the largest size exceeds the whole text, so there
  // the end arrives only with the flush.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    std::string joined;
    std::size_t largest = 0;
    PieceWriter writer([&](std::string_view part) {
      joined.append(part);
      largest = std::max(largest, part.size());
    }, piece);
    // The caller supplies the brackets and commas between the pieces, and the result is JSON only
    // if they are put in the right places.
    writer.punctuation("[");
    writer.string(long_text + "\"");
    writer.punctuation(",");
    ASSERT_TRUE(writer.value(value, MemberOrder::Sorted));
    writer.punctuation("]");
    writer.flush();
    EXPECT_EQ(joined, "[" + *write(Value(long_text + "\"")) + "," + *write(value, MemberOrder::Sorted) + "]");
    // A long string is cut rather than held whole.
    if (piece == 7) {
      // Both long strings have 50 plain characters in a row, so parts below 30 bytes show that
      // they were split.
      EXPECT_LT(largest, 30u);
    }
  }
  PieceWriter writer([](std::string_view) {});
  // A value that cannot be written is reported by the return value here too.
  EXPECT_FALSE(writer.value(Value::float64(std::numeric_limits<double>::infinity()), MemberOrder::Declared));
}

// The writer for secrets grows its buffer by hand; the text it makes must
// be write()'s, however the growth falls.
TEST(JsonWrite, SecretTextIsTheWrittenText) {
  const std::string audio(42'668, 'Q');
  std::vector<Value> values = {Value(), Value(""), Value(std::string(15, 'a')), Value(std::string(16, 'a')),
                               *parse(R"({"op":"open","key_base64":"a2V5\u0000\n","config":{}})")};
  Value append = Value::object();
  append.set("op", "append");
  append.set("id", "R");
  append.set("sequence", 59);
  append.set("pcm_base64", audio);
  values.push_back(append);
  Value many = Value::array();
  // Each quote takes two bytes once escaped, so the text outgrows its input: 36 quotes become 74
  // bytes with the ones around them. The changing lengths move the points where the buffer must
  // grow.
  for (int i = 0; i < 500; ++i) many.as_array().push_back(Value(std::string(std::size_t(i % 37), '"')));
  values.push_back(many);
  for (const Value& value : values) {
    EXPECT_EQ(write_secret(value), write(value)) << *write(value);
    EXPECT_EQ(write_secret(value, MemberOrder::Sorted), write(value, MemberOrder::Sorted)) << *write(value);
  }
  EXPECT_FALSE(write_secret(Value::float64(std::numeric_limits<double>::infinity())));
}

// The position of a name in this table is the index that at, required and optional take: 0 is id,
// 1 is start_ns and 2 is title.
constexpr std::string_view kNames[] = {"id", "start_ns", "title"};

// A declared name may be missing, as title is in the first case. A repeat is refused even with an
// equal value, an unknown name even with null, and names must match in case.
TEST(JsonFields, ObjectFormIsStrict) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"id":"x","start_ns":5})", true},
      {R"({"start_ns":5,"id":"x","title":null})", true},
      {R"({"id":"x","id":"x"})", false},
      {R"({"id":"x","ID":"y"})", false},
      {R"({"id":"x","extra":null})", false},
      {R"("x")", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fields::read(*parse(c.text), kNames).has_value(), c.ok) << c.text;
  }
}

TEST(JsonFields, ArrayFormMapsByPosition) {
  const Value value = *parse(R"(["x",5])");
  auto fields = Fields::read(value, kNames);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->at(0)->as_string(), "x");
  EXPECT_EQ(fields->at(1)->to_u64(), 5u);
  // An array may be shorter than the table, and the positions it does not reach read as absent.
  // One element more than there are names is refused.
  EXPECT_EQ(fields->at(2), nullptr);
  EXPECT_FALSE(Fields::read(*parse(R"(["x",5,"t",1])"), kNames));
  EXPECT_FALSE(Fields::read(*parse(R"(["x"])"), kNames, Shapes::ObjectOnly));
}

TEST(JsonFields, UnknownMembersMayBePassedOverButRepeatsNever) {
  auto v = parse(R"({"id":"x","other":1,"other":2})");
  // "other" appears twice and still passes, because it is not in the table. The refusal of repeats
  // below concerns the declared "id".
  EXPECT_TRUE(Fields::read(*v, kNames, Shapes::ObjectOnly, Unknown::Ignore));
  EXPECT_FALSE(Fields::read(*parse(R"({"id":"x","id":"y"})"), kNames, Shapes::ObjectOnly, Unknown::Ignore));
}

// Records that keep what a later version added: undeclared members once
// each (the later value wins), written back sorted after the declared ones.
TEST(JsonFields, UndeclaredMembersAreKeptOnceAndWrittenSorted) {
  // The repeated "z" stays in its first place, ahead of "b", but takes the later value 3.
  const Value value = *parse(R"({"z":1,"id":"x","b":{"k":1,"k":2},"z":3})");
  const Object kept = undeclared_members(value, kNames);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "z");
  EXPECT_EQ(kept[0].value.to_u64(), 3u);
  EXPECT_EQ(kept[1].value.as_object().size(), 2u);  // values stay as they stand
  // The array form has no member names, so it leaves nothing undeclared.
  EXPECT_TRUE(undeclared_members(*parse(R"(["x",1])"), kNames).empty());

  Object out{Member{"id", Value("x")}};
  Object extra = kept;
  extra.push_back(Member{"id", Value("shadow")});  // a declared name is never written twice
  extra.push_back(Member{"a", Value(1)});
  append_undeclared(out, extra, kNames);
  // One declared member and three extras: the "id" among the extras was dropped, and the others
  // follow sorted as a, b, z.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].name, "a");
  EXPECT_EQ(out[2].name, "b");
  EXPECT_EQ(out[3].name, "z");
}

TEST(JsonFields, RequiredAndOptionalMembers) {
  // Reading the fields accepts null for any member. Whether null will do is decided later, by
  // asking for the member as required or as optional.
  const Value value = *parse(R"({"id":null,"title":null})");
  auto fields = Fields::read(value, kNames);
  ASSERT_TRUE(fields);
  EXPECT_FALSE(fields->required(0));  // required may not hold null
  EXPECT_FALSE(fields->required(1));  // absent
  EXPECT_EQ(fields->optional(2), nullptr);
}

// The readers do not convert between kinds: 1.0 is no integer, "3" is no number and 0 is no
// boolean.
TEST(JsonFields, KindReaders) {
  auto v = *parse(R"([-1, 1.0, "3", 4294967296, 9223372036854775808, true, 0])");
  const Array& a = v.as_array();
  EXPECT_FALSE(read_u64(a[0]));
  EXPECT_TRUE(read_i64(a[0]));
  EXPECT_FALSE(read_u64(a[1]));
  EXPECT_FALSE(read_i64(a[1]));
  EXPECT_FALSE(read_u64(a[2]));
  // 4294967296 is one more than the largest 32-bit value, just as 9223372036854775808 below is one
  // more than the largest signed 64-bit value.
  EXPECT_FALSE(read_u32(a[3]));
  EXPECT_TRUE(read_u64(a[3]));
  EXPECT_FALSE(read_i64(a[4]));
  EXPECT_TRUE(read_bool(a[5]));
  EXPECT_FALSE(read_bool(a[6]));
}

TEST(JsonFields, Float32SaturatesBeyondItsRange) {
  // The last number is the largest float written out as a double, so it must come back as that
  // float and not as infinity. The integer 1 is accepted as well.
  const Value v = *parse("[1, 0.1, 1e300, -1e300, 3.4028234663852886e38]");
  const Array& a = v.as_array();
  EXPECT_EQ(*read_float32(a[0]), 1.0f);
  EXPECT_EQ(*read_float32(a[1]), 0.1f);
  EXPECT_EQ(*read_float32(a[2]), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*read_float32(a[3]), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(*read_float32(a[4]), std::numeric_limits<float>::max());
  EXPECT_FALSE(read_float32(Value("1")));
}

// A name counts as a plain string or as the only member of an object, whose value must then be
// null or an empty object. The result is the position in the list of names.
TEST(JsonFields, EnumerationForms) {
  struct Case {
    const char* text;
    std::optional<std::size_t> position;
  } cases[] = {
      {R"("idle")", 0},
      {R"("failed")", 2},
      {R"("Idle")", std::nullopt},
      {R"({"transcribing":null})", 1},
      {R"({"transcribing":{}})", 1},
      {R"({"transcribing":1})", std::nullopt},
      {R"({"idle":null,"failed":null})", std::nullopt},
      {R"(1)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_enum(*parse(c.text), {"idle", "transcribing", "failed"});
    // Position 0 is a valid answer, so a failed read becomes an empty optional and cannot be
    // mistaken for "idle".
    EXPECT_EQ(read ? std::optional<std::size_t>(*read) : std::nullopt, c.position) << c.text;
  }
}

}  // namespace
}  // namespace core::json
