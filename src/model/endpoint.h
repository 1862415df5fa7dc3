// Text rules for how a stored server names its remote instance: the Tavix
// ID, the admin path and entry, the entry query, and the connection target
// key that says which remote target a record points at.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "model/records.h"

namespace tavix::model {

// Trimmed and lower-cased; 3 to 32 of a-z, 0-9 and "-", not starting or
// ending with "-".
base::Result<std::string> NormalizeTavixID(std::string_view text);

// Never fails: blank or "/" gives "/@admin"; a leading "/" is added and
// trailing ones removed. A text of slashes only gives an empty text.
std::string NormalizeAdminPath(std::string_view text);

// An admin path that is also a single safe URL path (no query, fragment,
// authority or parent segment, at most 512 bytes).
base::Result<std::string> NormalizeAdminEntry(std::string_view text);

// The entry query without its leading "?"; empty is valid.
base::Result<std::string> NormalizeEntryQuery(std::string_view text);

// Identity of the record's remote target, NUL-separated. It lives only in
// memory: compared, never stored.
std::string ConnectionTargetKey(const Server& server);

}  // namespace tavix::model
