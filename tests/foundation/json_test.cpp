// JSON read strictly and written in one layout: which texts are values and which are refused (with
// the byte the refusal names), what kind of number a text becomes, that what is written reads back
// as the same value, and that the limits hold before the parser does any work.
#include "platform/foundation/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace std::string_literals;

// The name becomes part of the GoogleTest test name, so it must be unique within its suite and
// made of letters, digits and underscores.
struct AcceptCase {
  const char* name;
  std::string text;
};

// Empty because the fixture only ties the test body to its parameter type; the rows come from the
// INSTANTIATE_TEST_SUITE_P call below.
class Accepts : public ::testing::TestWithParam<AcceptCase> {};

// Goes from text to value to text to value and compares the two values, not the texts, because the
// writer has a layout of its own: "[1E-2]" need not come back spelled that way. A row therefore
// fails if the parser refuses it, if the writer produces something the parser refuses, or if a
// value changes on the way.
TEST_P(Accepts, ReadsTheValueAndItsTextReadsBackTheSame) {
  Result<json::Value> parsed = json::parse(GetParam().text);
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  Result<json::Value> again = json::parse(parsed->text());
  ASSERT_TRUE(again.ok()) << again.status().message() << " in " << parsed->text();
  EXPECT_EQ(*again, *parsed) << parsed->text();
}

struct RejectCase {
  const char* name;
  // A std::string rather than a C string, so that rows with a zero byte, written with the s
  // suffix, keep their full length.
  std::string text;
  // Counted from 0, in bytes and not characters. In "[1 true]" the bracket is byte 0, the digit 1,
  // the space 2, and the "t" that should have been a comma is 3.
  size_t at;  // the byte the message names
};

class Rejects : public ::testing::TestWithParam<RejectCase> {};

// Checks the code and the position but not the words after it, so the explanation can be reworded
// without touching the rows.
TEST_P(Rejects, RefusesWithTheByteOfTheFault) {
  Result<json::Value> parsed = json::parse(GetParam().text);
  // The streamed text is evaluated only when the assertion fails, which is when there is a value
  // to print.
  ASSERT_FALSE(parsed.ok()) << parsed->text();
  EXPECT_EQ(parsed.status().code(), json::kParseError);
  // rfind with position 0 can match only at the start, so this is a prefix test. The colon after
  // the number matters: without it, an expected byte 1 would also accept a message that names byte
  // 12.
  EXPECT_EQ(parsed.status().message().rfind("at byte " + std::to_string(GetParam().at) + ": ", 0), 0u)
      << parsed.status().message();
}

// Turns the row's name into the std::string that GoogleTest expects from a name generator; both
// suites use it.
std::string caseName(const char* name) { return name; }

