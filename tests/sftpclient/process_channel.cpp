/*
 * Runs a server program as a child process and exposes its standard input and output as a
 * ByteChannel. startSftpServerProcess makes two pipes, spawns the child on one end of each and
 * hands the other ends to ProcessChannel, which owns them and the pid from then on. Its close ends
 * the child's input, reaps the child and then drops the output pipe; values of -1 mark what is
 * already released, so closing twice is harmless.
 */
#include "sftpclient/process_channel.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace tavix::testsupport {

namespace {

class ProcessChannel final : public sftpclient::ByteChannel {
 public:
  ProcessChannel(pid_t pid, int toChild, int fromChild) : pid_(pid), to_(toChild), from_(fromChild) {}
  ~ProcessChannel() override { (void)close(); }

  base::Result<std::size_t> readSome(std::span<char> buffer) override {
    if (from_ < 0) return base::failMsg("channel closed");
    for (;;) {
      const ssize_t n = ::read(from_, buffer.data(), buffer.size());
      // A 0 is passed on as the end of the stream: the child has closed its output.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return base::failMsg(std::string("read: ") + std::strerror(errno));
    }
  }

  base::Status writeAll(std::string_view data) override {
    if (to_ < 0) return base::failMsg("channel closed");
    while (!data.empty()) {
      const ssize_t n = ::write(to_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::failMsg(std::string("write: ") + std::strerror(errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  base::Status close() override {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    // sftp-server ends at the end of its input; wait for it before closing
    // the other pipe so it never dies of a broken pipe mid-reply.
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (from_ >= 0) ::close(from_);
    from_ = -1;
    return {};
  }

 private:
  pid_t pid_;
  int to_;
  int from_;
};

}  // namespace

base::Result<std::unique_ptr<sftpclient::ByteChannel>> startSftpServerProcess(const std::string& program) {
  // A server that died must show as a failed write, not end the test
  // program with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's ends out of the child. If it inherited the write end of its
  // own input, it would never see the end of that input and close would wait forever. The dup2
  // copies on 0 and 1 stay open across exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return base::failMsg("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::failMsg("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv{program};
  std::vector<char*> args;
  // The pointers lead into argv's strings, so argv must stay unchanged until posix_spawn returns.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are already closed here in both cases; an open out[1] in the parent would
  // keep readSome from seeing the end when the child exits.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return base::failMsg("cannot start " + program);
  }
  return std::unique_ptr<sftpclient::ByteChannel>(std::make_unique<ProcessChannel>(pid, in[1], out[0]));
}

}  // namespace tavix::testsupport
