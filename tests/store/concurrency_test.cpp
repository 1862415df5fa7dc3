// Readers running beside writers see each change whole or not at all, and
// writers never undo each other's changes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/store.h"
#include "store_fixture.h"

namespace tavix::store::testing {
namespace {

constexpr int kServers = 12;
constexpr int kGenerations = 60;

std::string genName(int gen) { return "gen " + std::to_string(gen); }

// Every server and every command carries the same generation.
model::State stateOfGeneration(const model::State& base, int gen) {
  model::State next = base;
  for (auto& s : next.servers) s.name = genName(gen);
  next.terminalCommands = {{"a", genName(gen), "ls", false}, {"b", genName(gen), "pwd", false}};
  return next;
}

int generationOf(const model::State& s) {
  const std::string& first = s.servers.at(0).name;
  for (const auto& server : s.servers)
    if (server.name != first) return -1;
  for (const auto& c : s.terminalCommands)
    if (c.name != first) return -1;
  return std::stoi(first.substr(4));
}

TEST(Concurrency, ReadersNeverSeeAHalfMadeChange) {
  TempDir dir;
  auto opened =
      Store::open(dir.path(), StoreOptions{nullptr, nullptr, nullptr, base::Logger(std::make_shared<CapturingSink>())});
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;
  for (int i = 0; i < kServers; ++i) ASSERT_TRUE(store.createServer(sampleServer(idOf(i + 1), genName(0))));
  ASSERT_TRUE(store.replaceState(stateOfGeneration(store.snapshot(), 0)));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> backwards{0};
  std::atomic<long> reads{0};

  // Whole-state changes.
  std::thread generations([&] {
    for (int gen = 1; gen <= kGenerations; ++gen) {
      if (!store.replaceState(stateOfGeneration(store.snapshot(), gen))) ADD_FAILURE() << "replace failed";
    }
  });
  // Record changes that start from whatever is current under the lock: a
  // note edit must never bring back an older name.
  std::thread notes([&] {
    for (int i = 0; i < kGenerations; ++i) {
      auto r = store.updateServer(idOf(1 + i % kServers), [i](model::Server& s) {
        s.note = "edit " + std::to_string(i);
        return base::Status{};
      });
      if (!r) ADD_FAILURE() << r.error().message();
    }
  });

  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      // At least one read each, however late the thread gets to run.
      do {
        const int gen = generationOf(store.snapshot());
        if (gen < 0) ++torn;
        if (gen < last) ++backwards;
        last = std::max(last, gen);
        auto one = store.server(idOf(1));
        if (!one || one->name.rfind("gen ", 0) != 0) ++torn;
        ++reads;
      } while (!done.load());
    });
  }

  generations.join();
  notes.join();
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(reads.load(), 0);
  const auto final = store.snapshot();
  EXPECT_EQ(generationOf(final), kGenerations);
  EXPECT_EQ(readAll(store.dataPath()), encoded(final));
}

}  // namespace
}  // namespace tavix::store::testing
