/*
 * Maps the SSH endpoints onto calls of the SshService's parts and shapes their JSON answers. A
 * handler with a stored parameter expects an entry already loaded, as routedSSHEntry() returns it.
 * Most handlers give http::serveEdit or http::serveCall the work to do, writeSSHFailure for errors
 * and a builder for the reply. The service and the exchange are held by reference, so both must
 * outlive the coroutine.
 */
#include "gateway/ssh/ssh_api.h"

#include "base/text.h"
#include "gateway/ssh/ssh_answers.h"
#include "http/api_reply.h"
#include "http/query_params.h"

namespace tavix::gateway {

namespace asio = boost::asio;
using beast::http::status;

namespace {

// One key and value (braced json literals inside coroutines trip g++ 12).
base::OrderedJson objectOf(std::string_view key, base::OrderedJson value) {
  base::OrderedJson out = base::OrderedJson::object();
  out[std::string(key)] = std::move(value);
  return out;
}

// A body that may be left out: no bytes (or only blanks) read as an empty
// input.
asio::awaitable<base::Result<SSHEntryInput>> decodeOptionalInput(http::Exchange& ex) {
  auto body = co_await ex.body().read();
  // Only a body that was read and is blank counts as left out. A failed read goes on to
  // parseRequestJson() with its error, so it is not mistaken for an empty input.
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

// An empty result means the 404 has already been written: the caller must stop there and write
// nothing more.
asio::awaitable<std::optional<model::SSHEntry>> routedSSHEntry(SshService& ssh, http::Exchange& ex,
                                                               std::string_view id) {
  if (id.empty()) {
    co_await http::writeError(ex, status::not_found, "not_found", "SSH endpoint not found");
    co_return std::nullopt;
  }
  auto stored = ssh.storedEntry(std::string(id));
  if (!stored) co_await http::writeError(ex, status::not_found, "ssh_entry_not_found", "SSH 条目不存在");
  co_return stored;
}

asio::awaitable<void> apiListSSHEntries(SshService& ssh, http::Exchange& ex) {
  // Only the exact value "1" asks for a refresh; "true" or a missing parameter lists without one.
  const bool refresh = http::firstQueryValue(ex.rawQuery(), "refresh") == "1";
  const SSHListReply reply = co_await ssh.records().listEntries(refresh);
  base::OrderedJson entries = base::OrderedJson::array();
  for (const auto& v : reply.entries) entries.push_back(base::toJson(v));
  base::OrderedJson data = base::OrderedJson::object();
  data["active_count"] = reply.activeCount;
  data["active_limit"] = kMaxSSHHosts;
  data["entries"] = std::move(entries);
  co_await http::writeOK(ex, data);
}

// The lambda captures by reference, which holds because this frame stays suspended until serveEdit
// is done. Starting the work without awaiting it here would leave the reference dangling.
asio::awaitable<void> apiCreateSSHEntry(SshService& ssh, http::Exchange& ex) {
  co_await http::serveEdit(
      ex, http::decodeBody<SSHEntryInput>,
      [&](SSHEntryInput input) { return ssh.records().createEntry(std::move(input)); }, writeSSHFailure,
      http::replyJson);
}

// stored was loaded before the body is read, so a change made to the entry in between is not in
// it. The lambda moves it out and can therefore be called only once.
asio::awaitable<void> apiUpdateSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored) {
  co_await http::serveEdit(
      ex, http::decodeBody<SSHEntryInput>,
      [&](SSHEntryInput input) { return ssh.records().updateEntry(std::move(stored), std::move(input)); },
      writeSSHFailure, http::replyJson);
}

// No body is decoded here: the entry from the route is the whole input.
asio::awaitable<void> apiDeleteSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored) {
  co_await http::serveCall(ex, ssh.records().deleteEntry(std::move(stored)), writeSSHFailure,
                           [] { return objectOf("deleted", true); });
}

asio::awaitable<void> apiReorderSSHEntries(SshService& ssh, http::Exchange& ex) {
  co_await http::serveEdit(
      ex, http::decodeBody<SSHEntryOrderInput>,
      [&](SSHEntryOrderInput input) { return ssh.records().reorderEntries(std::move(input.entryIds)); },
      writeSSHFailure, [] { return objectOf("ordered", true); });
}

// Unlike the other replies built here, this one holds the secret values themselves next to the
// entry, so a copy can be filled in completely.
asio::awaitable<void> apiSSHEntryCloneSource(SshService& ssh, http::Exchange& ex, model::SSHEntry stored) {
  co_await http::serveCall(ex, ssh.records().cloneSource(std::move(stored)), writeSSHFailure,
                           [](const SSHCloneSource& source) {
                             base::OrderedJson data = base::OrderedJson::object();
                             data["entry"] = base::toJson(source.entry);
                             data["passphrase"] = source.secret.passphrase;
                             data["password"] = source.secret.password;
                             data["private_key"] = source.secret.privateKey;
                             data["proxy_password"] = source.proxyPassword;
                             return data;
                           });
}

// Takes no entry from the route, since the one under test may not be stored yet. When the body
// carries an entry id, testEntry() looks that entry up itself.
asio::awaitable<void> apiTestSSHEntry(SshService& ssh, http::Exchange& ex) {
  co_await http::serveEdit(
      ex, http::decodeBody<SSHEntryInput>,
      [&](SSHEntryInput input) { return ssh.connector().testEntry(std::move(input)); }, writeSSHFailure,
      [](const SSHTestReply& tested) {
        base::OrderedJson data = base::OrderedJson::object();
        // Can be a constant, because a failed test is answered by writeSSHFailure and does not
        // reach this builder.
        data["connected"] = true;
        data["fingerprint"] = tested.fingerprint;
        data["latency_ms"] = tested.latencyMs;
        return data;
      });
}

// The body may be left out: connectEntry() then gets an empty input and falls back on the saved
// secret. A secret in the body goes before the saved one.
asio::awaitable<void> apiConnectSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored) {
  co_await http::serveEdit(
      ex, decodeOptionalInput,
      [&](SSHEntryInput input) { return ssh.connector().connectEntry(std::move(stored), std::move(input)); },
      writeSSHFailure,
      [](const SSHConnected& connected) {
        base::OrderedJson data = base::OrderedJson::object();
        data["active"] = true;
        data["active_count"] = connected.activeCount;
        data["active_limit"] = kMaxSSHHosts;
        data["entry"] = base::toJson(connected.view);
        data["entry_id"] = connected.entryId;
        data["fingerprint"] = connected.fingerprint;
        data["latency_ms"] = connected.latencyMs;
        data["name"] = connected.name;
        return data;
      });
}

