/*
 * Turns an entry's secrets into a login plan and runs that plan through libssh. authMethods needs
 * no session, so an empty password or an unreadable key fails before any exchange with the server.
 * authenticate then asks what the server offers and tries what fits the plan. A password plan can
 * go on from the password method to keyboard-interactive, where each round's questions decide
 * whether the password is sent. Only the final refusal is given kErrAuthenticationFailed here;
 * session errors and questions left unanswered return earlier.
 */
#include "sshclient/auth.h"

#include "sshclient/errors.h"

#include <algorithm>
#include <cctype>

namespace tavix::sshclient {

namespace {

// Only the text is lowered, so word has to be given in lower case.
bool containsWord(std::string text, std::string_view word) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find(word) != std::string::npos;
}

// Questions that want a one-time code or token rather than the password.
bool asksForCode(const std::string& prompt) {
  // A match anywhere in the prompt counts: "Passcode:" contains "code", so that question does not
  // get the password.
  for (std::string_view w : {"code", "otp", "token", "verification", "one-time", "验证码", "动态"}) {
    if (containsWord(prompt, w)) return true;
  }
  return false;
}

std::string sessionError(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text != nullptr && *text != '\0' ? text : "connection failed";
}

std::string methodNames(int methods) {
  std::string out;
  auto add = [&](int bit, const char* name) {
    if ((methods & bit) == 0) return;
    if (!out.empty()) out += ",";
    out += name;
  };
  add(SSH_AUTH_METHOD_PUBLICKEY, "publickey");
  add(SSH_AUTH_METHOD_PASSWORD, "password");
  add(SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive");
  add(SSH_AUTH_METHOD_HOSTBASED, "hostbased");
  add(SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic");
  return out.empty() ? "none" : out;
}

// One keyboard-interactive attempt. Returns SSH_AUTH_SUCCESS / DENIED /
// ERROR, or a failure of our own for a question we will not answer.
base::Result<int> runKeyboardInteractive(ssh_session session, const SecretText& password) {
  bool passwordSent = false;
  // The first call opens the attempt. Each later one sends the answers set so far and fetches the
  // next round, and SSH_AUTH_INFO means that there are questions to handle.
  int rc = ssh_userauth_kbdint(session, nullptr, nullptr);
  // The limit stops a server that keeps asking, even with rounds that hold no questions. After 16
  // rounds rc is still SSH_AUTH_INFO, which the return below turns into a denial.
  for (int rounds = 0; rc == SSH_AUTH_INFO && rounds < 16; ++rounds) {
    const int n = ssh_userauth_kbdint_getnprompts(session);
    std::vector<KbdPrompt> prompts;
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      const char* text = ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
      prompts.push_back({text != nullptr ? text : "", echo != 0});
    }
    auto answers = answerKeyboardInteractive(prompts, password, passwordSent);
    if (!answers) return std::unexpected(answers.error());
    for (size_t i = 0; i < answers->size(); ++i) {
      if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), (*answers)[i].c_str()) < 0) {
        for (auto& a : *answers) OPENSSL_cleanse(a.data(), a.size());
        return SSH_AUTH_ERROR;
      }
    }
    // libssh keeps its own copy of each answer, so these strings, which may hold the password, can
    // be wiped before the next call sends them.
    for (auto& a : *answers) OPENSSL_cleanse(a.data(), a.size());
    rc = ssh_userauth_kbdint(session, nullptr, nullptr);
  }
  return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

}  // namespace

int refusePrompt(const char*, char*, size_t, int, int, void*) { return -1; }

base::Result<std::vector<std::string>> answerKeyboardInteractive(const std::vector<KbdPrompt>& prompts,
                                                                 const SecretText& password, bool& passwordSent) {
  if (prompts.empty()) return std::vector<std::string>{};
  const KbdPrompt& p = prompts.front();
  // A second hidden question in the same attempt, such as a repeat after a wrong password, fails
  // instead of getting the same answer again.
  if (prompts.size() == 1 && !p.echo && !passwordSent && !asksForCode(p.text)) {
    passwordSent = true;
    return std::vector<std::string>{password.view()};
  }
  // The server's text is shown to the user: keep it short and printable.
  std::string shown;
  for (const auto& q : prompts) {
    for (unsigned char c : q.text) {
      if (shown.size() >= 120) break;
      if (c >= 0x20 && c != 0x7f) shown.push_back(static_cast<char>(c));
    }
    // Comparing addresses, not texts, finds the last question even when two of them read the same.
    if (&q != &prompts.back()) shown += " | ";
  }
  return base::failMsg("keyboard-interactive asks for more than the password (" + shown + "): permission denied");
}

