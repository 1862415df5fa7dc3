// A test-only ByteChannel: the "sftp" subsystem of a libssh session opened
// straight to a test sshd with the test account's password. The launcher's
// own channel comes from its SSH client; this one exists so the SFTP tests
// can reach a real server without it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "sftpclient/byte_channel.h"

namespace tavix::testsupport {

// Connects to 127.0.0.1:port, logs in as user with password and starts the
// subsystem. Blocking reads give up after readTimeoutMs (a safety net; a
// test waits for data, not for time).
base::Result<std::unique_ptr<sftpclient::ByteChannel>> openSftpChannel(uint16_t port, const std::string& user,
                                                                       const std::string& password,
                                                                       int readTimeoutMs = 120000);

}  // namespace tavix::testsupport
