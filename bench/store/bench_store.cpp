// Save latency and snapshot cost of the state store at 10, 1000 and 5000
// servers, on the real file system, beside the time of writing and flushing
// the same bytes once (a new file and its folder entry).
//
//   bench_store [scratch-folder] [saves-per-size]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model/records.h"
#include "platform/file_system.h"
#include "store/store.h"

namespace {

using namespace tavix;
using Clock = std::chrono::steady_clock;

// Discards the store's log lines, so they do not mix with the result table.
class NullSink final : public base::LogSink {
 public:
  void writeLine(std::string_view) override {}
};

// Pads to 32 hexadecimal digits: 10 becomes thirty zeros followed by "0a".
std::string idOf(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// Gives the servers the ids idOf(1) to idOf(servers), which the timed loops in main rely on. Each
// also gets a cached metrics entry, so the state has its full size before the first save.
model::State stateWith(int servers) {
  model::State s = model::DefaultState();
  for (int i = 0; i < servers; ++i) {
    model::Server r;
    r.id = idOf(i + 1);
    r.name = "server " + std::to_string(i);
    r.address = "host" + std::to_string(i) + ".example.com:19188";
    r.baseUrl = "https://" + r.address;
    r.adminPath = "/@admin";
    r.username = "admin";
    r.checkIntervalSeconds = 30;
    r.route = model::DefaultRoutePolicy();
    s.servers.push_back(r);
    model::MetricsSnapshot m;
    m.cpuPercent = i % 100;
    m.memoryPercent = 50;
    m.observedAt = base::Time::fromUnix(1714557600);
    s.metricsCache[r.id] = m;
  }
  return s;
}

struct Stats {
  double median, p90, max;
};

// Sorts its own copy, which must not be empty. With 30 samples the median is index 15, the upper
// of the middle two, p90 is index 27 and max is index 29.
Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)], ms.back()};
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::string root =
      argc > 1 ? argv[1] : (std::filesystem::temp_directory_path() / "tavix-bench-store-XXXXXX").string();
  // Only the built-in template is turned into a new folder; a folder given on the command line is
  // used as it stands.
  if (argc <= 1 && ::mkdtemp(root.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  // At least one save, because stats needs a sample; text that is not a number reads as 0 and so
  // becomes 1.
  const int saves = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;

  std::printf("%-8s %9s %12s %12s %12s %16s %16s %14s\n", "servers", "file KiB", "save med ms", "save p90 ms",
              "save max ms", "snapshot med ms", "server() med us", "write+sync ms");
  std::vector<std::string> goals;
  for (int n : {10, 1000, 5000}) {
    const std::string dir = root + "/n" + std::to_string(n);
    // Deletes what an earlier run left, so a given scratch folder must hold nothing of value under
    // n10, n1000 or n5000.
    std::filesystem::remove_all(dir);
    auto opened = store::Store::open(
        dir, store::StoreOptions{nullptr, nullptr, nullptr, base::Logger(std::make_shared<NullSink>())});
    if (!opened) {
      std::fprintf(stderr, "open %s: %s\n", dir.c_str(), opened.error().message().c_str());
      return 1;
    }
    store::Store& st = **opened;
    // Fills the store before any clock starts, so this large first write is not among the samples.
    if (auto r = st.replaceState(stateWith(n)); !r) {
      std::fprintf(stderr, "replace: %s\n", r.error().message().c_str());
      return 1;
    }

    // A background metrics update: the most frequent write.
    std::vector<double> saveMs;
    for (int i = 0; i < saves; ++i) {
      model::MetricsSnapshot m;
      m.cpuPercent = i;
      m.observedAt = base::Time::fromUnix(1714557600 + i);
      const auto t = Clock::now();
      // Goes round the existing ids: with 10 servers, save 12 updates id 3. The changing values
      // make each snapshot differ from the one before.
      if (auto r = st.setMetricsSnapshot(idOf(1 + i % n), m); !r) {
        std::fprintf(stderr, "save: %s\n", r.error().message().c_str());
        return 1;
      }
      saveMs.push_back(since(t));
    }

    std::vector<double> snapMs;
    // Collects something from each read and is tested at the end, so the compiler cannot drop the
    // timed reads as unused.
    size_t sink = 0;
    for (int i = 0; i < saves; ++i) {
      const auto t = Clock::now();
      sink += st.snapshot().servers.size();
      snapMs.push_back(since(t));
    }
    std::vector<double> oneUs;
    for (int i = 0; i < saves; ++i) {
      const auto t = Clock::now();
      // Asks for the server added last. The result is used unchecked, which relies on stateWith
      // having created that id.
      sink += st.server(idOf(n))->name.size();
      // since returns milliseconds, so the factor gives microseconds.
      oneUs.push_back(since(t) * 1000);
    }

    // The floor a save is measured against: the same bytes written once to
    // a new file beside it and flushed with their folder entry, as often.
    const std::string bytes = readAll(st.dataPath());
    platform::PosixFileSystem files;
    std::vector<double> writeMs;
    for (int i = 0; i < saves; ++i) {
      const auto t = Clock::now();
      // Each round replaces the same file, so the folder does not grow with the number of saves.
      if (auto r = platform::writeFileAtomically(files, dir + "/plain-copy.json", bytes); !r) {
        std::fprintf(stderr, "plain write: %s\n", r.error().message().c_str());
        return 1;
      }
      writeMs.push_back(since(t));
    }

    const auto save = stats(saveMs);
    const double plain = stats(writeMs).median;
    const double kib = static_cast<double>(bytes.size()) / 1024;
    std::printf("%-8d %9.1f %12.2f %12.2f %12.2f %16.3f %16.1f %14.2f\n", n, kib, save.median, save.p90, save.max,
                stats(snapMs).median, stats(oneUs).median, plain);
    // The goal applies to this size alone. A save median of 6 ms against 2.5 ms for the plain
    // write is 2.4 x and meets it, as 6 <= 7.5.
    if (n == 1000) {
      char line[200];
      std::snprintf(line, sizeof line, "save median at 1000 servers: %.2f ms = %.1f x write+sync (goal <= 3 x)  %s",
                    save.median, save.median / plain, save.median <= 3 * plain ? "(met)" : "(NOT MET)");
      goals.emplace_back(line);
    }
    if (sink == 0) std::printf("(nothing read)\n");
  }
  // Printed after the table so as not to break its rows. A missed goal shows only in the text; the
  // exit code stays 0.
  for (const auto& line : goals) std::printf("%s\n", line.c_str());
  // Removes only the folder made by mkdtemp; one given by the user is kept with its contents.
  if (argc <= 1) std::filesystem::remove_all(root);
  return 0;
}
