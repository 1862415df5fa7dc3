// Shared test helpers: a scratch data directory, a settable clock, a
// predictable random source, a captured log and a file layer that fails on
// demand.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "base/time.h"
#include "model/records.h"
#include "store/env.h"
#include "store/state_file.h"
#include "store/store.h"

namespace tavix::store::testing {

namespace fs = std::filesystem;

// Owns one directory for its whole lifetime. Copying is deleted because two owners would both
// remove the same path, and that also rules out moving.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavix-store-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer. On success it
    // returns that same buffer, which is why path_ takes a copy before tmpl goes away.
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    // The error_code overload reports file system errors instead of throwing them, which matters
    // because an exception leaving a destructor ends the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file. Tests that
// need to tell the two apart ask fs::exists.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content and goes straight to the disk, so a FaultEnv hook never sees this
// write.
inline void writeAll(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns 0 when the path cannot be examined. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits, so 0100600 becomes 0600.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in a folder that match a predicate, sorted.
inline std::vector<std::string> namesIn(const std::string& dir, const std::function<bool(const std::string&)>& pick) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (pick(name)) out.push_back(name);
  }
  // Directory iteration has no fixed order, so sorting is what lets tests compare the list or
  // index into it.
  std::sort(out.begin(), out.end());
  return out;
}

// Looks for the marker anywhere in the name, since more text may follow it.
inline std::vector<std::string> corruptCopies(const std::string& dir) {
  return namesIn(dir, [](const std::string& n) { return n.find(".corrupt-") != std::string::npos; });
}

inline std::vector<std::string> tempFiles(const std::string& dir) {
  return namesIn(dir, [](const std::string& n) { return base::endsWith(n, ".tmp"); });
}

// Wall time stands still until a test moves it, so a stored timestamp can be compared for equality
// with now(). The mutex lets a test move the time while other threads read it.
class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(base::Time t = base::Time::fromUnix(1714557600, 500000000)) : now_(t) {}
  base::Time now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Passes the real steady clock through; set and advance have no effect on it.
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  void set(base::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.add(d);
  }

 private:
  mutable std::mutex mu_;
  base::Time now_;
};

// Bytes 0, 1, 2... in order; fails while `failing` is set.
class CountingRandom final : public base::RandomSource {
 public:
  // The counter runs on across calls: a first request for 16 bytes gives 00 to 0f, the next 10 to
  // 1f, and after ff it wraps to 00. A failing call returns before the counter moves, so it uses
  // up no values.
  base::Result<std::string> bytes(size_t n) override {
    std::lock_guard lock(mu_);
    if (failing) return base::failMsg("random source is broken");
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(next_++);
    return out;
  }
  bool failing = false;

 private:
  std::mutex mu_;
  unsigned char next_ = 0;
};

class CapturingSink final : public base::LogSink {
 public:
  void writeLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Stores a copy, because the view need not stay valid after the call.
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Searches one line at a time, so text that spans two lines is not found.
  bool contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The real file system, with a hook that can fail any operation before it
// happens. Operations: read, exists, create, append, sync, close, rename
// (path is the destination), remove, list, syncdir, mkdir, lock.
class FaultEnv final : public Env {
 public:
  using Hook = std::function<base::Status(std::string_view op, const std::string& path)>;

