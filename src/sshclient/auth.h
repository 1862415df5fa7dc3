// Authentication of one hop: the methods an entry's authentication type and
// secrets allow, the answers to keyboard-interactive questions, and the
// exchange with the server.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/records.h"
#include "sshclient/secret_text.h"

namespace tavix::sshclient {

struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// What one hop authenticates with: a password (tried with the "password"
// method, then "keyboard-interactive") or a parsed private key
// ("publickey").
struct AuthPlan {
  std::string user;
  bool usesKey = false;
  SecretText password;
  KeyHandle key;
};

// Builds the plan from the entry's authentication type; fails for an empty
// password, a key that does not parse (or a passphrase given for a key that
// is not encrypted), or an unknown type. Never prompts on a terminal.
base::Result<AuthPlan> authMethods(const Secrets& secrets, const model::SSHEntry& entry);

// One keyboard-interactive question.
struct KbdPrompt {
  std::string text;
  bool echo = false;
};

// The answers to one keyboard-interactive round. The password goes to one
// question only: the single question of a round that hides its input and
// does not ask for a one-time code; a round without questions gets an empty
// answer. Any other question fails: nobody is there to answer it, and a
// code prompt must never see the password. passwordSent carries across the
// rounds of one attempt.
base::Result<std::vector<std::string>> answerKeyboardInteractive(const std::vector<KbdPrompt>& prompts,
                                                                 const SecretText& password, bool& passwordSent);

// Runs the plan on a session that finished its key exchange.
base::Status authenticate(ssh_session session, AuthPlan& plan);

// libssh callback that refuses every interactive prompt (an encrypted key
// without a passphrase must fail, not ask on the terminal).
int refusePrompt(const char* prompt, char* buf, size_t len, int echo, int verify, void* userdata);

}  // namespace tavix::sshclient
