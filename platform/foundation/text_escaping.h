// Text made safe for the place it goes: one line of a log or a terminal, a JSON string, a POSIX shell
// word, a tab-separated field of a file, hexadecimal digits. Every escape the code writes comes from
// here, so that one name or message reads alike wherever it is shown.
//
// REQUIRES: nothing; pure functions, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// `text` as it may stand in one line of a log or a message: backslashes, control characters (line
// breaks and NUL among them), format characters (zero-width marks, the byte-order mark, bidirectional
// controls such as U+202E), line and paragraph separators and bytes that are not UTF-8 are written as
// escapes (\n, \t, \xHH, \uHHHH, \UHHHHHHHH); other characters stay as they are, never normalised.
std::string PrintableText(std::string_view text);
// PrintableText of the value, or `absent` when there is none.
std::string PrintableTextOr(const std::optional<std::string>& value, std::string_view absent);

// `text` as a JSON string literal, quotes included. JSON text is UTF-8: a byte that is not is written
// as U+FFFD; quotes, backslashes and control characters (NUL too) are escaped.
std::string JsonQuoted(std::string_view text);

// `text` as one word for a POSIX shell, for commands printed for people to copy: as it is when it is
// made of letters, digits and /._-+,:=@% only, else in single quotes.
std::string ShellQuoted(std::string_view text);

// `text` as a field that holds no tab and no line break: backslash, tab and newline as \\, \t and \n,
// the other control bytes (C0 and DEL) as \xHH, every other byte as it is. FieldUnescaped reads it
// back, and reads a backslash before any other character as that character.
std::string FieldEscaped(std::string_view text);
std::string FieldUnescaped(std::string_view text);

// `size` bytes as lower-case hexadecimal digits, two a byte.
std::string HexText(const unsigned char* bytes, size_t size);
// Reads exactly 2 * `size` hexadecimal digits (either case) into `bytes`; false, with `bytes`
// unspecified, when `text` is anything else.
bool ParseHex(std::string_view text, unsigned char* bytes, size_t size);