// Most cases below are from JSONTestSuite (github.com/nst/JSONTestSuite, test_parsing/, MIT licence,
// Copyright (c) 2016 Nicolas Seriot), named after their files: y_ must be read, n_ refused; a few of its
// i_ (either is allowed) are pinned to what this parser does.
INSTANTIATE_TEST_SUITE_P(
    Text, Accepts,
    ::testing::Values(
        AcceptCase{"y_array_arraysWithSpaces", "[[]   ]"}, AcceptCase{"y_array_empty_string", "[\"\"]"},
        AcceptCase{"y_array_heterogeneous", "[null, 1, \"1\", {}]"}, AcceptCase{"y_array_with_1_and_newline", "[1\n]"},
        AcceptCase{"y_array_with_leading_space", " [1]"},
        AcceptCase{"y_array_with_several_null", "[1,null,null,null,2]"}, AcceptCase{"y_number_0e_plus_1", "[0e+1]"},
        AcceptCase{"y_number_int_with_exp", "[20e1]"}, AcceptCase{"y_number_minus_zero", "[-0]"},
        AcceptCase{"y_number_real_capital_e_neg_exp", "[1E-2]"},
        AcceptCase{"y_number_real_fraction_exponent", "[123.456e78]"},
        AcceptCase{"y_number_real_pos_exponent", "[1e+2]"},
        AcceptCase{"y_number_double_close_to_zero",
                   "[-0.000000000000000000000000000000000000000000000000000000000000000000000000000001]"},
        AcceptCase{"y_object_basic", "{\"asd\":\"sdf\"}"}, AcceptCase{"y_object_empty_key", "{\"\":0}"},
        AcceptCase{"y_object_escaped_null_in_key", "{\"foo\\u0000bar\": 42}"},
        AcceptCase{"y_object_extreme_numbers", "{ \"min\": -1.0e+28, \"max\": 1.0e+28 }"},
        AcceptCase{"y_object_with_newlines", "{\n\"a\": \"b\"\n}"},
        AcceptCase{"y_string_1_2_3_bytes_UTF8_sequences", "[\"\\u0060\\u012a\\u12AB\"]"},
        AcceptCase{"y_string_accepted_surrogate_pairs", "[\"\\ud83d\\ude39\\ud83d\\udc8d\"]"},
        AcceptCase{"y_string_allowed_escapes", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]"},
        AcceptCase{"y_string_backslash_and_u_escaped_zero", "[\"\\\\u0000\"]"},
        AcceptCase{"y_string_comments", "[\"a/*b*/c/*d//e\"]"},
        AcceptCase{"y_string_escaped_noncharacter", "[\"\\uFFFF\"]"},
        AcceptCase{"y_string_last_surrogates_1_and_2", "[\"\\uDBFF\\uDFFF\"]"},
        AcceptCase{"y_string_nonCharacterInUTF8_U10FFFF", "[\"\xf4\x8f\xbf\xbf\"]"},
        AcceptCase{"y_string_reservedCharacterInUTF8_U1BFFF", "[\"\xf0\x9b\xbf\xbf\"]"},
        AcceptCase{"y_string_utf8", "[\"\xe2\x82\xac\xf0\x9d\x84\x9e\"]"},
        AcceptCase{"y_string_with_del_character",
                   "[\"a\x7f"
                   "a\"]"},
        AcceptCase{"y_structure_lonely_negative_real", "-0.1"}, AcceptCase{"y_structure_lonely_null", "null"},
        AcceptCase{"y_structure_string_empty", "\"\""}, AcceptCase{"y_structure_trailing_newline", "[\"a\"]\n"},
        AcceptCase{"y_structure_whitespace_array", " [] "}, AcceptCase{"i_number_real_underflow", "[123e-10000000]"},
        AcceptCase{"i_number_too_big_pos_int", "[100000000000000000000]"},
        AcceptCase{"DeepestNestingAllowed", std::string(32, '[') + std::string(32, ']')},
        AcceptCase{"AllWhitespace", " \t\r\n{ \t\r\n\"a\" \t\r\n: \t\r\n1 \t\r\n} \t\r\n"},
        AcceptCase{"LargestDouble", "1.7976931348623157e308"}, AcceptCase{"SmallestDenormal", "5e-324"}),
    [](const auto& info) { return caseName(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Text, Rejects,
    ::testing::Values(
        RejectCase{"n_array_1_true_without_comma", "[1 true]", 3},
        RejectCase{"n_array_colon_instead_of_comma", "[\"\": 1]", 3},
        RejectCase{"n_array_comma_after_close", "[\"\"],", 4}, RejectCase{"n_array_double_comma", "[1,,2]", 3},
        RejectCase{"n_array_extra_close", "[\"x\"]]", 5}, RejectCase{"n_array_extra_comma", "[\"\",]", 4},
        RejectCase{"n_array_incomplete", "[\"x\"", 4}, RejectCase{"n_array_inner_array_no_comma", "[3[4]]", 2},
        RejectCase{"n_array_invalid_utf8", "[\xff]", 1}, RejectCase{"n_array_just_minus", "[-]", 1},
        RejectCase{"n_array_missing_value", "[   , \"\"]", 4}, RejectCase{"n_array_star_inside", "[*]", 1},
        RejectCase{"n_incomplete_true", "[tru]", 1}, RejectCase{"n_multidigit_number_then_00", "123\0"s, 3},
        RejectCase{"n_number_minus_01", "[-01]", 1}, RejectCase{"n_number_minus_00_0", "[-00.0]", 1},
        RejectCase{"n_number_minus_2_dot", "[-2.]", 1}, RejectCase{"n_number_plus_1", "[+1]", 1},
        RejectCase{"n_number_0_dot_e1", "[0.e1]", 1}, RejectCase{"n_number_0_capital_E", "[0E]", 1},
        RejectCase{"n_number_1_0e_plus", "[1.0e+]", 1}, RejectCase{"n_number_NaN", "[NaN]", 1},
        RejectCase{"n_number_infinity", "[Infinity]", 1}, RejectCase{"n_number_minus_infinity", "[-Infinity]", 1},
        RejectCase{"n_number_hex_1_digit", "[0x1]", 2}, RejectCase{"n_number_minus_space_1", "[- 1]", 1},
        RejectCase{"n_number_with_leading_zero", "[012]", 1},
        RejectCase{"n_number_UFF11_fullwidth_digit_one", "[\xef\xbc\x91]", 1},
        RejectCase{"n_object_bad_value", "[\"x\", truth]", 6},
        RejectCase{"n_object_comma_instead_of_colon", "{\"x\", null}", 4},
        RejectCase{"n_object_double_colon", "{\"x\"::\"b\"}", 5}, RejectCase{"n_object_missing_key", "{:\"b\"}", 1},
        RejectCase{"n_object_missing_value", "{\"a\":", 5}, RejectCase{"n_object_non_string_key", "{1:1}", 1},
        RejectCase{"n_object_single_quote", "{'a':0}", 1}, RejectCase{"n_object_trailing_comma", "{\"id\":0,}", 8},
        RejectCase{"n_object_trailing_comment", "{\"a\":\"b\"}/**/", 9},
        RejectCase{"n_object_unquoted_key", "{a: \"b\"}", 1},
        RejectCase{"n_string_1_surrogate_then_escape", "[\"\\uD800\\\"]", 2},
        RejectCase{"n_string_escape_x", "[\"\\x00\"]", 2}, RejectCase{"n_string_incomplete_escape", "[\"\\\"]", 1},
        RejectCase{"n_string_invalid_unicode_escape", "[\"\\uqqqq\"]", 2},
        RejectCase{"n_string_octal_escape", "[\"\\012\"]", 2},
        RejectCase{"n_string_single_quote", "['single quote']", 1}, RejectCase{"n_string_unescaped_tab", "[\"\t\"]", 2},
        RejectCase{"n_string_unescaped_newline", "[\"new\nline\"]", 5},
        RejectCase{"n_string_unescaped_ctrl_char", "[\"a\0a\"]"s, 3},
        RejectCase{"n_string_no_quotes_with_bad_escape", "[\\n]", 1},
        RejectCase{"n_structure_UTF8_BOM_no_data", "\xef\xbb\xbf", 0}, RejectCase{"n_structure_no_data", "", 0},
        RejectCase{"n_single_space", " ", 1}, RejectCase{"n_structure_null_byte_outside_string", "[\0]"s, 1},
        RejectCase{"n_structure_object_with_comment", "{\"a\":/*comment*/\"b\"}", 5},
        RejectCase{"n_structure_double_array", "[][]", 2}, RejectCase{"n_structure_whitespace_formfeed", "[\f]", 1},
        RejectCase{"n_structure_unclosed_object", "{\"asd\":\"asd\"", 12},
        RejectCase{"n_structure_close_unopened_array", "1]", 1},
        RejectCase{"y_object_duplicated_key_refused_here", "{\"a\":\"b\",\"a\":\"c\"}", 9},
        RejectCase{"DuplicateAfterEscapes", "{\"a\":1,\"b\":2,\"\\u0061\":3}", 13},
        RejectCase{"i_structure_UTF8_BOM_empty_object", "\xef\xbb\xbf{}", 0},
        RejectCase{"i_string_UTF8_surrogate_UD800", "[\"\xed\xa0\x80\"]", 2},
        RejectCase{"i_string_overlong_sequence_2_bytes", "[\"\xc0\xaf\"]", 2},
        RejectCase{"OverlongThreeBytes", "[\"\xe0\x80\xaf\"]", 2},
        RejectCase{"OverlongFourBytes", "[\"\xf0\x80\x80\xaf\"]", 2},
        RejectCase{"i_string_not_in_unicode_range", "[\"\xf4\x90\x80\x80\"]", 2},
        RejectCase{"ByteAboveF4", "[\"\xf5\x80\x80\x80\"]", 2},
        RejectCase{"i_string_lone_utf8_continuation_byte", "[\"\x81\"]", 2},
        RejectCase{"i_string_truncated_utf8", "[\"\xe0\xff\"]", 2}, RejectCase{"TruncatedAtEnd", "\"\xe2\x82", 1},
        RejectCase{"i_string_1st_surrogate_but_2nd_missing", "[\"\\uDADA\"]", 2},
        RejectCase{"i_string_1st_valid_surrogate_2nd_invalid", "[\"\\uD888\\u1234\"]", 2},
        RejectCase{"i_string_lone_second_surrogate", "[\"\\uDFAA\"]", 2},
        RejectCase{"i_string_inverted_surrogates_U1D11E", "[\"\\uDd1e\\uD834\"]", 2},
        RejectCase{"i_number_real_pos_overflow", "[123123e100000]", 1},
        RejectCase{"i_number_real_neg_overflow", "[-123123e100000]", 1},
        RejectCase{"JustAboveLargestDouble", "1.8e308", 0},
        RejectCase{"NestedDeeperThan32", std::string(33, '[') + std::string(33, ']'), 32}),
    [](const auto& info) { return caseName(info.param.name); });

// What each text becomes: an integer stays exact as long as it fits; past that, or with a fraction or
// an exponent, it is a double.
TEST(JsonNumbers, IntegersStayExactUntilTheyDoNotFit) {
  struct Case {
    const char* text;
    // Empty when the value must be held as a double. The spelling decides and not the amount:
    // "2.0" is a whole number and still gives no integer.
    std::optional<int64_t> integer;
    // Expected from asNumber, which answers for integers as well. The largest int64_t has no exact
    // double and rounds up to 9223372036854775808, the same number as the row one above it, so
    // only the integer column tells those two rows apart.
    double number;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), 9223372036854775807.0},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), -9223372036854775808.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"-9223372036854775809", std::nullopt, -9223372036854775809.0},
      {"2.0", std::nullopt, 2},
      {"1e3", std::nullopt, 1000},
      {"1E+2", std::nullopt, 100},
      {"-1.5e-3", std::nullopt, -0.0015},
  };
  // The limits are not symmetric: -9223372036854775808 fits while the same digits without the sign
  // do not, so the sign has to be taken into account before a number is judged too large.
  for (const Case& c : cases) {
    Result<json::Value> v = json::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.status().message();
    EXPECT_EQ(v->asInteger(), c.integer) << c.text;
    EXPECT_EQ(v->asNumber(), c.number) << c.text;
  }
  // Below the smallest double, a number is zero (with its sign), not an error.
  Result<json::Value> tiny = json::parse("-1e-400");
  ASSERT_TRUE(tiny.ok()) << tiny.status().message();
  // The sign bit is checked directly because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(*tiny->asNumber()));
}

