#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmar::core {

// Text in the core is UTF-8 in std::string. Outside bytes (bodies, paths) become text
// through utf8_lossy(); the other helpers accept any bytes and treat each invalid
// sequence the way utf8_lossy() would (as one character that is never white space).
//
// Functions answering std::string_view return a view into their argument.

// Each maximal invalid subpart (a truncated sequence, an overlong form, a surrogate,
// a value above U+10FFFF, a stray byte) becomes one U+FFFD; valid text is unchanged.
// So the first N bytes of a body decode with a character cut at byte N as one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space property: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c);
std::string_view trim_unicode_whitespace(std::string_view text);

// What a browser's String.prototype.trim removes: U+0009-U+000D, U+0020, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF.
// Unlike the Unicode set, U+0085 is kept and U+FEFF removed.
bool is_ecmascript_whitespace(char32_t c);
std::string_view trim_ecmascript(std::string_view text);

// The length in UTF-16 code units, as a web page counts it: a character above U+FFFF
// counts 2; an invalid sequence counts 1 (its U+FFFD).
std::size_t utf16_length(std::string_view text);

// The first `max_chars` characters (Unicode scalar values) of the text, or all of it.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// The length of `bytes` less the start of a character cut off at its end: up to three
// bytes that begin a valid sequence, which bytes still to come may complete. Where text
// arriving in pieces may be cut without cutting a character in two.
std::size_t utf8_complete_length(std::string_view bytes);

// `bytes` as text that shows what it holds and does nothing to a terminal or a log:
// each byte of a control character (U+0000-U+001F but tab, U+007F-U+009F), of an invalid
// sequence, and of a backslash, so that every backslash shown starts an escape, becomes
// "\xNN" with two lower-case hex digits ("\x1b", "\xff", "\x5c"); all else stays as
// it is.
std::string escape_unprintable(std::string_view bytes);

// ASCII-only case mapping; bytes outside A-Z are unchanged.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace pelmar::core
