// The pool of kept-alive connections with several io_contexts: a connection
// goes back only to callers of its own context, an origin's limit holds over
// all contexts together, the sweeper closes them all, and threads parking and taking at once
// lose or duplicate nothing.
#include "linkclient/connection_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <set>
#include <thread>

namespace tavix::linkclient {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

constexpr const char* kKey = "http://127.0.0.1";

// A loopback listener whose backlog holds the connections; nothing needs to
// be accepted for them to stay open.
class Listener {
 public:
  Listener() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.listen(256);
  }
  std::unique_ptr<Connection> connectFrom(asio::io_context& io) {
    asio::ip::tcp::socket s(io);
    s.connect(acceptor_.local_endpoint());
    return std::make_unique<Connection>(kKey, route::Conn(std::move(s)));
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

const asio::execution_context* contextOf(Connection& c) {
  return &asio::query(c.socket().get_executor(), asio::execution::context);
}

TEST(ConnectionPool, ConnectionsGoBackOnlyToTheirOwnContext) {
  Listener peer;
  asio::io_context a, b;
  auto pool = std::make_shared<ConnectionPool>(8, milliseconds(60000));
  auto fromA = peer.connectFrom(a);
  auto fromB = peer.connectFrom(b);
  Connection* rawA = fromA.get();
  Connection* rawB = fromB.get();
  pool->put(std::move(fromA));
  pool->put(std::move(fromB));
  EXPECT_EQ(pool->idleCount(), 2u);

  auto takenA = pool->take(kKey, &a);
  ASSERT_TRUE(takenA);
  EXPECT_EQ(takenA.get(), rawA);
  EXPECT_TRUE(takenA->reused);
  EXPECT_FALSE(pool->take(kKey, &a)) << "b's connection must not be handed to a";
  EXPECT_FALSE(pool->take("http://other", &b));

  // Without a context the caller takes any.
  auto any = pool->take(kKey, nullptr);
  ASSERT_TRUE(any);
  EXPECT_EQ(any.get(), rawB);
  EXPECT_EQ(pool->idleCount(), 0u);
}

TEST(ConnectionPool, AnOriginKeepsItsLimitOverAllContextsAndTheSweeperClosesEveryOne) {
  Listener peer;
  asio::io_context a, b;
  auto pool = std::make_shared<ConnectionPool>(2, milliseconds(150));
  for (int i = 0; i < 3; ++i) pool->put(peer.connectFrom(a));
  std::vector<Connection*> fromB;
  for (int i = 0; i < 3; ++i) {
    auto c = peer.connectFrom(b);
    fromB.push_back(c.get());
    pool->put(std::move(c));
  }
  // Two in all; each newcomer pushed out the one waiting longest.
  EXPECT_EQ(pool->idleCount(), 2u);
  EXPECT_FALSE(pool->take(kKey, &a));
  auto newest = pool->take(kKey, &b);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest.get(), fromB[2]);
  pool->put(std::move(newest));
  EXPECT_EQ(pool->idleCount(), 2u);
  // Another origin has a limit of its own.
  auto other = peer.connectFrom(a);
  pool->put(std::make_unique<Connection>("http://other", std::move(other->socket())));
  EXPECT_EQ(pool->idleCount(), 3u);
  EXPECT_TRUE(pool->take("http://other", &a));
  EXPECT_EQ(pool->idleCount(), 2u);

  // The sweeper runs on the context of the first connection parked.
  std::thread sweeper([&] { a.run_for(std::chrono::seconds(2)); });
  for (int i = 0; i < 100 && pool->idleCount() > 0; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(pool->idleCount(), 0u);
  a.stop();
  sweeper.join();

  // A later connection starts a new sweeper.
  pool->put(peer.connectFrom(b));
  EXPECT_EQ(pool->idleCount(), 1u);
  std::thread again([&] { b.run_for(std::chrono::seconds(2)); });
  for (int i = 0; i < 100 && pool->idleCount() > 0; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(pool->idleCount(), 0u);
  b.stop();
  again.join();
}

TEST(ConnectionPool, ThreadsParkingAndTakingAtOnceKeepEveryConnectionOnce) {
  Listener peer;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 4;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < kThreads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  // Room for all of them, so every one parked is there to be taken again.
  auto pool = std::make_shared<ConnectionPool>(kThreads * kPerThread, milliseconds(60000));
  std::vector<std::vector<std::unique_ptr<Connection>>> owned(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) owned[t].push_back(peer.connectFrom(*contexts[t]));
  }

  std::atomic<int> foreign{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& mine = owned[t];
      for (int round = 0; round < 2000; ++round) {
        for (auto& c : mine) pool->put(std::move(c));
        mine.clear();
        while (auto c = pool->take(kKey, contexts[t].get())) {
          if (contextOf(*c) != contexts[t].get()) ++foreign;
          mine.push_back(std::move(c));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(foreign.load(), 0);
  std::set<Connection*> seen;
  for (auto& mine : owned) {
    EXPECT_EQ(mine.size(), static_cast<size_t>(kPerThread));
    for (auto& c : mine) EXPECT_TRUE(seen.insert(c.get()).second);
  }
  EXPECT_EQ(pool->idleCount(), 0u);
}

}  // namespace
}  // namespace tavix::linkclient
