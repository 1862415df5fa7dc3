// Whole-state normalisation and check. A state is normalised and then checked
// as a whole before it is accepted (read from the file, imported, or saved);
// the check stops at the first fault and names the record.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "model/records.h"

namespace tavix::model {

// Every error of validateState wraps it ("invalid launcher state: ...").
inline constexpr base::ErrorKind ErrInvalidLauncherState{"invalid launcher state"};

// Launcher and record routes with the direct default; server Tavix ID
// trimmed and lower-cased, admin path, TLS origin and fingerprint
// normalised. Nothing else changes.
State normalizeState(State state);

// The check, in a fixed order. It never repairs anything. A state it accepts
// is also accepted after normalisation, so it is safe to run before a save.
base::Status validateState(const State& state);

// Normalises and checks a copy (before an import is committed).
base::Status ValidateReplacement(const State& state);

// Address or Tavix ID target of one server; messages are not wrapped.
base::Status validateServerTarget(const Server& server);
// The pinned TLS origin and fingerprint of one server against its address.
base::Status validateTLSIdentity(const Server& server);

// "https://" and the lower-cased host (and port) for an HTTPS origin; any
// other text comes back trimmed and otherwise unchanged.
std::string normalizeTLSOrigin(std::string_view text);
// Upper-cased, one "SHA256:" and then one "SHA-256:" prefix removed, every
// ":" and blank removed.
std::string normalizeTLSFingerprint(std::string_view text);

// 32 lower-case hexadecimal characters: the only id a server or SSH entry
// may have, since ids become host and file names.
bool IsRecordId(std::string_view id);

}  // namespace tavix::model
