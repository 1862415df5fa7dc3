/*
 * Packs a refused host key into a base::Error and recovers it from one.
 */
#include "sshclient/errors.h"

#include <memory>

namespace tavix::sshclient {

std::string HostKeyError::text() const {
  // Compared by address, so a copy of the kind would not match.
  if (cause == &kErrHostKeyFingerprintChanged) {
    return "SSH 主机指纹已变化：期望 " + expected + "，实际 " + fingerprint;
  }
  return "首次连接需要确认 SSH 主机指纹：" + fingerprint;
}

base::Error HostKeyError::toError() const {
  base::Error err = base::Error::msg(text());
  err.also(*cause);
  // Copied because establish() calls this on a local.
  err.withPayload(std::make_shared<HostKeyError>(*this));
  return err;
}

const HostKeyError* asHostKeyError(const base::Error& err) { return err.as<HostKeyError>(); }

}  // namespace tavix::sshclient
