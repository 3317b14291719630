// PosctlSyntax.h — the command language of posctl: splitting lines into commands and words,
// quoted strings with escapes, numbers, and quoting values for output.
//
// A line holds one or more commands separated by ";" outside quotes; "#" outside quotes starts
// a comment. A word is a run of characters other than blanks, ";", "#" and '"'. A quoted string
// is "..." with the escapes \n \r \t \\ \" and \xHH (exactly two hex digits: the character
// 0-255). A word or string written right after "&" is a by-reference argument. Input is UTF-8.
//
// Threading: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krv::posctl {

struct Token {
  std::u16string text;
  bool quoted = false;  // written as "..."
  bool byRef = false;   // written with a leading "&"
};
using Command = std::vector<Token>;

// Splits one line into its commands (empty commands are dropped). False with a message on a
// malformed line (unterminated string, bad escape, stray quote, lone "&", invalid UTF-8).
bool SplitLine(std::string_view line, std::vector<Command>* commands, std::string* error);

// A decimal 32-bit integer: optional "-", digits, nothing else. Only unquoted words qualify.
std::optional<int32_t> ParseNumber(const Token& t);
std::optional<int32_t> ParseNumber(std::u16string_view text);

// "..." with the escapes above for \, ", control characters (U+0000-U+001F, U+007F-U+009F) and
// the rest as UTF-8: what SplitLine reads back as the same text.
std::string Quote(std::u16string_view text);

std::string ToUtf8(std::u16string_view text);

}  // namespace krv::posctl
