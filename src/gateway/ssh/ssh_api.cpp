#include "gateway/ssh/ssh_api.h"

#include "base/text.h"
#include "http/api_reply.h"
#include "http/query_params.h"

namespace tavix::gateway {

namespace asio = boost::asio;
using beast::http::status;
using beast::http::verb;

namespace {

constexpr std::string_view kSSHPrefix = "/api/ssh";
constexpr std::string_view kEntries = "/api/ssh/entries";
constexpr std::string_view kEntriesPrefix = "/api/ssh/entries/";

// One key and value (braced json literals inside coroutines trip g++ 12).
base::OrderedJson objectOf(std::string_view key, base::OrderedJson value) {
  base::OrderedJson out = base::OrderedJson::object();
  out[std::string(key)] = std::move(value);
  return out;
}

std::vector<std::string> segmentsOf(std::string_view rest) {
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

asio::awaitable<void> sshEndpointNotFound(http::Exchange& ex) {
  co_await http::writeError(ex, status::not_found, "not_found", "SSH endpoint not found");
}

// A body that may be left out: no bytes (or only blanks) read as an empty
// input.
asio::awaitable<base::Result<SSHEntryInput>> decodeOptionalInput(http::Exchange& ex) {
  auto body = co_await ex.readBody();
  if (body && base::isBlank(*body)) co_return SSHEntryInput{};
  auto json = http::parseRequestJson(body);
  if (!json) co_return base::fail(json.error());
  SSHEntryInput out;
  if (auto st = base::fromJson(*json, out, base::Strictness::Strict); !st)
    co_return base::fail(base::Error::wrap("invalid request body: ", st.error()));
  co_return out;
}

}  // namespace

asio::awaitable<void> apiSSHTerminalSocket(SshService& ssh, http::Exchange& ex) {
  co_await ssh.terminal().webSocket(ex);
}

asio::awaitable<void> apiSSHAction(SshService& ssh, http::Exchange& ex) {
  if (auto files = sshFileRoute(ex.path())) {
    co_await ssh.files().serveRoute(ex, *files);
    co_return;
  }
  const std::string& path = ex.path();
  const verb method = ex.header().method();
  if (path == std::string(kSSHPrefix) + "/ws") {
    co_await apiSSHTerminalSocket(ssh, ex);
    co_return;
  }
  if (path == kEntries && method == verb::get) {
    co_await apiListSSHEntries(ssh, ex);
    co_return;
  }
  if (path == kEntries && method == verb::post) {
    co_await apiCreateSSHEntry(ssh, ex);
    co_return;
  }
  if (path == std::string(kEntriesPrefix) + "order" && method == verb::put) {
    co_await apiReorderSSHEntries(ssh, ex);
    co_return;
  }
  if (path == std::string(kEntriesPrefix) + "test" && method == verb::post) {
    co_await apiTestSSHEntry(ssh, ex);
    co_return;
  }
  if (base::startsWith(path, kEntriesPrefix)) {
    co_await apiSSHEntryAction(ssh, ex, std::string_view(path).substr(kEntriesPrefix.size()));
    co_return;
  }
  co_await http::writeError(ex, status::not_found, "not_found", "SSH API endpoint not found");
}

asio::awaitable<void> apiSSHEntryAction(SshService& ssh, http::Exchange& ex, std::string_view rest) {
  const std::vector<std::string> parts = segmentsOf(rest);
  if (parts.front().empty()) {
    co_await sshEndpointNotFound(ex);
    co_return;
  }
  // A missing entry is answered before anything about the operation.
  auto stored = ssh.storedEntry(parts.front());
  if (!stored) {
    co_await http::writeError(ex, status::not_found, "ssh_entry_not_found", "SSH 条目不存在");
    co_return;
  }
  const verb method = ex.header().method();
  if (parts.size() == 1) {
    if (method == verb::put) {
      co_await apiUpdateSSHEntry(ssh, ex, std::move(*stored));
      co_return;
    }
    if (method == verb::delete_) {
      co_await apiDeleteSSHEntry(ssh, ex, std::move(*stored));
      co_return;
    }
    co_await sshEndpointNotFound(ex);
    co_return;
  }
  const std::string& action = parts[1];
  if (action == "clone-source" && method == verb::get) {
    co_await apiSSHEntryCloneSource(ssh, ex, std::move(*stored));
    co_return;
  }
  if (action == "trust-host-key" && method == verb::post) {
    co_await apiTrustSSHHostKey(ssh, ex, std::move(*stored));
    co_return;
  }
  if (action == "connect" && method == verb::post) {
    co_await apiConnectSSHEntry(ssh, ex, std::move(*stored));
    co_return;
  }
  if (action == "disconnect" && method == verb::post) {
    co_await apiDisconnectSSHEntry(ssh, ex, std::move(*stored));
    co_return;
  }
  if (action == "ticket" && method == verb::post) {
    co_await ssh.terminal().ticket(ex, stored->id);
    co_return;
  }
  co_await sshEndpointNotFound(ex);
}

asio::awaitable<void> apiListSSHEntries(SshService& ssh, http::Exchange& ex) {
  const bool refresh = http::firstQueryValue(ex.rawQuery(), "refresh") == "1";
  const SSHListReply reply = co_await ssh.listEntries(refresh);
  base::OrderedJson entries = base::OrderedJson::array();
  for (const auto& v : reply.entries) entries.push_back(base::toJson(v));
  base::OrderedJson data = base::OrderedJson::object();
  data["active_count"] = reply.activeCount;
  data["active_limit"] = kMaxSSHHosts;
  data["entries"] = std::move(entries);
  co_await http::writeOK(ex, data);
}

asio::awaitable<void> apiCreateSSHEntry(SshService& ssh, http::Exchange& ex) {
  co_await http::serveEdit(
      ex, http::decodeBody<SSHEntryInput>, [&](SSHEntryInput input) { return ssh.createEntry(std::move(input)); },
      writeSSHFailure, http::replyJson);
}

asio::awaitable<void> apiUpdateSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored) {
  co_await http::serveEdit(
      ex, http::decodeBody<SSHEntryInput>,
      [&](SSHEntryInput input) { return ssh.updateEntry(std::move(stored), std::move(input)); }, writeSSHFailure,
      http::replyJson);
}

asio::awaitable<void> apiDeleteSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored) {
  co_await http::serveCall(ex, ssh.deleteEntry(std::move(stored)), writeSSHFailure,
                           [](bool) { return objectOf("deleted", true); });
}

