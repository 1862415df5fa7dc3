// What the SSH entry editor sends (to save an entry, test it or connect
// it), and the rules that turn it into a valid stored entry with its typed
// secrets beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/records.h"
#include "sshclient/secret_text.h"

namespace tavix::gateway {

inline constexpr size_t kMaxSSHNameChars = 64;
inline constexpr size_t kMaxSSHNoteChars = 1024;

// Every key is optional; an absent key keeps the edited entry's value (or
// the default of a new entry). The typed secrets are wiped with the input.
struct SSHEntryInput {
  std::optional<std::string> name;
  std::optional<std::string> host;
  std::optional<int64_t> port;
  std::optional<std::string> username;
  std::optional<std::string> authType;
  std::optional<bool> saveSecret;
  std::optional<std::string> note;
  std::optional<bool> favorite;
  std::optional<std::string> hostKeyFingerprint;
  std::optional<std::string> password;
  std::optional<std::string> privateKey;
  std::optional<std::string> passphrase;
  std::optional<model::RoutePolicy> route;
  std::optional<std::string> proxyPassword;
  std::optional<bool> proxySavePassword;
  // The stored entry a connection test refers to, and the host key it may
  // accept for itself.
  std::optional<std::string> entryId;
  std::optional<std::string> acceptFingerprint;

  SSHEntryInput() = default;
  SSHEntryInput(const SSHEntryInput&) = default;
  SSHEntryInput(SSHEntryInput&&) = default;
  SSHEntryInput& operator=(const SSHEntryInput&) = default;
  SSHEntryInput& operator=(SSHEntryInput&&) = default;
  ~SSHEntryInput();
};

struct SSHEntryOrderInput {
  std::vector<std::string> entryIds;
};

struct SSHTrustInput {
  std::string fingerprint;
  std::string expected;
  bool replaceExisting = false;
};

struct BuiltSSHEntry {
  model::SSHEntry entry;
  // Exactly as sent; never stored in the entry.
  sshclient::Secrets secrets;
};

// Whether anything was typed: a password, a key or a passphrase.
bool hasSSHSecret(const sshclient::Secrets& secrets);

// The new entry from the edited one (or none) and the input; the error's
// text is the rule that failed.
base::Result<BuiltSSHEntry> buildSSHEntry(const model::SSHEntry* existing, const SSHEntryInput& input);

// A fingerprint as the editor and the test's confirmation accept it:
// "SHA256:" and at least one more character.
bool plausibleFingerprint(std::string_view trimmedFingerprint);

// Whether the two entries reach a different host, as someone else, with
// another key or over another route: a live session of the old one no
// longer stands for the new one.
bool sshConnectionIdentityChanged(const model::SSHEntry& before, const model::SSHEntry& after);

}  // namespace tavix::gateway

namespace tavix::base {

template <>
struct JsonSchema<gateway::SSHEntryInput> {
  using R = gateway::SSHEntryInput;
  static constexpr auto fields = std::make_tuple(
      field("name", &R::name), field("host", &R::host), field("port", &R::port), field("username", &R::username),
      field("auth_type", &R::authType), field("save_secret", &R::saveSecret), field("note", &R::note),
      field("favorite", &R::favorite), field("host_key_fingerprint", &R::hostKeyFingerprint),
      field("password", &R::password), field("private_key", &R::privateKey), field("passphrase", &R::passphrase),
      field("route", &R::route), field("proxy_password", &R::proxyPassword),
      field("proxy_save_password", &R::proxySavePassword), field("entry_id", &R::entryId),
      field("accept_fingerprint", &R::acceptFingerprint));
};

template <>
struct JsonSchema<gateway::SSHEntryOrderInput> {
  using R = gateway::SSHEntryOrderInput;
  static constexpr auto fields = std::make_tuple(field("entry_ids", &R::entryIds));
};

template <>
struct JsonSchema<gateway::SSHTrustInput> {
  using R = gateway::SSHTrustInput;
  static constexpr auto fields = std::make_tuple(field("fingerprint", &R::fingerprint), field("expected", &R::expected),
                                                 field("replace_existing", &R::replaceExisting));
};

}  // namespace tavix::base
