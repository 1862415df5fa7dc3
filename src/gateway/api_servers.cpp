// The servers API's handlers: decode, hand over to the managers, answer.
#include <openssl/crypto.h>

#include <vector>

#include "base/text.h"
#include "gateway/server.h"
#include "gateway/servers/servers_runtime.h"
#include "http/api_reply.h"
#include "http/offload.h"
#include "store/errors.h"

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

// One key and value (braced json literals inside coroutines trip g++ 12).
base::OrderedJson objectOf(std::string_view key, base::OrderedJson value) {
  base::OrderedJson out = base::OrderedJson::object();
  out[std::string(key)] = std::move(value);
  return out;
}

// Only the length of this prefix is used, 13 characters: actionSegments cuts that many off the
// front without comparing them.
constexpr std::string_view kServersPrefix = "/api/servers/";

// Splits what follows the prefix at each slash, after trimming slashes at both ends.
// "/api/servers/abc/files/list" gives "abc", "files", "list", and "/api/servers/abc/" gives just
// "abc". The loop appends before it tests for the end, so the result holds at least one element:
// an empty rest gives one empty string, which is why the caller may use front() unchecked.
std::vector<std::string> actionSegments(std::string_view path) {
  // The cut is clamped to the path's length because substr throws when its start lies past the
  // end.
  std::string_view rest = path.substr(std::min(path.size(), kServersPrefix.size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = rest.find('/', start);
    out.emplace_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Answers an empty id, an unknown action and a known action with the wrong method alike, so a
// wrong method gets 404 here and not 405.
asio::awaitable<void> serverEndpointNotFound(http::Exchange& ex) {
  co_await http::writeError(ex, beast::http::status::not_found, "not_found", "server endpoint not found");
}

}  // namespace

// Dispatches everything below one server: the first segment is the id, the second the action, and
// action and method together choose the handler. Each branch moves the stored record into its
// handler and returns at once, so the record is moved at most once; a new branch must return too.
asio::awaitable<void> Server::apiServerAction(http::Exchange& ex) {
  const std::vector<std::string> segments = actionSegments(ex.path());
  if (segments.front().empty()) {
    co_await serverEndpointNotFound(ex);
    co_return;
  }
  // The id is looked up before the action is judged, so an unknown id answers "server_not_found"
  // even when the action does not exist either.
  auto stored = store_->Server(segments.front());
  if (!stored) {
    co_await http::writeError(ex, beast::http::status::not_found, "server_not_found", "server not found");
    co_return;
  }
  // A path with the id alone leaves the action empty, which is how PUT and DELETE on the server
  // itself are told from the named actions.
  const std::string action = segments.size() > 1 ? segments[1] : std::string();
  const beast::http::verb method = ex.header().method();
  if (action.empty() && method == beast::http::verb::put) {
    co_await apiUpdateServer(ex, std::move(*stored));
    co_return;
  }
  if (action.empty() && method == beast::http::verb::delete_) {
    co_await apiDeleteServer(ex, std::move(*stored));
    co_return;
  }
  if (action == "clone-source" && method == beast::http::verb::get) {
    co_await apiServerCloneSource(ex, std::move(*stored));
    co_return;
  }
  if (action == "password" && method == beast::http::verb::get) {
    co_await apiServerPassword(ex, std::move(*stored));
    co_return;
  }
  if (action == "management-url" && method == beast::http::verb::post) {
    co_await apiServerManagementURL(ex, std::move(*stored));
    co_return;
  }
  // Two names for one operation: both end in the same handler, which is not told which one was
  // used.
  if ((action == "refresh" || action == "test") && method == beast::http::verb::post) {
    co_await apiRefreshServer(ex, std::move(*stored));
    co_return;
  }
  if (action == "connect" && method == beast::http::verb::post) {
    co_await apiConnectServer(ex, std::move(*stored));
    co_return;
  }
  if (action == "disconnect" && method == beast::http::verb::post) {
    co_await apiDisconnectServer(ex, std::move(*stored));
    co_return;
  }
  // The bare area, as in "/api/servers/abc/terminal" with or without a final slash, has two
  // segments and falls through to the 404. No method is tested here; apiServerTerminal does that
  // for each sub-route, and it reads the sub-route from the request again and not from these
  // segments.
  if (action == "terminal" && segments.size() > 2) {
    co_await apiServerTerminal(ex, std::move(*stored));
    co_return;
  }
  if (action == "files" && segments.size() > 2) {
    co_await apiServerFiles(ex, std::move(*stored));
    co_return;
  }
  co_await serverEndpointNotFound(ex);
}

// A body that does not decode is the client's fault and answers 400 here; for a failure of the
// record step the reply is left to writeFailure.
asio::awaitable<void> Server::apiCreateServer(http::Exchange& ex) {
  auto input = co_await http::decodeBody<ServerInput>(ex);
  if (!input) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", input.error().message());
    co_return;
  }
  auto created = co_await createServerRecord(std::move(*input));
  if (!created) {
    co_await writeFailure(ex, created.error());
    co_return;
  }
  co_await http::writeOK(ex, base::toJson(*created));
}

// The stored record is taken by value, so it lives in the coroutine's own frame while the body is
// being read, and then goes with the input to updateServerRecord.
asio::awaitable<void> Server::apiUpdateServer(http::Exchange& ex, model::Server stored) {
  auto input = co_await http::decodeBody<ServerInput>(ex);
  if (!input) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", input.error().message());
    co_return;
  }
  auto updated = co_await updateServerRecord(std::move(stored), std::move(*input));
  if (!updated) {
    co_await writeFailure(ex, updated.error());
    co_return;
  }
  co_await http::writeOK(ex, base::toJson(*updated));
}

