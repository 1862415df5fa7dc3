// SFTP put and get of one large file through the launcher's file API beside
// OpenSSH's sftp client, both against the same sshd, on loopback and through
// a relay that delays each direction by half the round trip.
//
// The launcher runs in this process with its PIN set; two SSH entries (the
// test account's password, the host key pinned) are created and connected
// through its API, one straight to sshd and one through the relay. A put is
// the multipart upload request, a get the download request, each timed from
// connecting to the launcher until its answer is complete (the download
// written to a local file). OpenSSH's sftp is timed from start to exit, its
// login included.
//
//   bench_sftp_launcher [--size-mib N] [--runs N] [--delay-ms D] [--only CASE]
// CASE is loopback-put, loopback-get, delayed-put or delayed-get: one cell
// alone, for profiling it.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delay_relay.h"
#include "launcher_http.h"
#include "support/sshd_server.h"
#include "transfer_peers.h"

namespace {

namespace fs = std::filesystem;
using namespace tavix;
using bench::Clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_sftp_launcher: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One row of the table: a path (loopback or delayed) and a direction.
struct Cell {
  std::string path;
  bool put = true;
  double goal = 1.0;
  std::vector<double> launcher;
  std::vector<double> openssh;
  // Processor seconds per GiB moved, both ends together.
  std::vector<double> launcherCpu;
  std::vector<double> opensshCpu;
};

// Busy time of the processors this run is pinned to, from /proc/stat. With
// nothing else running, its growth over a transfer is what both ends of it
// (the client and sshd) spent; it does not move with the machine's speed
// the way a rate does.
double busySeconds() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return 0;
  std::ifstream in("/proc/stat");
  std::string line;
  uint64_t busy = 0;
  while (std::getline(in, line)) {
    if (line.size() < 4 || line.rfind("cpu", 0) != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line);
    std::string name;
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    fields >> name >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
    if (CPU_ISSET(std::stoi(name.substr(3)), &mine)) busy += user + nice + system + irq + softirq;
  }
  return static_cast<double>(busy) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// An entry on `port` created and connected through the API; its id.
std::string connectedEntry(bench::InProcessLauncher& launcher, const testsupport::SshdServer& sshd, uint16_t port,
                           const std::string& name) {
  const base::Json body = {{"name", name},
                           {"host", "127.0.0.1"},
                           {"port", port},
                           {"username", testsupport::SshdServer::kUser},
                           {"password", testsupport::SshdServer::password()},
                           {"save_secret", true},
                           {"host_key_fingerprint", sshd.fingerprint("ed25519")}};
  auto created = launcher.call("POST", "/ssh/entries", body);
  auto parsed = base::parseJson(created.body);
  if (created.status != 200 || !parsed)
    die("create entry answered " + std::to_string(created.status) + ": " + created.body + created.error);
  const std::string id = (*parsed)["data"].value("id", "");
  auto connected = launcher.call("POST", "/ssh/entries/" + id + "/connect");
  if (connected.status != 200) {
    die("connect answered " + std::to_string(connected.status) + ": " + connected.body + connected.error);
  }
  return id;
}

double launcherPut(bench::InProcessLauncher& launcher, const std::string& entry, const fs::path& source,
                   const fs::path& remote, uint64_t size) {
  const auto start = Clock::now();
  auto r = launcher.upload(entry, remote.parent_path().string(), remote.filename().string(), source);
  const auto took = Clock::now() - start;
  if (r.status != 200) die("upload answered " + std::to_string(r.status) + ": " + r.body + r.error);
  auto parsed = base::parseJson(r.body);
  if (!parsed || (*parsed)["data"].value("size", uint64_t{0}) != size) die("upload reported the wrong size: " + r.body);
  return bench::mibPerSecond(size, took);
}

double launcherGet(bench::InProcessLauncher& launcher, const std::string& entry, const fs::path& remote,
                   const fs::path& local, uint64_t size) {
  const auto start = Clock::now();
  auto r = launcher.download(entry, remote.string(), local);
  const auto took = Clock::now() - start;
  if (r.status != 200 || !r.error.empty()) {
    die("download answered " + std::to_string(r.status) + ": " + r.body + r.error);
  }
  if (r.bodyBytes != size || fs::file_size(local) != size) die("download brought the wrong size");
  return bench::mibPerSecond(size, took);
}

double opensshTransfer(const bench::OpensshTransfer& t, uint64_t size) {
  Clock::duration took{};
  if (!bench::runOpensshSftp(t, &took)) die("OpenSSH sftp failed");
  const fs::path written = t.put ? fs::path(t.remote) : t.local;
  if (fs::file_size(written) != size) die("OpenSSH sftp moved the wrong size");
  return bench::mibPerSecond(size, took);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t sizeMib = 512;
  int runs = 3;
  double delayMs = 25;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--size-mib") {
      sizeMib = std::stoull(argv[i + 1]);
    } else if (opt == "--runs") {
      runs = std::stoi(argv[i + 1]);
    } else if (opt == "--delay-ms") {
      delayMs = std::stod(argv[i + 1]);
    } else if (opt == "--only") {
      only = argv[i + 1];
    } else {
      die("unknown option " + opt);
    }
  }
  if (sizeMib < 1 || runs < 1 || delayMs < 0) die("bad numbers");
  if (!only.empty() && only != "loopback-put" && only != "loopback-get" && only != "delayed-put" &&
      only != "delayed-get") {
    die("--only takes loopback-put, loopback-get, delayed-put or delayed-get");
  }
  const uint64_t size = sizeMib * 1024 * 1024;

  testsupport::SshdOptions options;
  options.hostKeyTypes = {"ed25519"};
  testsupport::SshdServer sshd(options);
  if (!sshd.ready()) die("sshd: " + sshd.error());
  if (testsupport::SshdServer::password().empty()) die("the test account has no password (scripts/test-account.sh)");
  const auto key = sshd.makeUserKey("bench", "ed25519");
  sshd.authorize(key.publicKey);
  bench::DelayRelay relay(sshd.port(), std::chrono::microseconds(static_cast<int64_t>(delayMs * 1000 / 2)));

  bench::SharedWorkFolder folder;
  if (!folder.ready()) die("cannot make a folder the test account owns");
  const fs::path& work = folder.path();
  const fs::path source = work / "source.bin";
  bench::writeSourceFile(source, size);

  bench::InProcessLauncher launcher;
  if (!launcher.ready()) die(launcher.error());
  const std::string direct = connectedEntry(launcher, sshd, sshd.port(), "bench loopback");
  const std::string delayed = connectedEntry(launcher, sshd, relay.port(), "bench delayed");

  std::string one, five, fifteen;
  std::ifstream("/proc/loadavg") >> one >> five >> fifteen;
  std::printf("SFTP through the launcher's file API vs OpenSSH sftp, %llu MiB, %d runs, same sshd\n",
              static_cast<unsigned long long>(sizeMib), runs);
  std::printf("cpus %u, load average %s %s %s\n", std::thread::hardware_concurrency(), one.c_str(), five.c_str(),
              fifteen.c_str());

  // The round trip keeps every byte: one put and get through the launcher,
  // compared by digest with the source and the file sshd wrote.
  {
    const fs::path remote = work / "check.bin";
    const fs::path back = work / "check.get";
    launcherPut(launcher, direct, source, remote, size);
    launcherGet(launcher, direct, remote, back, size);
    const std::string want = bench::sha256OfFile(source);
    const bool same = !want.empty() && bench::sha256OfFile(remote) == want && bench::sha256OfFile(back) == want;
    std::printf("round trip through the launcher: SHA-256 %s %s\n", want.c_str(), same ? "equal" : "DIFFERS");
    if (!same) return 1;
    fs::remove(remote);
    fs::remove(back);
  }

  char delayName[64];
  std::snprintf(delayName, sizeof delayName, "%g ms", delayMs);
  struct Path {
    std::string name;
    std::string key;
    std::string entry;
    uint16_t port;
    double goal;
  };
  const Path paths[] = {{"loopback", "loopback", direct, sshd.port(), 1.0},
                        {delayName, "delayed", delayed, relay.port(), 0.9}};
  const auto wanted = [&](const Path& p, bool put) { return only.empty() || only == p.key + (put ? "-put" : "-get"); };
  std::vector<Cell> cells;
  for (const Path& p : paths) {
    for (bool put : {true, false}) {
      if (wanted(p, put)) cells.push_back(Cell{p.name, put, p.goal, {}, {}});
    }
  }

  const fs::path remoteLauncher = work / "launcher.bin";
  const std::string remoteOpenssh = (work / "openssh.bin").string();
  if (only.ends_with("-get")) {
    // No put runs first to leave the files the gets read.
    fs::copy_file(source, remoteLauncher, fs::copy_options::overwrite_existing);
    fs::copy_file(source, remoteOpenssh, fs::copy_options::overwrite_existing);
  }
  for (int run = 0; run < runs; ++run) {
    std::printf("run %d:", run + 1);
    size_t c = 0;
    for (const Path& p : paths) {
      for (bool put : {true, false}) {
        if (!wanted(p, put)) continue;
        Cell& cell = cells[c++];
        // Which client goes first alternates, so neither always meets a
        // warmer page cache.
        const double gib = static_cast<double>(size) / (1024.0 * 1024 * 1024);
        for (int k = 0; k < 2; ++k) {
          const bool launcherTurn = (k == 0) == (run % 2 == 0);
          const fs::path launcherDestination = put ? remoteLauncher : work / "launcher.get";
          const fs::path opensshDestination = put ? fs::path(remoteOpenssh) : work / "openssh.get";
          bench::clearDestination(launcherTurn ? launcherDestination : opensshDestination);
          const double busyBefore = busySeconds();
          if (launcherTurn) {
            cell.launcher.push_back(put ? launcherPut(launcher, p.entry, source, remoteLauncher, size)
                                        : launcherGet(launcher, p.entry, remoteLauncher, work / "launcher.get", size));
            cell.launcherCpu.push_back((busySeconds() - busyBefore) / gib);
          } else {
            cell.openssh.push_back(opensshTransfer(
                {put, p.port, key.privatePath, put ? source : work / "openssh.get", remoteOpenssh}, size));
            cell.opensshCpu.push_back((busySeconds() - busyBefore) / gib);
          }
        }
        std::printf("  %s %s %.0f/%.0f", p.name.c_str(), put ? "put" : "get", cell.launcher.back(),
                    cell.openssh.back());
        std::fflush(stdout);
      }
    }
    std::printf("  (launcher/OpenSSH MiB/s)\n");
  }

  std::printf("\n%-9s %-4s %24s %24s %7s %6s %5s %18s\n", "case", "dir", "launcher MiB/s (range)",
              "OpenSSH MiB/s (range)", "ratio", "goal", "met", "CPU s/GiB L / O");
  bool allMet = true;
  for (const Cell& cell : cells) {
    const double a = median(cell.launcher), b = median(cell.openssh);
    const double ratio = b > 0 ? a / b : 0;
    const bool met = ratio >= cell.goal;
    allMet = allMet && met;
    char la[64], lb[64];
    const auto [amin, amax] = std::minmax_element(cell.launcher.begin(), cell.launcher.end());
    const auto [bmin, bmax] = std::minmax_element(cell.openssh.begin(), cell.openssh.end());
    std::snprintf(la, sizeof la, "%.1f (%.1f-%.1f)", a, *amin, *amax);
    std::snprintf(lb, sizeof lb, "%.1f (%.1f-%.1f)", b, *bmin, *bmax);
    std::printf("%-9s %-4s %24s %24s %6.2fx %5.1fx %5s %8.2f / %5.2f\n", cell.path.c_str(), cell.put ? "put" : "get",
                la, lb, ratio, cell.goal, met ? "yes" : "NO", median(cell.launcherCpu), median(cell.opensshCpu));
  }
  std::printf("medians of %d runs; ratio = launcher median / OpenSSH median\n", runs);
  std::printf("CPU s/GiB: busy time of the pinned processors per GiB moved, client and sshd together\n");
  if (!allMet) std::printf("a goal was missed\n");
  return 0;
}
