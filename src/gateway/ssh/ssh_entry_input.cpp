/*
 * Turns the editor's input into a checked entry and keeps the typed credentials apart from it.
 * buildSSHEntry lays the present keys over the existing entry or the defaults and then checks the
 * merged result, so an edit is held to the same rules as a new entry. The other functions erase
 * typed secrets, tell whether any were typed, and decide whether an edit still fits a live
 * session.
 */
#include "gateway/ssh/ssh_entry_input.h"

#include <openssl/crypto.h>

#include "base/text.h"
#include "model/route.h"

namespace tavix::gateway {

namespace {

// Overwrites the characters in place; absent or empty text has nothing to erase.
void wipe(std::optional<std::string>& text) {
  if (text && !text->empty()) OPENSSL_cleanse(text->data(), text->size());
}

// The trimmed text when the key is present and it is not blank.
std::optional<std::string> nonBlank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = base::trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

bool validHost(std::string_view host) {
  if (host.empty()) return false;
  return host.find_first_of("/\\ \t\r\n") == std::string_view::npos;
}

}  // namespace

SSHEntryInput::~SSHEntryInput() {
  wipe(password);
  wipe(privateKey);
  wipe(passphrase);
  wipe(proxyPassword);
}

bool hasSSHSecret(const sshclient::Secrets& secrets) {
  return !secrets.password.empty() || !secrets.privateKey.empty() || !secrets.passphrase.empty();
}

bool plausibleFingerprint(std::string_view fp) { return base::startsWith(fp, "SHA256:") && fp.size() >= 8; }

base::Result<BuiltSSHEntry> buildSSHEntry(const model::SSHEntry* existing, const SSHEntryInput& input) {
  BuiltSSHEntry out;
  model::SSHEntry& e = out.entry;
  if (existing != nullptr) {
    e = *existing;
  } else {
    e.port = 22;
    e.authType = std::string(model::kAuthPassword);
    e.saveSecret = true;
  }
  // A blank value counts as absent for these four fields: it keeps the old name on an edit, while
  // a new entry stays without one and fails the length check below.
  if (auto v = nonBlank(input.name)) e.name = *v;
  if (auto v = nonBlank(input.host)) e.host = *v;
  if (auto v = nonBlank(input.username)) e.username = *v;
  if (auto v = nonBlank(input.authType)) e.authType = *v;
  if (input.port) e.port = *input.port;
  if (input.saveSecret) e.saveSecret = *input.saveSecret;
  // Unlike the name, a note that is present but blank is taken over, which is how a note is
  // cleared.
  if (input.note) e.note = base::trimmed(*input.note);
  if (input.favorite) e.favorite = *input.favorite;

  model::RoutePolicy route = model::NormalizeRoutePolicy(input.route ? *input.route : e.route);
  e.route = route.mode.empty() ? model::DefaultRoutePolicy() : route;

  // Counts characters rather than bytes, so 64 Chinese characters fit although they take 192 bytes
  // in UTF-8.
  const size_t nameChars = base::runeCount(e.name);
  if (nameChars == 0 || nameChars > kMaxSSHNameChars) return base::failMsg("SSH 名称必须为 1 至 64 个字符");
  if (!validHost(e.host)) return base::failMsg("SSH 主机地址无效");
  if (e.port < 1 || e.port > 65535) return base::failMsg("SSH 端口必须在 1 至 65535 之间");
  if (e.username.empty()) return base::failMsg("SSH 用户名不能为空");
  if (e.authType != model::kAuthPassword && e.authType != model::kAuthPrivateKey)
    return base::failMsg("SSH 认证方式无效");
  if (base::runeCount(e.note) > kMaxSSHNoteChars) return base::failMsg("SSH 备注不能超过 1024 个字符");

  if (input.password) out.secrets.password = sshclient::SecretText(*input.password);
  if (input.privateKey) out.secrets.privateKey = sshclient::SecretText(*input.privateKey);
  if (input.passphrase) out.secrets.passphrase = sshclient::SecretText(*input.passphrase);

  if (input.hostKeyFingerprint) {
    // A blank fingerprint clears the one in the built entry; other text must look like a
    // fingerprint.
    const std::string fp = base::trimmed(*input.hostKeyFingerprint);
    if (!fp.empty() && !plausibleFingerprint(fp)) return base::failMsg("SSH host key fingerprint is invalid");
    e.hostKeyFingerprint = fp;
  }
  return out;
}

// Name, note, favorite and saveSecret are left out, so changing only those does not count. Routes
// are compared by fingerprint.
bool sshConnectionIdentityChanged(const model::SSHEntry& before, const model::SSHEntry& after) {
  if (before.host != after.host || before.port != after.port || before.username != after.username ||
      before.authType != after.authType || before.hostKeyFingerprint != after.hostKeyFingerprint) {
    return true;
  }
  return model::RouteFingerprint(before.route) != model::RouteFingerprint(after.route);
}

}  // namespace tavix::gateway
