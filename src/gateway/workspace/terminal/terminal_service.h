// The workspace's terminal side: the single-use terminal tickets, the page
// sockets of the running terminal relays, the pass-through of a server's
// terminal and file services, and the saved terminal commands' storage.
// Its handlers are in terminal_api.h; the servers area sees it as
// ServerTerminals.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/random.h"
#include "base/time.h"
#include "gateway/workspace/connection_manager.h"
#include "gateway/workspace/terminal/pass_through.h"
#include "gateway/workspace/terminal/server_terminals.h"
#include "gateway/workspace/terminal/terminal_endpoints.h"
#include "gateway/workspace/terminal/terminal_sessions.h"
#include "gateway/workspace/terminal/terminal_tickets.h"
#include "store/store.h"

namespace tavix::gateway {

class TerminalService final : public ServerTerminals {
 public:
  struct Parts {
    std::shared_ptr<store::Store> store;
    std::shared_ptr<base::RandomSource> random;
    std::shared_ptr<const base::Clock> clock;
    boost::asio::thread_pool* blocking = nullptr;
    ConnectionManager* connections = nullptr;
    // The launcher page's origin ("" before the listener has a port).
    std::function<std::string()> appOrigin;
    // The PIN lock, asked which of a request's cookies unlocks.
    UnlockCheck* lock = nullptr;
  };
  explicit TerminalService(Parts parts);

  // ServerTerminals.
  size_t closeServerTerminals(const std::string& serverId) override;

  // Shutdown: every relay closes before the sessions are logged out, and
  // the kept pass-through connections go after.
  void closeAllTerminals();
  void closeAllPassThrough();

  TerminalAccess& access() { return access_; }
  RemotePassThrough& passThrough() { return passThrough_; }
  store::Store& store() { return *parts_.store; }
  base::RandomSource& random() { return *parts_.random; }
  boost::asio::thread_pool& blocking() { return *parts_.blocking; }

 private:
  Parts parts_;
  TerminalTicketManager tickets_;
  TerminalSessionManager sessions_;
  RemotePassThrough passThrough_;
  TerminalAccess access_;
};

}  // namespace tavix::gateway