// A finite double must be written so that it reads back as a double: 2.0 keeps its ".0", and 1e+21
// is marked by its exponent. Negative zero needs "-0.0", since "-0" would read as the integer 0
// and lose its sign. JSON has no spelling for NaN or the infinities, so they are written as null.
TEST(JsonNumbers, DoublesAreWrittenShortestAndStayDoubles) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.1, "0.1\n"},
      {2.0, "2.0\n"},
      {-0.0, "-0.0\n"},
      {1e21, "1e+21\n"},
      {5e-324, "5e-324\n"},
      {1.7976931348623157e308, "1.7976931348623157e+308\n"},
      {std::numeric_limits<double>::quiet_NaN(), "null\n"},
      {std::numeric_limits<double>::infinity(), "null\n"},
      {-std::numeric_limits<double>::infinity(), "null\n"},
  };
  for (const Case& c : cases) {
    // The text of a lone value ends in a newline as well, and the parser takes that as trailing
    // whitespace.
    std::string text = json::Value(c.value).text();
    EXPECT_EQ(text, c.text);
    Result<json::Value> back = json::parse(text);
    ASSERT_TRUE(back.ok()) << text;
    // Finite values must survive unchanged. The others come back as null, so for them the round
    // trip does not restore the number.
    if (std::isfinite(c.value)) {
      EXPECT_FALSE(back->isInteger()) << text;
      // Needed beside the comparison below it, which would accept 0.0 in place of -0.0.
      EXPECT_EQ(std::signbit(*back->asNumber()), std::signbit(c.value)) << text;
      EXPECT_EQ(*back->asNumber(), c.value) << text;
    } else {
      EXPECT_TRUE(back->isNull()) << text;
    }
  }
}

