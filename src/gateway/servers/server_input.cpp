/*
 * Wipes password text before its memory is released, and trims slashes from the end of addresses.
 */
#include "gateway/servers/server_input.h"

#include <openssl/crypto.h>

namespace tavix::gateway {

namespace {

void wipe(std::optional<std::string>& s) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be
  // freed.
  if (s) OPENSSL_cleanse(s->data(), s->size());
}

}  // namespace

ServerTargetInput::~ServerTargetInput() {
  wipe(password);
  wipe(proxyPassword);
}

std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

WipedText::~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }

}  // namespace tavix::gateway
