/*
 * Logs in to an SSH server on loopback with a password, starts its sftp subsystem and presents the
 * stream as a ByteChannel. openSftpChannel undoes its own steps when one fails; once LibsshChannel
 * exists, that object owns session and channel and releases them in close. Reads are served from a
 * buffer that is refilled when drained, while writes go straight to libssh in bounded pieces.
 */
#include "sftpclient/libssh_channel.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace tavix::testsupport {

namespace {

constexpr std::size_t kReadAhead = 8 * 1024 * 1024;

class LibsshChannel final : public sftpclient::ByteChannel {
 public:
  LibsshChannel(ssh_session session, ssh_channel channel, int readTimeoutMs)
      : session_(session), channel_(channel), readTimeoutMs_(readTimeoutMs) {}
  ~LibsshChannel() override { (void)close(); }

  base::Result<std::size_t> readSome(std::span<char> buffer) override {
    if (channel_ == nullptr) return base::failMsg("channel closed");
    // With 10 bytes buffered and a span of 4, three calls return 4, 4 and 2 without touching
    // libssh; the next one refills.
    if (pos_ == end_) {
      // libssh returns as soon as anything is there, but widens the channel's
      // receive window to the size asked for: asking for much keeps many
      // read replies travelling at once.
      const int n =
          ssh_channel_read_timeout(channel_, in_.data(), static_cast<uint32_t>(in_.size()), 0, readTimeoutMs_);
      if (n == SSH_ERROR) return base::failMsg(std::string("ssh read: ") + ssh_get_error(session_));
      // Zero bytes from a channel still open and without EOF become an error. At EOF or on a
      // closed channel the 0 falls through and reaches the caller as the end of the stream.
      if (n == 0 && !ssh_channel_is_eof(channel_) && ssh_channel_is_open(channel_)) {
        return base::failMsg("ssh read: no data within the safety time-out");
      }
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(buffer.size(), end_ - pos_);
    std::memcpy(buffer.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  base::Status writeAll(std::string_view data) override {
    if (channel_ == nullptr) return base::failMsg("channel closed");
    while (!data.empty()) {
      const auto chunk = static_cast<uint32_t>(std::min<std::size_t>(data.size(), 1 << 20));
      const int n = ssh_channel_write(channel_, data.data(), chunk);
      // libssh may take less than the chunk, so just n bytes are dropped; a result of 0 counts as
      // a failure, or the loop could spin without progress.
      if (n == SSH_ERROR || n <= 0) return base::failMsg(std::string("ssh write: ") + ssh_get_error(session_));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  base::Status close() override {
    // The channel goes before the session, because ssh_free also frees the channels that belong to
    // it. Nulling both pointers makes a second close, such as the destructor's, do nothing.
    if (channel_ != nullptr) {
      ssh_channel_send_eof(channel_);
      ssh_channel_close(channel_);
      ssh_channel_free(channel_);
      channel_ = nullptr;
    }
    if (session_ != nullptr) {
      ssh_disconnect(session_);
      ssh_free(session_);
      session_ = nullptr;
    }
    return {};
  }

 private:
  ssh_session session_;
  ssh_channel channel_;
  int readTimeoutMs_;
  std::vector<char> in_ = std::vector<char>(kReadAhead);
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<sftpclient::ByteChannel>> openSftpChannel(uint16_t port, const std::string& user,
                                                                       const std::string& password, int readTimeoutMs) {
  ssh_session session = ssh_new();
  if (session == nullptr) return base::failMsg("ssh_new failed");
  // The text is copied before ssh_free, since ssh_get_error points into the session.
  auto failWith = [&](const std::string& what) {
    std::string text = what + ": " + ssh_get_error(session);
    ssh_disconnect(session);
    ssh_free(session);
    return base::failMsg(text);
  };
  int processConfig = 0;
  // libssh reads the port through a pointer to unsigned int, so the uint16_t parameter needs this
  // wider copy.
  unsigned int portValue = port;
  long timeoutSeconds = 60;
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
  ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session, SSH_OPTIONS_PORT, &portValue);
  ssh_options_set(session, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeoutSeconds);
  // The host key is not checked: this is the test's own sshd on loopback,
  // started a moment ago with keys made for this run.
  if (ssh_connect(session) != SSH_OK) return failWith("ssh connect");
  if (ssh_userauth_password(session, nullptr, password.c_str()) != SSH_AUTH_SUCCESS) {
    return failWith("ssh password login");
  }
  ssh_channel channel = ssh_channel_new(session);
  if (channel == nullptr) return failWith("ssh channel");
  if (ssh_channel_open_session(channel) != SSH_OK || ssh_channel_request_subsystem(channel, "sftp") != SSH_OK) {
    ssh_channel_free(channel);
    return failWith("ssh sftp subsystem");
  }
  return std::unique_ptr<sftpclient::ByteChannel>(std::make_unique<LibsshChannel>(session, channel, readTimeoutMs));
}

}  // namespace tavix::testsupport