// A tree holding every kind, in the layout that signed documents and scripts rely on.
TEST(JsonText, WritesTheLayoutAndReadsItBack) {
  // The s suffix on the "text" member keeps the zero byte and the full stop after it, where a
  // plain literal would end early. The empty optional passed for "absent" is stored as null, so
  // the member is still written rather than left out.
  json::Value tree =
      json::Value::object()
          .set("null", nullptr)
          .set("yes", true)
          .set("no", false)
          .set("integer", int64_t{-42})
          .set("double", 0.25)
          .set("text", "tab\t quote\" \xe2\x82\xac nul\0."s)
          .set("empty object", json::Value::object())
          .set("empty array", json::Value::array())
          .set("array", json::Value::array().push(1).push("two").push(json::Value::object().set("3", 3.5)))
          .set("absent", std::optional<int>());
  // Members come in the order they were set, not sorted, with two spaces of indent per level.
  // Empty objects and arrays stay on one line, and the whole text ends in one newline. The tab,
  // the quote and the zero byte are escaped, while the euro sign is written as its raw UTF-8
  // bytes.
  const std::string expected =
      "{\n"
      "  \"null\": null,\n"
      "  \"yes\": true,\n"
      "  \"no\": false,\n"
      "  \"integer\": -42,\n"
      "  \"double\": 0.25,\n"
      "  \"text\": \"tab\\t quote\\\" \xe2\x82\xac nul\\u0000.\",\n"
      "  \"empty object\": {},\n"
      "  \"empty array\": [],\n"
      "  \"array\": [\n"
      "    1,\n"
      "    \"two\",\n"
      "    {\n"
      "      \"3\": 3.5\n"
      "    }\n"
      "  ],\n"
      "  \"absent\": null\n"
      "}\n";
  EXPECT_EQ(tree.text(), expected);
  Result<json::Value> back = json::parse(tree.text());
  ASSERT_TRUE(back.ok()) << back.status().message();
  // Compares whole trees, so the kinds must match too: -42 has to come back as an integer and 0.25
  // as a double.
  EXPECT_EQ(*back, tree);
  EXPECT_EQ(back->find("array")->asArray()->at(2).find("3")->asNumber(), 3.5);
  // find answers with a null pointer both for a name the object lacks and, on the next line, for a
  // value that is not an object, so callers must check the result before using it.
  EXPECT_EQ(back->find("missing"), nullptr);
  EXPECT_EQ(json::Value(1).find("x"), nullptr);
}