// There is no failure branch: disconnectEntry() reports nothing back, so an entry without a
// session gets the same answer as one that was just closed.
asio::awaitable<void> apiDisconnectSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored) {
  ssh.connector().disconnectEntry(stored.id);
  co_await http::writeOK(ex, objectOf("disconnected", true));
}

asio::awaitable<void> apiSSHTicket(SshService& ssh, http::Exchange& ex, model::SSHEntry stored) {
  co_await ssh.terminal().ticket(ex, stored.id);
}

// An absent operation is passed on instead of being answered here, which leaves the order of the
// checks to serve().
asio::awaitable<void> apiSSHFiles(SshService& ssh, http::Exchange& ex, model::SSHEntry stored,
                                  std::optional<SSHFileOperation> operation) {
  co_await ssh.files().serve(ex, stored, operation);
}

// As with an update, stored is the entry as it stood before the body was read, and it is moved
// into a single call.
asio::awaitable<void> apiTrustSSHHostKey(SshService& ssh, http::Exchange& ex, model::SSHEntry stored) {
  co_await http::serveEdit(
      ex, http::decodeBody<SSHTrustInput>,
      [&](SSHTrustInput input) { return ssh.records().trustHostKey(std::move(stored), std::move(input)); },
      writeSSHFailure, http::replyJson);
}

}  // namespace tavix::gateway