asio::awaitable<void> apiReorderSSHEntries(SshService& ssh, http::Exchange& ex) {
  co_await http::serveEdit(
      ex, http::decodeBody<SSHEntryOrderInput>,
      [&](SSHEntryOrderInput input) { return ssh.reorderEntries(std::move(input.entryIds)); }, writeSSHFailure,
      [](bool) { return objectOf("ordered", true); });
}

asio::awaitable<void> apiSSHEntryCloneSource(SshService& ssh, http::Exchange& ex, model::SSHEntry stored) {
  co_await http::serveCall(ex, ssh.cloneSource(std::move(stored)), writeSSHFailure, [](const SSHCloneSource& source) {
    base::OrderedJson data = base::OrderedJson::object();
    data["entry"] = base::toJson(source.entry);
    data["passphrase"] = source.secret.passphrase;
    data["password"] = source.secret.password;
    data["private_key"] = source.secret.privateKey;
    data["proxy_password"] = source.proxyPassword;
    return data;
  });
}

asio::awaitable<void> apiTestSSHEntry(SshService& ssh, http::Exchange& ex) {
  co_await http::serveEdit(
      ex, http::decodeBody<SSHEntryInput>, [&](SSHEntryInput input) { return ssh.testEntry(std::move(input)); },
      writeSSHFailure, [](const SSHTestReply& tested) {
        base::OrderedJson data = base::OrderedJson::object();
        data["connected"] = true;
        data["fingerprint"] = tested.fingerprint;
        data["latency_ms"] = tested.latencyMs;
        return data;
      });
}

asio::awaitable<void> apiConnectSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored) {
  co_await http::serveEdit(
      ex, decodeOptionalInput,
      [&](SSHEntryInput input) { return ssh.connectEntry(std::move(stored), std::move(input)); }, writeSSHFailure,
      [](const base::OrderedJson& connected) -> const base::OrderedJson& { return connected; });
}

asio::awaitable<void> apiDisconnectSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored) {
  ssh.disconnectEntry(stored.id);
  co_await http::writeOK(ex, objectOf("disconnected", true));
}

asio::awaitable<void> apiTrustSSHHostKey(SshService& ssh, http::Exchange& ex, model::SSHEntry stored) {
  co_await http::serveEdit(
      ex, http::decodeBody<SSHTrustInput>,
      [&](SSHTrustInput input) { return ssh.trustHostKey(std::move(stored), std::move(input)); }, writeSSHFailure,
      http::replyJson);
}

}  // namespace tavix::gateway