// Bytes that are not UTF-8 cannot make the writer write text the parser refuses.
TEST(JsonText, BytesThatAreNotUTF8AreWrittenAsReplacementCharacters) {
  // Covers a member name and a value. The byte ff never occurs in UTF-8, and c3 opens a two-byte
  // sequence that the string ends before completing; each becomes U+FFFD, the bytes ef bf bd. The
  // text can then be parsed, but it holds the replacement and not the original bytes.
  json::Value v = json::Value::object().set("\xff", "a\xc3");
  EXPECT_EQ(v.text(), "{\n  \"\xef\xbf\xbd\": \"a\xef\xbf\xbd\"\n}\n");
  EXPECT_TRUE(json::parse(v.text()).ok());
}

TEST(JsonLimits, DepthAndSizeAreRefused) {
  json::Limits limits;
  // Objects and arrays count alike, and empty ones count too: the next text opens an array, an
  // object and an array, which is exactly 3.
  limits.maxDepth = 3;
  EXPECT_TRUE(json::parse("[{\"a\":[]}]", limits).ok());
  // The fourth opening is the second of the two adjacent brackets. The bytes before it are the
  // outer bracket, the brace, the three of the quoted name, the colon and the inner bracket, 0 to
  // 6, so the refusal names byte 7.
  Result<json::Value> deep = json::parse("[{\"a\":[[]]}]", limits);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.status().code(), json::kParseError);
  EXPECT_EQ(deep.status().message().rfind("at byte 7: ", 0), 0u) << deep.status().message();

  // Far deeper than the stack would take if the depth were not checked first.
  std::string abyss(1 << 19, '[');
  // The input is 524288 opening brackets under the default limits. A parser that called itself
  // once per bracket would run out of stack and end the process instead of returning an error.
  // Only the error code is checked, not the position.
  Result<json::Value> refused = json::parse(abyss);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), json::kParseError);

  // Starts again from the defaults so that the depth of 3 set above does not carry over into the
  // size checks.
  limits = json::Limits();
  limits.maxBytes = 8;
  // This text is exactly 8 bytes, so the limit itself is allowed.
  EXPECT_TRUE(json::parse("[1,2,33]", limits).ok());
  // One byte over is refused before any of it is read: the text would parse otherwise.
  Result<json::Value> big = json::parse("[1,2,333]", limits);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.status().code(), json::kParseError);
  // Byte 0 shows that the size was judged as a whole, before parsing, and not at the ninth byte
  // where the limit is passed.
  EXPECT_EQ(big.status().message().rfind("at byte 0: ", 0), 0u) << big.status().message();
}

