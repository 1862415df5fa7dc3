// The dashboard endpoint of an in-process launcher and the background
// refresh fan-out its polls start.
//
//   1. GET /api/dashboard at 100, 1000 and 5000 stored servers that the
//      background refresh leaves alone: latency (median, p99) and the
//      allocations the launcher makes per request.
//   2. 500 watched servers with saved passwords against the fake remote
//      instance: one dashboard request, then polls until every status is
//      checked and settled; wall time, peak threads and descriptors of the
//      process, state file writes and the logins the fake saw.
//
//   bench_dashboard [--requests N] [--big-requests N] [--fanout N] [--poll-ms N] [--limit-s N]
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "common/launcher.h"
#include "common/percentile.h"
#include "store/env.h"
#include "store/store.h"
#include "support/fake_tavix.h"
#include "support/proxy_peers.h"

// ------------------------------------------------------------ allocations
//
// Every operator new in the process is counted, except on threads that are
// the benchmark's own (the client side of a request is not the endpoint's
// cost).

namespace {

// Totals for the whole process since it started. They are never set back, so a reader loads them
// before and after a stretch of work and takes the difference. Frees subtract nothing: the figures
// are allocations made, not memory held.
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gAllocatedBytes{0};
// Each thread has its own copy and starts out counted, so the threads a launcher starts need no
// set-up. A thread of the benchmark has to set it to true itself, as main and the sampler in
// fanOut do; setting it in one thread changes nothing in another.
thread_local bool tUncounted = false;

// The shared body of the operators below. It reports failure as null, which the nothrow forms
// return as it is and allocateOrThrow turns into an exception. Nothing in here may use operator
// new, or it would call itself.
void* allocate(std::size_t n, std::size_t align = 0) noexcept {
  if (!tUncounted) {
    // Relaxed order is enough because the counters guard no other data; the additions themselves
    // are still atomic, so none are lost between threads.
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    gAllocatedBytes.fetch_add(n, std::memory_order_relaxed);
  }
  // malloc(0) may return null, which would read as out of memory, while operator new has to give a
  // non-null pointer. The counters have already taken the size asked for, so a zero-byte request
  // adds one allocation and 0 bytes.
  if (n == 0) n = 1;
  // An align of 0 marks the plain forms, which land here along with small alignments. A request
  // for 64-byte alignment goes on to posix_memalign, whose demand for a power of two and a
  // multiple of the pointer size holds for any valid alignment above max_align_t.
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  void* p = nullptr;
  return ::posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

void* allocateOrThrow(std::size_t n, std::size_t align = 0) {
  void* p = allocate(n, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// These replace the global operators for the whole program, libraries linked into it included. The
// plain, array, aligned and nothrow forms are replaced together with their deletes, so that no
// block is taken from one allocator and given back to another.
void* operator new(std::size_t n) { return allocateOrThrow(n); }
void* operator new[](std::size_t n) { return allocateOrThrow(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
// Both malloc and posix_memalign give memory that free takes back, so the deletes can ignore the
// size and alignment they are handed. Another source of memory in allocate would need a change in
// all of them.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace tavix;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using bench::die;
using bench::percentile;
using Client = bench::ApiClient;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The real file system, counting what the store writes to the state file:
// a save is a rename of a flushed temporary file onto the primary (or onto
// the backup beside it).
class CountingEnv final : public store::Env {
 public:
  // Atomics, because the launcher's threads save through this object while fanOut reads the
  // figures.
  std::atomic<int> primaryWrites{0};
  std::atomic<int> backupWrites{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> syncs{0};
  // The steady clock's tick count at the last rename that succeeded, 0 until there is one. Readers
  // turn it back into a time point through Clock::duration, so it has to stay in that clock's own
  // ticks.
  std::atomic<int64_t> lastWriteNs{0};

  // Called once the launcher is set up, so that the writes of the set-up stay out of the totals.
  // lastWriteNs keeps its value; fanOut takes the later of it and its own start, which makes an
  // earlier write harmless.
  void reset() {
    primaryWrites = 0;
    backupWrites = 0;
    bytes = 0;
    syncs = 0;
  }

  base::Result<std::string> readFile(const std::string& p) override { return real_.readFile(p); }
  base::Result<bool> exists(const std::string& p) override { return real_.exists(p); }
  base::Result<std::unique_ptr<store::WritableFile>> createExclusive(const std::string& p, mode_t m) override {
    // A failed creation is handed on as it is. A file that was created is wrapped, so that its
    // appends and syncs pass through the counters; the wrapper holds a reference to this object,
    // which must outlive it.
    auto f = real_.createExclusive(p, m);
    if (!f) return f;
    return std::unique_ptr<store::WritableFile>(std::make_unique<CountedFile>(std::move(*f), *this));
  }
  base::Status rename(const std::string& from, const std::string& to) override {
    // The rename runs first and only a success is counted, so a save that failed does not appear
    // as a write.
    auto st = real_.rename(from, to);
    if (st) {
      // The two tests exclude each other: a path ending in launcher-state.json.bak does not end in
      // launcher-state.json. The time below is taken for a rename to any name.
      if (to.ends_with("launcher-state.json")) ++primaryWrites;
      if (to.ends_with("launcher-state.json.bak")) ++backupWrites;
      lastWriteNs = Clock::now().time_since_epoch().count();
    }
    return st;
  }
  base::Status remove(const std::string& p) override { return real_.remove(p); }
  base::Result<std::vector<std::string>> listDir(const std::string& d) override { return real_.listDir(d); }
  base::Status syncDir(const std::string& d) override {
    // Folder syncs share this counter with the file syncs of CountedFile::sync, and both are
    // counted before the call, whether or not it succeeds.
    ++syncs;
    return real_.syncDir(d);
  }
  base::Status createDirs(const std::string& p, mode_t m) override { return real_.createDirs(p, m); }
  base::Result<std::unique_ptr<store::FileLock>> lockFile(const std::string& p) override { return real_.lockFile(p); }
  std::string uniqueSuffix() override { return real_.uniqueSuffix(); }
  base::Result<platform::FileIdentity> identify(const std::string& p) override { return real_.identify(p); }
  base::Status link(const std::string& from, const std::string& to) override { return real_.link(from, to); }

 private:
  class CountedFile final : public store::WritableFile {
   public:
    CountedFile(std::unique_ptr<store::WritableFile> real, CountingEnv& env) : real_(std::move(real)), env_(env) {}
    base::Status append(std::string_view data) override {
      // Added before the write is tried, so the figure is the bytes handed over to be written.
      env_.bytes += data.size();
      return real_->append(data);
    }
    base::Status sync() override {
      ++env_.syncs;
      return real_->sync();
    }
    base::Status close() override { return real_->close(); }

   private:
    std::unique_ptr<store::WritableFile> real_;
    CountingEnv& env_;
  };

  store::PosixEnv real_;
};

// The launcher, with the stored servers to replace.
class Launcher : public bench::Launcher {
 public:
  using bench::Launcher::Launcher;

  // The stored servers become exactly these (one state file write).
  void putServers(std::vector<model::Server> servers) {
    // Starting from a snapshot keeps the rest of the state, and only the fields changed here
    // differ when it is written back.
    model::State next = store->snapshot();
    next.servers = std::move(servers);
    // The cached figures belong to the servers being replaced, so they go with them.
    next.metricsCache.clear();
    if (auto st = store->replaceState(next); !st) die("replace state: " + st.error().message());
  }
};

std::vector<std::string> newIds(int n) {
  // One random source serves the whole run of ids. A failure ends the process, so callers can
  // index the result up to n - 1.
  base::SystemRandom random;
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto id = store::NewID(random);
    if (!id) die("new id: " + id.error().message());
    out.push_back(*id);
  }
  return out;
}

// The fields both parts of the benchmark have in common. Saved password, background metrics and
// check interval are left to the caller, since they are what sets the two parts apart.
model::Server serverRecord(const std::string& id, int i, const std::string& baseUrl) {
  model::Server s;
  s.id = id;
  s.name = "server " + std::to_string(i);
  s.address = baseUrl;
  s.baseUrl = baseUrl;
  s.adminPath = "/@admin";
  s.username = "admin";
  // Every tenth record, starting with 0, is a favorite: 10 of 100 servers, 500 of 5000.
  s.favorite = i % 10 == 0;
  s.route = model::DefaultRoutePolicy();
  s.createdAt = s.updatedAt = base::Time::now();
  return s;
}

// A figure's goal and whether this run met it.
std::string goal(bool met, const char* what) { return std::string("goal ") + what + (met ? "  (met)" : "  (NOT MET)"); }

// ------------------------------------------------------ 1. the endpoint

void endpointCost(int requests, int bigRequests) {
  std::printf("== 1. GET /api/dashboard, servers the background refresh leaves alone\n");
  std::printf("   (saved password on record, background metrics off, no check interval;\n");
  std::printf("    one keep-alive connection; allocations counted on the launcher's threads)\n");
  Launcher l;
  // Must stay in ascending order: the servers and withPassword carry over from one size to the
  // next, so the step to 1000 adds only records 100 to 999, and the ids are made once for the
  // last, largest size.
  const std::vector<int> sizes = {100, 1000, 5000};
  const auto ids = newIds(sizes.back());
  std::vector<model::Server> servers;
  int withPassword = 0;
  for (int n : sizes) {
    // Every record carries a saved password, so each row reads and opens
    // its sealed credential as a real dashboard does.
    for (; withPassword < n; ++withPassword) {
      const std::string& id = ids[withPassword];
      model::Server s = serverRecord(
          id, withPassword,
          "http://192.0.2." + std::to_string(withPassword % 250 + 1) + ":" + std::to_string(20000 + withPassword));
      s.savePassword = true;
      // With background metrics off and no check interval the refresh has no cause to touch these
      // servers. The look at checkedAt after the run tests that this held.
      s.backgroundMetrics = false;
      s.checkIntervalSeconds = 0;
      servers.push_back(std::move(s));
      if (auto st = l.credentials->Set(id, "admin", "secret"); !st) die("save password: " + st.error().message());
    }
    // Passes a copy, because the next size goes on adding to the same vector.
    l.putServers(servers);

    Client c(l.port);
    const int count = n >= 5000 ? bigRequests : requests;
    size_t bodyBytes = 0;
    // Five requests outside the measurement, so that the first work after the servers were
    // replaced is not timed. They also show that the endpoint answers and give the body size that
    // is printed.
    for (int i = 0; i < 5; ++i) {
      auto r = c.request("GET", "/api/dashboard", l.cookie);
      if (r.status != 200) die("dashboard answered " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
      bodyBytes = r.body.size();
    }
    std::vector<double> latencies;
    // Room for all samples up front, so that the vector does not grow between two timed requests.
    latencies.reserve(count);
    // Counted over the whole run, so work a request leaves behind after
    // its answer is not lost between two requests.
    const uint64_t allocationsBefore = gAllocations.load(), bytesBefore = gAllocatedBytes.load();
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      auto r = c.request("GET", "/api/dashboard", l.cookie);
      latencies.push_back(millisSince(start));
      if (r.status != 200) die("dashboard answered " + std::to_string(r.status));
    }
    const uint64_t allocations = gAllocations.load() - allocationsBefore;
    const uint64_t bytes = gAllocatedBytes.load() - bytesBefore;
    // One server stands for all here, as they share the same settings. A zero checkedAt means no
    // check has been recorded for it.
    const auto settled = l.server->servers().status(ids[0]);
    if (!settled.checkedAt.isZero()) die("a server was refreshed; the figures would include it");

    const double median = percentile(latencies, 0.5);
    // For example, 5,000,000 allocations over 200 requests are 25,000 a request, and over 1000
    // servers 25 each, which meets the goal of 30.
    const double perServer = static_cast<double>(allocations) / count / n;
    std::printf("-- %d servers, %d requests\n", n, count);
    // The strings goal returns are temporaries that live until the end of the full expression, so
    // their c_str() pointers hold for the whole printf call.
    std::printf("   latency median       %10.3f ms   %s\n", median,
                n == 1000   ? goal(median <= 10, "<= 10 ms").c_str()
                : n == 5000 ? goal(median <= 50, "<= 50 ms").c_str()
                            : "");
    // Nearest rank: 200 samples give the 198th smallest, while 50 give ceil(49.5) = 50, which is
    // the slowest request of the run.
    std::printf("   latency p99          %10.3f ms\n", percentile(latencies, 0.99));
    std::printf("   allocations/request  %10.0f\n", static_cast<double>(allocations) / count);
    std::printf("   allocated/request    %10.0f bytes\n", static_cast<double>(bytes) / count);
    std::printf("   allocations/server   %10.1f      %s\n", perServer,
                n == 1000 ? goal(perServer <= 30, "<= 30").c_str() : "");
    std::printf("   reply body           %10zu bytes\n", bodyBytes);
    std::fflush(stdout);
  }
}

// ----------------------------------------------------- 2. the fan-out

struct ProcessPeaks {
  // The sampler thread is the only writer, so its separate load and store of a maximum cannot lose
  // an update. They are atomic because fanOut reads from another thread.
  std::atomic<int> threads{0};
  std::atomic<int> descriptors{0};
  std::atomic<int> samples{0};
};

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the 8 characters of the label; atoi then passes over the white space before the
    // number.
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

int descriptorCount() {
  // Opening the folder takes a descriptor that shows up in its own listing: with 20 open, the loop
  // counts 21 and the function returns 20.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the listing's own descriptor
}

// Whether every server in the dashboard reply has been checked and none is
// being refreshed; counts the ones that came back online with figures.
bool allSettled(const std::string& body, size_t expected, int* withFigures) {
  auto parsed = base::parseJson(body);
  // The early returns leave *withFigures alone, so the caller keeps the count from the last full
  // reply.
  if (!parsed) return false;
  const auto& servers = (*parsed)["data"]["servers"];
  if (!servers.is_array() || servers.size() != expected) return false;
  bool settled = true;
  int figures = 0;
  for (const auto& s : servers) {
    const auto& st = s["status"];
    auto checked = base::Time::parseRfc3339(st.value("checked_at", ""));
    // No early exit once a server is found unsettled: the loop goes on so that the online count
    // covers the whole list, which a run that reaches its limit still prints.
    if (!checked || checked->isZero() || st.value("refreshing", false)) settled = false;
    if (st.value("state", "") == "online" && st.value("authenticated", false)) ++figures;
  }
  *withFigures = figures;
  return settled;
}

void fanOut(int n, int pollMs, int limitSeconds) {
  std::printf("\n== 2. background refresh fan-out: %d servers with saved passwords against the fake instance\n", n);
  std::printf("   (background metrics on, check interval 10 s; one dashboard request, then a poll every %d ms)\n",
              pollMs);
  testsupport::FakeTavix fake;
  if (!fake.ready()) die("the fake instance did not start (is node installed?)\n" + fake.log());
  auto files = std::make_shared<CountingEnv>();
  // Declared after the fake instance and so destroyed before it: the launcher has shut down by the
  // time its remote goes away.
  Launcher l(files);
  const auto ids = newIds(n);
  std::vector<model::Server> servers;
  for (int i = 0; i < n; ++i) {
    // All records point at the same fake instance, so its counts are sums over the n servers.
    model::Server s = serverRecord(ids[i], i, fake.baseUrl());
    s.savePassword = true;
    s.backgroundMetrics = true;
    s.checkIntervalSeconds = 10;
    servers.push_back(std::move(s));
    if (auto st = l.credentials->Set(ids[i], "admin", "secret"); !st) die("save password: " + st.error().message());
  }
  l.putServers(std::move(servers));
  Client c(l.port);

  // The sampler is one of the threads it counts, before and after.
  ProcessPeaks peaks;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    tUncounted = true;
    // A look about every 2 ms, so a peak that comes and goes between two looks can be missed. Both
    // peaks are lower bounds.
    while (sampling) {
      peaks.threads = std::max(peaks.threads.load(), threadCount());
      peaks.descriptors = std::max(peaks.descriptors.load(), descriptorCount());
      ++peaks.samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  while (peaks.samples == 0) std::this_thread::yield();
  // Taken only after the sampler's first sample, so that its thread is part of this figure as it
  // is of the peak.
  const int threadsBefore = threadCount();
  const int descriptorsBefore = descriptorCount();
  // The PIN set-up and putServers have written to the state file by now; from here on the counters
  // belong to the fan-out.
  files->reset();
  fake.reset();

  const auto start = Clock::now();
  int polls = 0, online = 0;
  bool settled = false;
  double settledMs = 0;
  // The limit is looked at only between polls, so a run can exceed it by one request and one
  // pause.
  while (millisSince(start) < limitSeconds * 1000.0) {
    auto r = c.request("GET", "/api/dashboard", l.cookie);
    ++polls;
    if (r.status != 200) die("dashboard answered " + std::to_string(r.status));
    // The first request only queues refreshes; it cannot show them done.
    if (polls > 1 && allSettled(r.body, static_cast<size_t>(n), &online)) {
      settled = true;
      settledMs = millisSince(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  // Read before the wait below, which lets later writes and logins in. After a run that did not
  // settle these are the counts at the limit.
  const int writesAtSettle = files->primaryWrites.load();
  const int loginsAtSettle = fake.count("POST /@admin/api/link/login");

  // Gathered figures reach the state file after a short delay: wait until
  // the writes stop before the totals.
  const auto quietFor = std::chrono::milliseconds(2500);
  const auto waitStart = Clock::now();
  while (Clock::now() - waitStart < std::chrono::seconds(60)) {
    // With no write since the start, the quiet time runs from the start. A last write at 8 s ends
    // the wait at about 10.5 s; if the last write is already 2.5 s old, there is no wait at all.
    // The 60 s cap ends it when writes keep coming.
    const Clock::time_point last{Clock::duration(files->lastWriteNs.load())};
    if (Clock::now() - std::max(last, start) >= quietFor) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The sampler refers to locals of this function, so it has to be joined before they go. Stopping
  // it only now lets the peaks cover the late writes as well.
  sampling = false;
  sampler.join();
  const auto stats = fake.stats();
  // Reads from the one stats reply above, so the totals printed belong to the same moment. A
  // request the fake never saw has no key and counts as 0.
  const auto counted = [&](const char* key) {
    const auto& counts = stats.at("counts");
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->get<int>();
  };

  if (settled) {
    std::printf("   all settled after        %10.0f ms (%d dashboard polls)\n", settledMs, polls);
  } else {
    std::printf("   NOT settled within       %10d s (%d dashboard polls)\n", limitSeconds, polls);
  }
  std::printf("   online with figures      %10d of %d\n", online, n);
  std::printf("   peak threads             %10d (%d before)\n", peaks.threads.load(), threadsBefore);
  std::printf("   peak open descriptors    %10d (%d before; %d samples)\n", peaks.descriptors.load(), descriptorsBefore,
              peaks.samples.load());
  std::printf("   state file writes        %10d until settled\n", writesAtSettle);
  const Clock::time_point lastWrite{Clock::duration(files->lastWriteNs.load())};
  std::printf("   state file writes        %10d in all (the last %.0f ms after the first request)   %s\n",
              files->primaryWrites.load(),
              std::chrono::duration<double, std::milli>(std::max(lastWrite, start) - start).count(),
              goal(files->primaryWrites.load() <= 20, "<= 20").c_str());
  std::printf("   state backup writes      %10d\n", files->backupWrites.load());
  // The error_code form reports a failure instead of throwing. The ratio is then 0, and the goal
  // below tests the error too, so that this 0 does not pass as met.
  std::error_code sizeError;
  const auto fileSize = std::filesystem::file_size(l.store->dataPath(), sizeError);
  const double written = static_cast<double>(files->bytes.load());
  // For example, 12 MB written with a state file of 2 MB is 6 file sizes, within the goal of 10.
  const double sizes = sizeError || fileSize == 0 ? 0 : written / static_cast<double>(fileSize);
  std::printf("   state bytes written      %10.1f MB (primary and backup)\n", written / 1e6);
  std::printf("   ... in state file sizes  %10.1f (file %.0f KiB)   %s\n", sizes, static_cast<double>(fileSize) / 1024,
              goal(!sizeError && sizes <= 10, "<= 10").c_str());
  std::printf("   fsyncs (files + folder)  %10d\n", files->syncs.load());
  std::printf("   logins the fake saw      %10d until settled, %d in all\n", loginsAtSettle,
              counted("POST /@admin/api/link/login"));
  std::printf("   session probes           %10d\n", counted("GET /@admin/api/session"));
  std::printf("   overview requests        %10d\n", counted("GET /@admin/api/system/overview"));
  std::printf("   connections to the fake  %10d\n", stats.at("connections").value("total", 0));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 200, bigRequests = 50, fanout = 500, pollMs = 20, limitSeconds = 90;
  // Flags come in pairs with their values. The bound keeps argv[i + 1] in range.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    // atoi gives 0 for text that is no number, which the range check below refuses for every flag
    // but --poll-ms, where 0 means polling without a pause.
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--requests")
      requests = value;
    else if (flag == "--big-requests")
      bigRequests = value;
    else if (flag == "--fanout")
      fanout = value;
    else if (flag == "--poll-ms")
      pollMs = value;
    else if (flag == "--limit-s")
      limitSeconds = value;
    else
      die("unknown flag " + flag);
  }
  // Has to be set before the first request. The flag belongs to this thread alone, so the
  // launcher's threads stay counted.
  tUncounted = true;  // the client side of every request
  if (requests < 1 || bigRequests < 1 || fanout < 1 || pollMs < 0 || limitSeconds < 1) die("bad numbers");
  std::string one, five, fifteen;
  std::ifstream("/proc/loadavg") >> one >> five >> fifteen;
  std::printf("cpus %u, load average %s %s %s\n", std::thread::hardware_concurrency(), one.c_str(), five.c_str(),
              fifteen.c_str());
  // Its launcher is shut down when it returns, before fanOut takes its own thread and descriptor
  // counts.
  endpointCost(requests, bigRequests);
  fanOut(fanout, pollMs, limitSeconds);
  return 0;
}
