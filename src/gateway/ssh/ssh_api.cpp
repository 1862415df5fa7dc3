#include "gateway/ssh/ssh_api.h"

#include "base/text.h"
#include "http/api_reply.h"

namespace tavix::gateway {
namespace {

constexpr std::string_view kEntriesPrefix = "/api/ssh/entries/";
constexpr std::string_view kTicketSuffix = "/ticket";

// The entry id of ".../entries/<id>/ticket", or empty when the path is not
// that or the id is not one path segment.
std::string ticketEntryId(std::string_view path) {
  if (!base::startsWith(path, kEntriesPrefix) || !base::endsWith(path, kTicketSuffix)) return {};
  if (path.size() < kEntriesPrefix.size() + kTicketSuffix.size()) return {};
  const std::string_view id =
      path.substr(kEntriesPrefix.size(), path.size() - kEntriesPrefix.size() - kTicketSuffix.size());
  if (id.find('/') != std::string_view::npos) return {};
  return std::string(id);
}

}  // namespace

boost::asio::awaitable<void> apiSSHTerminalSocket(SshService& ssh, http::Exchange& ex) {
  co_await ssh.terminal().webSocket(ex);
}

boost::asio::awaitable<void> apiSSHAction(SshService& ssh, http::Exchange& ex) {
  if (auto files = sshFileRoute(ex.path())) {
    co_await ssh.files().serveRoute(ex, *files);
    co_return;
  }
  const std::string entryId = ticketEntryId(ex.path());
  if (!entryId.empty() && ex.header().method() == beast::http::verb::post) {
    co_await ssh.terminal().ticket(ex, entryId);
    co_return;
  }
  co_await http::writeError(ex, beast::http::status::not_found, "not_found", "launcher API endpoint not found");
}

}  // namespace tavix::gateway
