// Every escape the code writes comes from one module: what each form makes of the texts that have
// broken the others before (NUL, bytes that are not UTF-8, invisible marks, quotes).
#include "platform/foundation/text_escaping.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct EscapeCase {
  const char* name;
  std::string text;
  std::string printable;  // PrintableText
  std::string json;       // JsonQuoted
};

class Escapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escapes, EachFormWritesItsOwnEscapes) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(PrintableText(c.text), c.printable);
  EXPECT_EQ(JsonQuoted(c.text), c.json);
}

INSTANTIATE_TEST_SUITE_P(
    Text, Escapes,
    ::testing::Values(EscapeCase{"Plain", "a b/c", "a b/c", "\"a b/c\""},
                      EscapeCase{"LettersOfOtherScripts", "caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5",
                                 "\"caf\xc3\xa9 \xe6\x97\xa5\""},
                      EscapeCase{"LineBreakTabBackslash", "a\nb\tc\\", "a\\nb\\tc\\\\", "\"a\\nb\\tc\\\\\""},
                      EscapeCase{"Quotes", "say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
                      // A NUL inside the text: the JSON string once ended there, cutting the rest off.
                      EscapeCase{"NulInside", "a\0b"s, "a\\x00b", "\"a\\u0000b\""},
                      EscapeCase{"ControlCharacters", "\x1b[31m\x7f", "\\x1b[31m\\x7f", "\"\\u001b[31m\\u007f\""},
                      EscapeCase{"BytesThatAreNotUTF8", "a\xff\xc3", "a\\xff\\xc3", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},
                      EscapeCase{"InvisibleMarks",
                                 "a\xe2\x80\xae"
                                 "b\xef\xbb\xbf",
                                 "a\\u202eb\\ufeff",
                                 "\"a\xe2\x80\xae"
                                 "b\xef\xbb\xbf\""},
                      EscapeCase{"LineSeparator",
                                 "a\xe2\x80\xa8"
                                 "b",
                                 "a\\u2028b",
                                 "\"a\xe2\x80\xa8"
                                 "b\""},
                      EscapeCase{"Empty", "", "", "\"\""}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST(Escapes, AnAbsentValueIsTheWordTheCallerGives) {
  EXPECT_EQ(PrintableTextOr(std::nullopt, "(absent)"), "(absent)");
  EXPECT_EQ(PrintableTextOr("a\nb"s, "(absent)"), "a\\nb");
}

TEST(ShellQuoted, PlainWordsStayAndEverythingElseIsQuotedForTheShell) {
  EXPECT_EQ(ShellQuoted("/tmp/a-b_c.d"), "/tmp/a-b_c.d");
  EXPECT_EQ(ShellQuoted(""), "''");
  EXPECT_EQ(ShellQuoted("a b"), "'a b'");
  EXPECT_EQ(ShellQuoted("it's $HOME"), "'it'\\''s $HOME'");
}

TEST(FieldEscapes, ReadBackWhatTheyWroteAndWhatEarlierFilesHold) {
  for (std::string text : {"plain"s, "tab\there"s, "line\nbreak"s, "back\\slash"s, "nul\0x"s, "\x01\x7f"s,
                           "caf\xc3\xa9\xff"s, "\\x4"s, "ends with \\"s}) {
    SCOPED_TRACE(text);
    std::string field = FieldEscaped(text);
    EXPECT_EQ(field.find_first_of("\t\n"), std::string::npos);
    EXPECT_EQ(FieldUnescaped(field), text);
  }
  EXPECT_EQ(FieldEscaped("a\x01\xc3\xa9"), "a\\x01\xc3\xa9");  // bytes above ASCII stay as they are
  // What an earlier file may hold: an unknown escape reads as its character, a cut \x as it stands.
  EXPECT_EQ(FieldUnescaped("\\q\\x4"), "qx4");
  EXPECT_EQ(FieldUnescaped("\\x4G"), "x4G");
}

TEST(Hex, RoundTripsAndRefusesAnythingButExactDigits) {
  const unsigned char bytes[] = {0x00, 0x9f, 0xab, 0xff};
  EXPECT_EQ(HexText(bytes, sizeof bytes), "009fabff");
  unsigned char back[4] = {};
  ASSERT_TRUE(ParseHex("009FabFF", back, sizeof back));
  EXPECT_EQ(HexText(back, sizeof back), "009fabff");
  for (const char* bad : {"009fabf", "009fabff0", "009fabfg", " 09fabff", ""})
    EXPECT_FALSE(ParseHex(bad, back, sizeof back)) << bad;
}

}  // namespace
