// A configuration backup: a ZIP with a clear manifest and a payload that is
// sealed under a key derived from the backup password (or plain when the
// backup has none). Bytes in and out only: no files, no state, no store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "base/time.h"
#include "configarchive/errors.h"
#include "configarchive/records.h"

namespace tavix::configarchive {

// Checks selection, password and payload, then appends a complete archive
// to `out`. On error `out` may hold part of an archive; callers write into
// a buffer of their own and discard it.
base::Result<Manifest> Write(std::string& out, const std::vector<std::string>& categories, std::string_view password,
                             const Payload& payload, base::RandomSource& random, const base::Clock& clock);

struct ReadBackup {
  Manifest manifest;
  Payload payload;
};

// Checks and decodes a whole archive. The password is used only when the
// manifest says the payload is sealed.
base::Result<ReadBackup> Read(std::string_view archive, std::string_view password);

// One JSON value with no undeclared keys; white space may follow it, a
// second value may not.
template <class T>
base::Status decodeStrict(std::string_view text, T& out);

}  // namespace tavix::configarchive