  // Replaces any earlier hook; only one is active at a time, and a null hook lets everything
  // through.
  void failWhen(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  void clear() { failWhen(nullptr); }

  base::Result<std::string> readFile(const std::string& path) override {
    if (auto st = check("read", path); !st) return base::fail(st.error());
    return real_.readFile(path);
  }
  base::Result<bool> exists(const std::string& path) override {
    if (auto st = check("exists", path); !st) return base::fail(st.error());
    return real_.exists(path);
  }
  base::Result<std::unique_ptr<WritableFile>> createExclusive(const std::string& path, mode_t mode) override {
    if (auto st = check("create", path); !st) return base::fail(st.error());
    auto file = real_.createExclusive(path, mode);
    if (!file) return base::fail(file.error());
    // The real file is wrapped so that later append, sync and close calls on it also ask the hook,
    // under the path it was created with.
    return std::unique_ptr<WritableFile>(std::make_unique<File>(*this, path, std::move(*file)));
  }
  base::Status rename(const std::string& from, const std::string& to) override {
    // The hook gets both names as "from -> to". A substring test can therefore match either end,
    // while a suffix test matches the destination.
    if (auto st = check("rename", from + " -> " + to); !st) return st;
    return real_.rename(from, to);
  }
  base::Status remove(const std::string& path) override {
    if (auto st = check("remove", path); !st) return st;
    return real_.remove(path);
  }
  base::Result<std::vector<std::string>> listDir(const std::string& dir) override {
    if (auto st = check("list", dir); !st) return base::fail(st.error());
    return real_.listDir(dir);
  }
  base::Status syncDir(const std::string& dir) override {
    if (auto st = check("syncdir", dir); !st) return st;
    return real_.syncDir(dir);
  }
  base::Status createDirs(const std::string& path, mode_t mode) override {
    if (auto st = check("mkdir", path); !st) return st;
    return real_.createDirs(path, mode);
  }
  base::Result<std::unique_ptr<FileLock>> lockFile(const std::string& path) override {
    if (auto st = check("lock", path); !st) return base::fail(st.error());
    return real_.lockFile(path);
  }
  // Not offered to the hook, as a plain string return leaves no way to report a failure.
  std::string uniqueSuffix() override { return real_.uniqueSuffix(); }

 private:
  class File final : public WritableFile {
   public:
    File(FaultEnv& env, std::string path, std::unique_ptr<WritableFile> inner)
        : env_(env), path_(std::move(path)), inner_(std::move(inner)) {}
    base::Status append(std::string_view data) override {
      if (auto st = env_.check("append", path_); !st) return st;
      return inner_->append(data);
    }
    base::Status sync() override {
      if (auto st = env_.check("sync", path_); !st) return st;
      return inner_->sync();
    }
    base::Status close() override {
      // An injected close failure still closes the real file, so the handle is released; only the
      // reported result changes.
      if (auto st = env_.check("close", path_); !st) {
        (void)inner_->close();
        return st;
      }
      return inner_->close();
    }

   private:
    // A plain reference, so the FaultEnv must outlive each file it hands out.
    FaultEnv& env_;
    std::string path_;
    std::unique_ptr<WritableFile> inner_;
  };

  base::Status check(std::string_view op, const std::string& path) {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      // The hook is copied under the lock and called outside it, so a hook may itself call
      // failWhen or clear without deadlock.
      hook = hook_;
    }
    if (hook) return hook(op, path);
    return {};
  }

  PosixEnv real_;
  std::mutex mu_;
  Hook hook_;
};

// A fault for one operation on paths containing `part`.
inline FaultEnv::Hook failOp(std::string op, std::string part) {
  // The operation must match exactly and the path by substring. An empty part matches every path,
  // and for a rename the part may occur in the source or the destination.
  return [op = std::move(op), part = std::move(part)](std::string_view o, const std::string& path) -> base::Status {
    if (o == op && path.find(part) != std::string::npos) return base::failMsg("injected " + op + " failure");
    return {};
  };
}

// Ids are 32 lower-case hexadecimal characters.
inline std::string idOf(int n) {
  char buf[40];
  // Zero-padded to 32 digits, which fits the 40-byte buffer with its terminator. For example, 42
  // gives thirty zeros and then 2a.
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// With the default empty ID, createServer generates one; pass idOf(n) when a test needs a known
// ID.
inline model::Server sampleServer(std::string id = "", std::string name = "alpha") {
  model::Server s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.address = "example.com:19188";
  s.baseUrl = "https://example.com:19188";
  s.adminPath = "/@admin";
  s.username = "admin";
  s.backgroundMetrics = true;
  s.checkIntervalSeconds = 30;
  s.route = model::DefaultRoutePolicy();
  return s;
}

inline model::SSHEntry sampleEntry(std::string id = "", std::string name = "box") {
  model::SSHEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.host = "10.0.0.5";
  e.port = 22;
  e.username = "root";
  e.authType = "password";
  e.saveSecret = true;
  e.route = model::DefaultRoutePolicy();
  return e;
}

inline model::MetricsSnapshot sampleMetrics(double cpu = 12.5) {
  model::MetricsSnapshot m;
  m.cpuPercent = cpu;
  m.memoryPercent = 40;
  // Needed for the store to accept the snapshot: figures without a timestamp are refused.
  m.observedAt = base::Time::fromUnix(1714557000);
  return m;
}

// The encoded form, for comparing whole states.
inline std::string encoded(const model::State& state) {
  model::State copy = state;
  // Levels the version so that states differing only in that field encode alike.
  copy.version = model::kStateVersion;
  auto text = encodeState(copy);
  return text ? *text : "<encode failed: " + text.error().message() + ">";
}

// A store on a scratch directory with injected clock, random source, log and
// file layer.
class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FaultEnv> env = std::make_shared<FaultEnv>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CountingRandom> random = std::make_shared<CountingRandom>();
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  TempDir dir;

  // Each call shares the same clock, random source, sink and file layer, so a reopened store
  // continues with their current state.
  StoreOptions options() { return StoreOptions{env, clock, random, base::Logger(sink)}; }
  base::Result<std::unique_ptr<Store>> open() { return Store::open(dir.path(), options()); }
  std::unique_ptr<Store> mustOpen() {
    auto s = open();
    // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. Callers
    // get null after a failure and must check for it.
    if (!s) ADD_FAILURE() << "open: " << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  std::string primary() const { return dir.file(kStateFileName); }
  std::string backup() const { return primary() + ".bak"; }
};

}  // namespace tavix::store::testing
