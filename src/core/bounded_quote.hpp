#pragma once
// How a message quotes text that came from outside: the token the JSON reader
// stopped in, or the value an argument reader refused. A page or a file can
// hand over many megabytes, and a message that quoted them whole would be
// as long as what it refuses, so a long quote shows only its start.
#include <cstddef>
#include <string>
#include <string_view>

namespace vls {

// Bytes that a cut quote keeps at most.
inline constexpr std::size_t kQuoteBytes = 200;

// The longest quote shown whole: a cut that saved only a few bytes would hide
// more than it saves.
inline constexpr std::size_t kLongestWholeQuote = kQuoteBytes + 32;

// Appends the shown form of one byte of a quoted text (an escape, or the byte).
using ShowByte = void (*)(std::string& out, unsigned char byte);

// `text` as a message shows it, each byte through `show`: whole when that
// comes to at most kLongestWholeQuote bytes; otherwise the shown forms of its
// first bytes up to kQuoteBytes, never cut inside a UTF-8 sequence or an
// escape, followed by "…". Only as much of `text` is read as is shown.
std::string bounded_quote(std::string_view text, ShowByte show);

}  // namespace vls