asio::awaitable<void> Server::apiDeleteServer(http::Exchange& ex, model::Server stored) {
  auto deleted = co_await deleteServerRecord(std::move(stored));
  if (!deleted) {
    co_await writeFailure(ex, deleted.error());
    co_return;
  }
  co_await http::writeOK(ex, objectOf("deleted", true));
}

asio::awaitable<void> Server::apiReorderServers(http::Exchange& ex) {
  auto input = co_await http::decodeBody<ServerOrderInput>(ex);
  if (!input) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", input.error().message());
    co_return;
  }
  // The store call runs through the blocking pool. The lambda may capture by reference because
  // this coroutine, and input with it, stays suspended until the call is done.
  auto st = co_await http::offload(blocking_, [&] { return store_->ReorderServers(input->serverIds); });
  if (!st) {
    // Only an order the store rejects as invalid is a 400; each other store error is a 500 with
    // its own message.
    if (st.error().is(store::ErrInvalidServerOrder)) {
      {
        co_await http::writeError(ex, beast::http::status::bad_request, "invalid_server_order",
                                  "server order is invalid");
        co_return;
      }
    }
    {
      co_await http::writeError(ex, beast::http::status::internal_server_error, "store_failed", st.error().message());
      co_return;
    }
  }
  co_await http::writeOK(ex, objectOf("ordered", true));
}

// Answers the record together with its two passwords, which are put beside "server" as separate
// members and not into it.
asio::awaitable<void> Server::apiServerCloneSource(http::Exchange& ex, model::Server stored) {
  auto source = co_await cloneSourceOf(std::move(stored));
  if (!source) {
    co_await writeFailure(ex, source.error());
    co_return;
  }
  base::OrderedJson data = base::OrderedJson::object();
  data["password"] = source->password;
  data["proxy_password"] = source->proxyPassword;
  data["server"] = base::toJson(source->server);
  co_await http::writeOK(ex, data);
}

// The lookup has two layers: the outer result fails when the credentials cannot be read (500), and
// the inner optional is empty when there is no password (404).
asio::awaitable<void> Server::apiServerPassword(http::Exchange& ex, model::Server stored) {
  auto saved = co_await http::offload(blocking_, [&] { return readSavedPassword(credentials_.get(), stored.id); });
  if (!saved) {
    {
      co_await http::writeError(ex, beast::http::status::internal_server_error, "credential_failed",
                                saved.error().message());
      co_return;
    }
  }
  // A saved but empty password counts as not saved.
  if (!*saved || (*saved)->empty()) {
    {
      co_await http::writeError(ex, beast::http::status::not_found, "password_not_saved",
                                "no password is saved for this server");
      co_return;
    }
  }
  base::OrderedJson data = objectOf("password", **saved);
  // The wipe must come after data has taken its copy and before the reply suspends. It overwrites
  // the bytes in place and keeps the size, so wiping first would send a string of zero bytes.
  OPENSSL_cleanse((*saved)->data(), (*saved)->size());
  co_await http::writeOK(ex, data);
}

// Works in two steps with different failures: getting the runtime form of the server, bound by a
// deadline of kManagementURLLimit, answers 502, while a URL that cannot be built from that form
// answers 500. The URL comes from the runtime form, not from the stored record.
asio::awaitable<void> Server::apiServerManagementURL(http::Exchange& ex, model::Server stored) {
  auto runtime = co_await runtimeServer(std::move(stored), route::deadlineIn(kManagementURLLimit));
  if (!runtime) {
    co_await http::writeError(ex, beast::http::status::bad_gateway, "resolve_failed", runtime.error().message());
    co_return;
  }
  auto url = managementURLForServer(*runtime);
  if (!url) {
    {
      co_await http::writeError(ex, beast::http::status::internal_server_error, "invalid_management_url",
                                url.error().message());
      co_return;
    }
  }
  co_await http::writeOK(ex, objectOf("url", *url));
}

// Tests the connection described in the body; no stored record is looked up here, so it does not
// pass through apiServerAction's id check.
asio::awaitable<void> Server::apiTestServerConnection(http::Exchange& ex) {
  auto input = co_await http::decodeBody<ServerConnectionTestInput>(ex);
  if (!input) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", input.error().message());
    co_return;
  }
  auto reply = co_await testServerConnection(std::move(*input));
  if (!reply) {
    co_await writeFailure(ex, reply.error());
    co_return;
  }
  co_await http::writeOK(ex, base::toJson(*reply));
}

}  // namespace tavix::gateway
