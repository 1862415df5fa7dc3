// Remote paths follow POSIX rules whatever the launcher's own platform.
#pragma once

#include <string>
#include <string_view>

namespace tavix::sftpclient {

// Lexical clean: repeated slashes collapsed, "." elements dropped, ".."
// resolved against the element before it (dropped at the root), trailing
// slash removed; an empty result is ".".
std::string cleanPath(std::string_view path);
// The elements joined with slashes, skipping empty ones, then cleaned; all
// empty gives "".
std::string joinPath(std::string_view a, std::string_view b);
// The last element: trailing slashes ignored; "" gives "."; only slashes
// give "/".
std::string basePath(std::string_view path);
// Everything but the last element, cleaned ("a" gives ".", "/a" gives "/").
std::string dirPath(std::string_view path);
// A path as every operation takes it: trimmed of surrounding white space,
// empty becomes ".", otherwise cleaned.
std::string normalizePath(std::string_view path);

}  // namespace tavix::sftpclient
