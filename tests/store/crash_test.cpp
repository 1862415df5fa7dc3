// A writer process killed at random moments must leave a file from which the
// next start gets the state before or after the interrupted change, never a
// damaged or older one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "store/store.h"
#include "store_fixture.h"

namespace tavix::store::testing {
namespace {

class NullSink final : public base::LogSink {
 public:
  void writeLine(std::string_view) override {}
};

// A state whose every command carries the generation, with a long command so
// that a write takes long enough to be cut in the middle.
std::vector<model::TerminalCommand> generation(int64_t gen) {
  std::vector<model::TerminalCommand> out;
  for (int i = 0; i < 3; ++i) out.push_back({"c" + std::to_string(i), "gen " + std::to_string(gen), "true", false});
  out.push_back({"pad", "gen " + std::to_string(gen), std::string(2048, 'x'), false});
  return out;
}

// The generation of a state, or -1 when its commands disagree.
int64_t savedGeneration(const model::State& s) {
  if (s.terminalCommands.size() != 4) return -1;
  const std::string& first = s.terminalCommands[0].name;
  for (const auto& c : s.terminalCommands)
    if (c.name != first) return -1;
  return std::stoll(first.substr(4));
}

constexpr int64_t kReady = -1;

StoreOptions quiet() { return StoreOptions{nullptr, nullptr, nullptr, base::Logger(std::make_shared<NullSink>())}; }

[[noreturn]] void writerChild(const std::string& dir, int ackFd) {
  auto store = Store::open(dir, quiet());
  if (!store) ::_exit(3);
  int64_t gen = savedGeneration((*store)->snapshot());
  if (gen < 0) ::_exit(4);
  if (::write(ackFd, &kReady, sizeof kReady) != sizeof kReady) ::_exit(6);
  for (;;) {
    ++gen;
    if (!(*store)->setTerminalCommands(generation(gen))) ::_exit(5);
    // Acknowledged only once the change is durable.
    if (::write(ackFd, &gen, sizeof gen) != sizeof gen) ::_exit(6);
  }
}

TEST(CrashSafety, KilledWriterLeavesTheOldOrTheNewState) {
  TempDir dir;
  {
    auto store = Store::open(dir.path(), quiet());
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->setTerminalCommands(generation(0)));
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // A save takes a few fsyncs (milliseconds each); a kill within the next
  // ten milliseconds lands before, inside or between the first saves.
  std::uniform_int_distribution<int> pause(0, 10000);  // microseconds

  int64_t onDisk = 0;
  int rounds = 0;
  int cutMidway = 0;
  // The time limit only bounds the work on a fast machine; a few rounds run
  // however slow the machine is.
  constexpr int kMinRounds = 4;
  const auto stopAt = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rounds < 300 && (rounds < kMinRounds || std::chrono::steady_clock::now() < stopAt)) {
    ++rounds;
    // Every other round waits for an acknowledged change before the pause, so
    // the kills also land in later saves however slowly this machine writes;
    // the others may land before the first save is through.
    const bool afterAck = rounds % 2 == 1;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      writerChild(dir.path(), fds[1]);
    }
    ::close(fds[1]);
    // Kill only once the writer has its store, so the kills land in saves.
    int64_t ready = 0;
    bool started = ::read(fds[0], &ready, sizeof ready) == sizeof ready && ready == kReady;
    int64_t acked = onDisk;
    if (started && afterAck) started = ::read(fds[0], &acked, sizeof acked) == sizeof acked;
    std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(started && WIFSIGNALED(status)) << "writer ended on its own with " << WEXITSTATUS(status);

    int64_t value = 0;
    while (::read(fds[0], &value, sizeof value) == sizeof value) acked = value;
    ::close(fds[0]);

    auto store = Store::open(dir.path(), quiet());
    ASSERT_TRUE(store) << "round " << rounds << ": " << store.error().message();
    const int64_t gen = savedGeneration((*store)->snapshot());
    ASSERT_EQ((*store)->loadReport().source, LoadSource::Primary) << "round " << rounds;
    ASSERT_GE(gen, acked) << "round " << rounds << ": an acknowledged change was lost";
    ASSERT_LE(gen, acked + 1) << "round " << rounds;
    if (gen > acked) ++cutMidway;
    onDisk = gen;

    // The backup, when there is one, is a whole earlier state.
    const std::string bak = (*store)->dataPath() + ".bak";
    if (fs::exists(bak)) {
      base::Logger log(std::make_shared<NullSink>());
      auto older = decodeState(readAll(bak), log);
      ASSERT_TRUE(older) << "round " << rounds << ": " << older.error().message();
      ASSERT_LE(savedGeneration(*older), gen);
      ASSERT_GE(savedGeneration(*older), 0);
    }
  }
  EXPECT_TRUE(corruptCopies(dir.path()).empty());
  EXPECT_TRUE(tempFiles(dir.path()).empty()) << "leftovers of killed writers were not cleaned up";
  EXPECT_GT(onDisk, 0) << "the writer never got a change through";
  // Not asserted: how often the kill landed inside a write depends on timing.
  std::printf("crash rounds=%d generations=%lld killed-after-rename-before-ack=%d\n", rounds,
              static_cast<long long>(onDisk), cutMidway);
}

}  // namespace
}  // namespace tavix::store::testing
