// How an SSH entry's host and port become the address that is dialled, and
// how pinned host-key fingerprints are compared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavix::sshclient {

// The port when it is 1 to 65535, else 22.
uint16_t normalizedPort(int64_t port);

// The dial address "host:port" ("[host]:port" when the host holds a colon),
// the host trimmed of surrounding white space; empty when the host is blank.
std::string address(std::string_view host, int64_t port);

// Fingerprints are equal when they match after trimming white space,
// without regard to letter case.
bool equalFingerprint(std::string_view a, std::string_view b);

// "SHA256:" and the unpadded standard Base64 of a SHA-256 digest, as SSH
// tools print host-key fingerprints.
std::string fingerprintOfDigest(std::string_view digest);

}  // namespace tavix::sshclient
