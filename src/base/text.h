// Text helpers that follow Unicode rather than ASCII: users type with Chinese
// input methods, which produce U+3000 and U+00A0 blanks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavix::base {

// Removes leading and trailing Unicode white space. Invalid UTF-8 is never
// white space, so it stops the trim.
std::string_view trimSpace(std::string_view s);
inline std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }
bool isBlank(std::string_view s);

// Number of code points; each byte of an invalid sequence counts as one.
size_t runeCount(std::string_view s);
bool validUtf8(std::string_view s);

// The longest prefix of at most maxBytes bytes that does not split a UTF-8
// sequence.
std::string_view cutUtf8(std::string_view s, size_t maxBytes);

std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

std::string hexEncode(std::string_view bytes, bool upper = false);

// Go's url.QueryEscape: unreserved bytes stay, a blank becomes "+", every
// other byte is percent-escaped.
std::string queryEscape(std::string_view s);

// Go's %q: the text in double quotes with backslash escapes.
std::string quote(std::string_view s);

}  // namespace tavix::base
