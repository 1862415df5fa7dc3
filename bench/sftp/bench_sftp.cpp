// SFTP put and get of one large file: our session (over a libssh "sftp"
// channel) beside OpenSSH's sftp client, against the same sshd, on loopback
// and through a relay that delays each direction.
//
//   bench_sftp [--size-mib N] [--in-flight N] [--delay-ms D]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "delay_relay.h"
#include "sftpclient/libssh_channel.h"
#include "sftpclient/session.h"
#include "support/sshd_server.h"
#include "transfer_peers.h"

namespace {

namespace fs = std::filesystem;
using namespace tavix;
using bench::Clock;
using bench::mibPerSecond;

// Feeds upload() from a local file. Each call returns the bytes it got, and 0 marks the end.
class FileReader final : public sftpclient::Reader {
 public:
  explicit FileReader(const fs::path& p) : in_(p, std::ios::binary) {}
  base::Result<size_t> read(std::span<char> buffer) override {
    in_.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // Reaching the end sets eofbit and failbit but not badbit, so a short last chunk is still
    // delivered: with 10 bytes left, the call returns 10 and the next one 0.
    if (in_.bad()) return base::failMsg("local read failed");
    return static_cast<size_t>(in_.gcount());
  }

 private:
  std::ifstream in_;
};

// One transfer with our session; the time includes the SSH login, as the
// OpenSSH client's does.
double ours(bool put, uint16_t port, const fs::path& local, const std::string& remote, uint64_t size, size_t inFlight) {
  const auto start = Clock::now();
  sftpclient::SessionOptions options;
  options.transfer.maxInFlight = inFlight;
  auto session = sftpclient::Session::open(
      [port] {
        return testsupport::openSftpChannel(port, testsupport::SshdServer::kUser, testsupport::SshdServer::password());
      },
      options);
  if (!session) {
    std::fprintf(stderr, "open: %s\n", session.error().message().c_str());
    // Failures here return a rate of 0 rather than ending the program, so the table still gets its
    // row.
    return 0;
  }
  if (put) {
    FileReader reader(local);
    // upload() takes the folder and the file name separately: "/w/ours.bin" is passed as "/w" and
    // "ours.bin".
    auto f = session->upload(fs::path(remote).parent_path().string(), fs::path(remote).filename().string(), reader);
    if (!f || static_cast<uint64_t>(f->size) != size) {
      std::fprintf(stderr, "upload: %s\n", f ? "wrong size" : f.error().message().c_str());
      return 0;
    }
  } else {
    auto d = session->download(remote);
    if (!d) {
      std::fprintf(stderr, "download: %s\n", d.error().message().c_str());
      return 0;
    }
    std::ofstream out(local, std::ios::binary | std::ios::trunc);
    std::vector<char> buf(1 << 20);
    uint64_t total = 0;
    for (;;) {
      auto n = d->reader->read(buf);
      if (!n) {
        std::fprintf(stderr, "download: %s\n", n.error().message().c_str());
        return 0;
      }
      if (*n == 0) break;
      // Writing to disk belongs to the timed span, since OpenSSH's client stores its download as
      // well.
      out.write(buf.data(), static_cast<std::streamsize>(*n));
      total += *n;
    }
    (void)d->reader->close();
    // A stream that ends early without an error is caught here and counts as a failure.
    if (total != size) return 0;
  }
  (void)session->close();
  // The clock is read after the session is closed, and the output file was already flushed and
  // closed at the end of its block, so both are part of the time.
  return mibPerSecond(size, Clock::now() - start);
}

double openssh(bool put, uint16_t port, const fs::path& key, const fs::path& local, const std::string& remote,
               uint64_t size) {
  Clock::duration took{};
  if (!bench::runOpensshSftp({put, port, key, local, remote}, &took)) return 0;
  return bench::mibPerSecond(size, took);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t sizeMib = 512;
  // Starts from the library's own default, so a run without --in-flight measures the session as it
  // is normally configured.
  size_t inFlight = sftpclient::TransferOptions{}.maxInFlight;
  double delayMs = 25;
  // Options are read in pairs; an unknown one, or a last one without a value, is passed over
  // silently.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--size-mib") sizeMib = std::stoull(argv[i + 1]);
    if (opt == "--in-flight") inFlight = std::stoul(argv[i + 1]);
    if (opt == "--delay-ms") delayMs = std::stod(argv[i + 1]);
  }
  const uint64_t size = sizeMib * 1024 * 1024;

  testsupport::SshdOptions options;
  options.hostKeyTypes = {"ed25519"};
  testsupport::SshdServer sshd(options);
  if (!sshd.ready()) {
    std::fprintf(stderr, "sshd: %s\n", sshd.error().c_str());
    return 1;
  }
  // This key serves OpenSSH's client only; our session logs in with the test account's password.
  const auto key = sshd.makeUserKey("bench", "ed25519");
  sshd.authorize(key.publicKey);

  bench::SharedWorkFolder folder;
  if (!folder.ready()) return 1;
  const fs::path& work = folder.path();
  const fs::path source = work / "source.bin";
  bench::writeSourceFile(source, size);

  // The relay delays each direction, so the round trip is split in two: 25 ms becomes 25 * 1000 /
  // 2 = 12500 microseconds each way.
  bench::DelayRelay relay(sshd.port(), std::chrono::microseconds(static_cast<int64_t>(delayMs * 1000 / 2)));
  // The server's stated limits may make the requests larger and fewer; the
  // bytes in flight stay those of this many 32 KiB requests.
  std::printf("SFTP, %llu MiB, our session with %zu x 32 KiB in flight vs OpenSSH sftp (MiB/s)\n",
              static_cast<unsigned long long>(sizeMib), inFlight);
  std::printf("%-22s %10s %10s %8s\n", "path / operation", "ours", "OpenSSH", "ratio");
  struct Path {
    std::string name;
    uint16_t port;
  };
  char delayName[64];
  std::snprintf(delayName, sizeof delayName, "delay %.1f ms", delayMs);
  for (const Path& p : {Path{"loopback", sshd.port()}, Path{delayName, relay.port()}}) {
    // The put has to come first, because it leaves the remote file that the get of the same client
    // then reads.
    for (bool put : {true, false}) {
      const std::string remoteOurs = (work / "ours.bin").string();
      const std::string remoteTheirs = (work / "openssh.bin").string();
      // A put clears the remote file and a get only its local copy, never the remote file it is
      // about to read.
      bench::clearDestination(put ? fs::path(remoteOurs) : work / "ours.get");
      const double a = put ? ours(true, p.port, source, remoteOurs, size, inFlight)
                           : ours(false, p.port, work / "ours.get", remoteOurs, size, inFlight);
      bench::clearDestination(put ? fs::path(remoteTheirs) : work / "openssh.get");
      const double b = put ? openssh(true, p.port, key.privatePath, source, remoteTheirs, size)
                           : openssh(false, p.port, key.privatePath, work / "openssh.get", remoteTheirs, size);
      // A ratio above 1 means our session was faster, 300 against 200 MiB/s giving 1.50x. It
      // prints as 0 when OpenSSH's transfer failed.
      std::printf("%-22s %10.1f %10.1f %7.2fx\n", (p.name + (put ? " put" : " get")).c_str(), a, b,
                  b > 0 ? a / b : 0.0);
      // Shows each row as soon as it is measured, even when the output goes to a pipe or file.
      std::fflush(stdout);
    }
  }
  return 0;
}