// An object of many members: the one name repeated far from its first use is found, and named at the
// byte of the repeat.
TEST(JsonLimits, ManyMembersWithOneRepeatedName) {
  // Built as text so that the offset of the repeat is known exactly. With 50000 names, comparing
  // each one with all those before it would take about 1.25 billion comparisons.
  std::string text = "{";
  for (int i = 0; i < 50000; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  // The loop leaves a trailing comma, so the size at this point is the offset of the opening quote
  // of the next name, the byte the refusal has to give.
  size_t repeated = text.size();
  text += "\"k123\":1}";
  Result<json::Value> parsed = json::parse(text);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.status().message().rfind("at byte " + std::to_string(repeated) + ": ", 0), 0u)
      << parsed.status().message().substr(0, 80);
  // Swaps the six bytes of the quoted name for a five-byte one and a space, which JSON allows
  // before the colon, so the rest of the text stays in place. The loop never makes "k-1", as its
  // numbers start at 0; accepting this text shows that the repeat alone caused the refusal.
  text.replace(repeated, 6, "\"k-1\" ");
  Result<json::Value> unique = json::parse(text);
  ASSERT_TRUE(unique.ok()) << unique.status().message();
  // The 50000 members from the loop and the one added after it.
  EXPECT_EQ(unique->asObject()->size(), 50001u);
}

}  // namespace
