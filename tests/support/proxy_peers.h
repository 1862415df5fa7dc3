// Real peers for network tests: child processes (tinyproxy, microsocks,
// dante) on free loopback ports with configurations written to a temporary
// folder, and small scripted loopback servers written in the test itself.
// Everything is stopped when its object goes away.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavix::testsupport {

// A fresh temporary folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// A loopback port nobody listens on at the moment of the call.
uint16_t freeLoopbackPort();

// A loopback port that refuses every connection for as long as the object
// lives: it is held bound without listening, so no other socket of a test
// running beside this one can take it and answer.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};
// Polls until something accepts on 127.0.0.1:port, or the time is up.
bool waitForListener(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(15));

// A program started in its own process group, ended (group-wide, by its id)
// when the object goes away. Output goes to a log file in the temp folder.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::filesystem::path logFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }
  std::string log() const;
  void stop();

 private:
  pid_t pid_ = -1;
  std::filesystem::path logFile_;
};

// tinyproxy with Basic authentication (user and password may be empty for
// none).
class TinyProxy {
 public:
  TinyProxy(std::string user, std::string password);
  uint16_t port() const { return port_; }
  bool ready() const { return ready_; }
  std::string log() const { return process_->log(); }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// microsocks with user and password (-u/-P); both empty for none.
class MicroSocks {
 public:
  MicroSocks(std::string user, std::string password);
  uint16_t port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// dante-server without authentication; `blockPort` (when not 0) is refused
// as a destination by a socks block rule.
class DanteServer {
 public:
  explicit DanteServer(uint16_t blockPort = 0);
  uint16_t port() const { return port_; }
  bool ready() const { return ready_; }
  std::string log() const { return process_->log(); }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// A loopback TCP server that runs a blocking handler on a thread of its own
// for each accepted connection. The handler gets the connected descriptor;
// the server closes it afterwards. Destruction shuts open connections down
// and joins every thread.
class ScriptedServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Connections whose handler has returned (and whose descriptor is closed).
  int finished() const { return finished_.load(); }
  // Waits until at least n handlers have returned on their own.
  bool waitFinished(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void run();
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  Handler handler_;
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::mutex mu_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// Blocking helpers for handlers (all bounded by a few seconds so a test
// never hangs on a peer that went away).
std::string readExactly(int fd, size_t n);
// Reads until the text ends with `terminator` (or EOF / 64 KiB).
std::string readUntil(int fd, const std::string& terminator);
void writeAll(int fd, const std::string& bytes);
// Waits until the peer closes (read returns 0 or an error) or the limit.
bool waitForClose(int fd, std::chrono::milliseconds limit);

// Target server: sends `banner` on accept (when not empty), then echoes
// everything back until the peer closes.
std::unique_ptr<ScriptedServer> startEchoServer(std::string banner = "");

}  // namespace tavix::testsupport
