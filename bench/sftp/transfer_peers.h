// What both SFTP benchmarks share: the file they move, its digest, the
// OpenSSH sftp client run as the comparison and how a rate is figured.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tavix::bench {

using Clock = std::chrono::steady_clock;

double mibPerSecond(uint64_t bytes, Clock::duration d);

// Writes `size` pseudo-random bytes (the same every time) to `path`.
void writeSourceFile(const std::filesystem::path& path, uint64_t size);

// The SHA-256 of a file's bytes in hexadecimal; empty when it cannot be read.
std::string sha256OfFile(const std::filesystem::path& path);

// Removes a transfer's destination and writes back what earlier runs left
// dirty, so a timed transfer neither replaces an old file nor shares the
// disk with write-back. On a file system that discards freed blocks at once
// (mounted with "discard"), truncating or replacing the last run's file
// inside the timed part cost up to 0.6 s, at random.
void clearDestination(const std::filesystem::path& path);

// A folder under the temporary directory that the sshd test account owns,
// so both clients can write there; removed with the object.
class SharedWorkFolder {
 public:
  SharedWorkFolder();
  ~SharedWorkFolder();
  SharedWorkFolder(const SharedWorkFolder&) = delete;
  SharedWorkFolder& operator=(const SharedWorkFolder&) = delete;
  bool ready() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One OpenSSH sftp run of one put or get as the test account with the key
// `key`, batch file beside the local file. Returns the wall time including
// its login, or nothing when sftp failed.
struct OpensshTransfer {
  bool put = true;
  uint16_t port = 0;
  std::filesystem::path key;
  std::filesystem::path local;
  std::string remote;
};
bool runOpensshSftp(const OpensshTransfer& t, Clock::duration* took);

}  // namespace tavix::bench