base::Result<AuthPlan> authMethods(const Secrets& secrets, const model::SSHEntry& entry) {
  AuthPlan plan;
  plan.user = entry.username;
  if (entry.authType.empty() || entry.authType == model::kAuthPassword) {
    if (secrets.password.empty()) return base::failMsg("SSH 密码不能为空");
    plan.password = secrets.password;
    return plan;
  }
  if (entry.authType == model::kAuthPrivateKey) {
    plan.usesKey = true;
    ssh_key key = nullptr;
    // First without a passphrase: an unencrypted key must not be given one,
    // and an encrypted key without one must fail rather than prompt.
    int rc = ssh_pki_import_privkey_base64(secrets.privateKey.c_str(), nullptr, refusePrompt, nullptr, &key);
    if (rc == SSH_OK) {
      // The key has opened without a passphrase, so a given one points to a mistake in the entry.
      // The plan does not own the key yet, so it has to be freed by hand here.
      if (!secrets.passphrase.empty()) {
        ssh_key_free(key);
        return base::failMsg("解析 SSH 私钥失败：the key is not encrypted, but a passphrase was given");
      }
      plan.key.reset(key);
      return plan;
    }
    // The failed import is not told apart further, so the message names both possible causes.
    if (secrets.passphrase.empty()) {
      return base::failMsg("解析 SSH 私钥失败：the key is encrypted or not a private key in OpenSSH or PEM form");
    }
    rc = ssh_pki_import_privkey_base64(secrets.privateKey.c_str(), secrets.passphrase.c_str(), refusePrompt, nullptr,
                                       &key);
    if (rc != SSH_OK) {
      return base::failMsg("解析 SSH 私钥失败：wrong passphrase or not a private key in OpenSSH or PEM form");
    }
    plan.key.reset(key);
    return plan;
  }
  return base::failMsg("不支持的 SSH 认证方式：" + entry.authType);
}

// The session must already have its user name set as an option: the calls below pass null for it,
// and plan.user is not read here.
base::Status authenticate(ssh_session session, AuthPlan& plan) {
  // This request has to come first, because libssh learns the offered methods from the server's
  // refusal. A server that needs no authentication accepts it outright.
  int rc = ssh_userauth_none(session, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return base::failMsg(sessionError(session));
  const int offered = ssh_userauth_list(session, nullptr);
  std::string tried;
  if (plan.usesKey) {
    if ((offered & SSH_AUTH_METHOD_PUBLICKEY) != 0) {
      tried = "publickey";
      rc = ssh_userauth_publickey(session, nullptr, plan.key.get());
      if (rc == SSH_AUTH_SUCCESS) return {};
      // Only an error ends the exchange here. A denial falls through to the refusal at the end,
      // which names the methods tried.
      if (rc == SSH_AUTH_ERROR) return base::failMsg(sessionError(session));
    }
  } else {
    if ((offered & SSH_AUTH_METHOD_PASSWORD) != 0) {
      tried = "password";
      rc = ssh_userauth_password(session, nullptr, plan.password.c_str());
      if (rc == SSH_AUTH_SUCCESS) return {};
      if (rc == SSH_AUTH_ERROR) return base::failMsg(sessionError(session));
    }
    // The list is read again because the server sends a new one with each refusal, and it may
    // differ after the password attempt.
    if ((ssh_userauth_list(session, nullptr) & SSH_AUTH_METHOD_INTERACTIVE) != 0) {
      tried += tried.empty() ? "keyboard-interactive" : ",keyboard-interactive";
      auto kbd = runKeyboardInteractive(session, plan.password);
      if (!kbd) return std::unexpected(kbd.error());
      if (*kbd == SSH_AUTH_SUCCESS) return {};
      if (*kbd == SSH_AUTH_ERROR) return base::failMsg(sessionError(session));
    }
  }
  // An empty tried means that nothing the server offers fits the plan. A key plan on a server with
  // passwords only gives "no supported methods remain (server offers password)".
  base::Error refused = tried.empty()
                            ? base::Error::msg("unable to authenticate: no supported methods remain (server offers " +
                                               methodNames(offered) + ")")
                            : base::Error::msg("unable to authenticate with " + tried + ": permission denied");
  refused.also(kErrAuthenticationFailed);
  return base::fail(std::move(refused));
}

}  // namespace tavix::sshclient
