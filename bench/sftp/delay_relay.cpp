/*
 * Relays loopback TCP connections and delays the bytes in each direction. The DelayRelay
 * constructor binds a listener and starts State::acceptLoop, which pairs each accepted client with
 * a new connection to the target and hands both sockets to a Link. The Link runs two Pumps, one
 * per direction, each with a reader and a writer thread joined by a queue. Shutting the sockets
 * down is what ends blocked threads, so teardown goes shutdown, join, close.
 */
#include "delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavix::bench {

namespace {

using Clock = std::chrono::steady_clock;

// One direction: a reader stamps each piece with its release time, a writer
// sends it once that time has come.
class Pump {
 public:
  Pump(int from, int to, std::chrono::microseconds delay) : from_(from), to_(to), delay_(delay) {
    reader_ = std::thread([this] { readLoop(); });
    writer_ = std::thread([this] { writeLoop(); });
  }
  // Only waits: a reader blocked in read must be woken by shutting the sockets down first, as
  // ~Link does.
  ~Pump() {
    reader_.join();
    writer_.join();
  }

 private:
  struct Piece {
    Clock::time_point release;
    std::string data;  // empty: end of stream
  };

  void push(Piece p) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(p));
    cv_.notify_one();
  }

  void readLoop() {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      const ssize_t n = ::read(from_, buf.data(), buf.size());
      if (n <= 0) break;
      // The stamp is per piece, so the delay adds latency without pausing the reader: with 50 ms,
      // pieces read at 10 and 12 ms are released at 60 and 62 ms.
      push(Piece{Clock::now() + delay_, std::string(buf.data(), static_cast<size_t>(n))});
    }
    // The end of the stream, or a read error, is delayed like data and so follows the last piece.
    push(Piece{Clock::now() + delay_, {}});
  }

  void writeLoop() {
    for (;;) {
      Piece p;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        // One reader and a fixed delay keep the queue in release order, so the front is the next
        // due. A push can wake the wait early, hence the loop.
        const auto release = queue_.front().release;
        while (Clock::now() < release) cv_.wait_until(lock, release);
        p = std::move(queue_.front());
        queue_.pop_front();
      }
      // Only the sending side is closed: the opposite direction may still be carrying data.
      if (p.data.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      size_t off = 0;
      while (off < p.data.size()) {
        const ssize_t n = ::write(to_, p.data.data() + off, p.data.size() - off);
        if (n <= 0) {
          ::shutdown(from_, SHUT_RD);
          return;
        }
        off += static_cast<size_t>(n);
      }
    }
  }

  int from_;
  int to_;
  std::chrono::microseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;
  std::thread reader_;
  std::thread writer_;
};

struct Link {
  int a = -1;
  int b = -1;
  std::unique_ptr<Pump> up;
  std::unique_ptr<Pump> down;
  ~Link() {
    if (a >= 0) ::shutdown(a, SHUT_RDWR);
    if (b >= 0) ::shutdown(b, SHUT_RDWR);
    up.reset();
    down.reset();
    // Closed after the joins, so no pump thread can touch a descriptor number that has been
    // reused.
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

struct DelayRelay::State {
  int listener = -1;
  uint16_t port = 0;
  uint16_t target = 0;
  std::chrono::microseconds delay{0};
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::unique_ptr<Link>> links;

  void acceptLoop() {
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int server = connectTo(target);
      if (server < 0) {
        ::close(client);
        continue;
      }
      auto link = std::make_unique<Link>();
      link->a = client;
      link->b = server;
      link->up = std::make_unique<Pump>(client, server, delay);
      link->down = std::make_unique<Pump>(server, client, delay);
      std::lock_guard lock(mu);
      links.push_back(std::move(link));
    }
  }
};

DelayRelay::DelayRelay(uint16_t targetPort, std::chrono::microseconds oneWayDelay) : state_(std::make_unique<State>()) {
  state_->target = targetPort;
  state_->delay = oneWayDelay;
  state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so the kernel picks a free port; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(state_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(state_->listener, 16);
  socklen_t len = sizeof addr;
  ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  state_->port = ntohs(addr.sin_port);
  state_->acceptor = std::thread([s = state_.get()] { s->acceptLoop(); });
}

DelayRelay::~DelayRelay() {
  ::shutdown(state_->listener, SHUT_RDWR);
  // The shutdown makes accept4 fail and the loop return. After the join no other thread touches
  // links, so it is cleared without the lock.
  state_->acceptor.join();
  ::close(state_->listener);
  state_->links.clear();
}

uint16_t DelayRelay::port() const { return state_->port; }

}  // namespace tavix::bench
