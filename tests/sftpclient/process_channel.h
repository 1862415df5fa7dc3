// A test-only ByteChannel to OpenSSH's sftp-server run as a child process of
// the test (so as the test's own user) over pipes. The tests that need a
// server allowed to change owners use it; everything else goes through sshd.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "sftpclient/byte_channel.h"

namespace tavix::testsupport {

inline constexpr const char* kSftpServerProgram = "/usr/lib/openssh/sftp-server";

base::Result<std::unique_ptr<sftpclient::ByteChannel>> startSftpServerProcess(
    const std::string& program = kSftpServerProgram);

}  // namespace tavix::testsupport
