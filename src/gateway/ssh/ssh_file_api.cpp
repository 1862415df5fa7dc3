// The file API's router and its JSON operations; upload and download are in
// ssh_file_transfer.cpp.
#include "gateway/ssh/ssh_file_api.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "base/text.h"
#include "gateway/ssh/sftp_request_guard.h"
#include "http/api_reply.h"
#include "http/offload.h"
#include "http/query_params.h"
#include "sftpclient/path.h"
#include "sftpclient/session.h"

namespace tavix::gateway {
namespace {

using beast::http::status;
using sftpclient::Session;

// Answers 502 with the error's own text; the code names the operation that failed. Only SFTP
// failures come here, while bad input is answered with 400 by the operation itself.
asio::awaitable<void> answerFailure(http::Exchange& ex, std::string_view code, const base::Error& error) {
  co_await http::writeError(ex, status::bad_gateway, code, error.message());
}

// The strict body of an operation, or none once 400 "bad_json" has been
// answered.
template <class T>
asio::awaitable<std::optional<T>> decodeSSHFileRequest(http::Exchange& ex) {
  auto body = co_await http::decodeBody<T>(ex);
  if (!body) {
    co_await http::writeError(ex, status::bad_request, "bad_json", body.error().message());
    co_return std::nullopt;
  }
  co_return std::move(*body);
}

asio::awaitable<void> listFiles(boost::asio::thread_pool& pool, http::Exchange& ex, Session& session) {
  const std::string path = defaultSFTPPath(http::firstQueryValue(ex.rawQuery(), "path"));
  // A listing may be long: its text is made off the network thread too.
  auto envelope = co_await http::offload(pool, [&]() -> base::Result<std::string> {
    auto files = session.list(path);
    if (!files) return base::fail(files.error());
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& f : *files) list.push_back(base::toJson(f));
    base::OrderedJson data;
    data["files"] = std::move(list);
    data["path"] = path;
    return http::okEnvelope(data);
  });
  if (!envelope) {
    co_await answerFailure(ex, "sftp_list_failed", envelope.error());
    co_return;
  }
  co_await http::writeOKEnvelope(ex, std::move(*envelope));
}

// The page works with absolute paths once it knows the starting folder, so
// that a path it hands to the shell means the same wherever the shell is.
asio::awaitable<void> resolvePath(boost::asio::thread_pool& pool, http::Exchange& ex, Session& session) {
  const std::string path = defaultSFTPPath(http::firstQueryValue(ex.rawQuery(), "path"));
  // A blank path arrives here as ".", which the server resolves to the session's starting folder.
  auto resolved = co_await http::offload(pool, [&] { return session.realpath(path); });
  if (!resolved) {
    co_await answerFailure(ex, "sftp_realpath_failed", resolved.error());
    co_return;
  }
  base::OrderedJson data;
  data["path"] = *resolved;
  co_await http::writeOK(ex, data);
}

// Unlike list and realpath, this takes the path just as the query gives it: no trimming, no
// cleaning, and no "." in place of an empty one.
asio::awaitable<void> statFile(boost::asio::thread_pool& pool, http::Exchange& ex, Session& session) {
  const std::string path = http::firstQueryValue(ex.rawQuery(), "path");
  auto file = co_await http::offload(pool, [&] { return session.stat(path); });
  if (!file) {
    co_await answerFailure(ex, "sftp_stat_failed", file.error());
    co_return;
  }
  co_await http::writeOK(ex, base::toJson(*file));
}

asio::awaitable<void> makeDirectory(boost::asio::thread_pool& pool, http::Exchange& ex, Session& session) {
  auto body = co_await decodeSSHFileRequest<SSHFileRequest>(ex);
  if (!body) co_return;
  // The body gives the parent folder and the new name apart; the joined path goes both to the
  // server and back to the page.
  const std::string target = sftpclient::joinPath(body->path, body->name);
  auto made = co_await http::offload(pool, [&] { return session.mkdir(target); });
  if (!made) {
    co_await answerFailure(ex, "sftp_mkdir_failed", made.error());
    co_return;
  }
  base::OrderedJson data{{"path", target}};
  co_await http::writeOK(ex, data);
}

// Renames or moves one item. With path "/srv/a.txt", name "b.txt" and a blank new_path the target
// is "/srv/b.txt"; a new_path that is not blank is used as sent, and name is then ignored.
asio::awaitable<void> renameFile(boost::asio::thread_pool& pool, http::Exchange& ex, Session& session) {
  auto body = co_await decodeSSHFileRequest<SSHFileRequest>(ex);
  if (!body) co_return;
  // Without a new path the item keeps its folder and takes the new name.
  const std::string target =
      base::isBlank(body->newPath) ? sftpclient::joinPath(sftpclient::dirPath(body->path), body->name) : body->newPath;
  auto renamed = co_await http::offload(pool, [&] { return session.rename(body->path, target); });
  if (!renamed) {
    co_await answerFailure(ex, "sftp_rename_failed", renamed.error());
    co_return;
  }
  base::OrderedJson data{{"path", target}};
  co_await http::writeOK(ex, data);
}

asio::awaitable<void> deleteFile(boost::asio::thread_pool& pool, http::Exchange& ex, Session& session) {
  auto body = co_await decodeSSHFileRequest<SSHFileRequest>(ex);
  if (!body) co_return;
  // The page says whether the item is a directory; the flag stays false when the body leaves it
  // out.
  auto deleted = co_await http::offload(pool, [&] { return session.deleteItem(body->path, body->directory); });
  if (!deleted) {
    co_await answerFailure(ex, "sftp_delete_failed", deleted.error());
    co_return;
  }
  base::OrderedJson data{{"deleted", true}};
  co_await http::writeOK(ex, data);
}

asio::awaitable<void> changeMode(boost::asio::thread_pool& pool, http::Exchange& ex, Session& session) {
  auto body = co_await decodeSSHFileRequest<SSHFileRequest>(ex);
  if (!body) co_return;
  // Parsed before any SFTP call, so a bad mode gets 400 and leaves the remote item alone.
  auto mode = parseChmodMode(body->mode);
  if (!mode) {
    co_await http::writeError(ex, status::bad_request, "invalid_mode", mode.error().message());
    co_return;
  }
  auto changed = co_await http::offload(pool, [&] { return session.chmod(body->path, *mode); });
  if (!changed) {
    co_await answerFailure(ex, "sftp_chmod_failed", changed.error());
    co_return;
  }
  // The mode goes back as a JSON number, not as octal text: "755" is answered as 493.
  base::OrderedJson data{{"path", body->path}, {"permissions", *mode}};
  co_await http::writeOK(ex, data);
}

asio::awaitable<void> changeOwner(boost::asio::thread_pool& pool, http::Exchange& ex, Session& session) {
  auto body = co_await decodeSSHFileRequest<SSHFileRequest>(ex);
  if (!body) co_return;
  // Must come before the casts below: a uid of -1 would otherwise wrap to 4294967295.
  if (auto valid = validateSFTPOwner(body->uid, body->gid); !valid) {
    co_await http::writeError(ex, status::bad_request, "invalid_owner", valid.error().message());
    co_return;
  }
  const auto uid = static_cast<uint32_t>(body->uid);
  const auto gid = static_cast<uint32_t>(body->gid);
  auto changed = co_await http::offload(pool, [&] { return session.chown(body->path, uid, gid); });
  if (!changed) {
    co_await answerFailure(ex, "sftp_chown_failed", changed.error());
    co_return;
  }
  base::OrderedJson data{{"gid", gid}, {"path", body->path}, {"uid", uid}};
  co_await http::writeOK(ex, data);
}

// Sets mode and owner through one session call, with the recursive flag passed on. Both are
// checked before that call, so a bad owner does not leave a new mode behind.
asio::awaitable<void> applyPermissions(boost::asio::thread_pool& pool, http::Exchange& ex, Session& session) {
  auto body = co_await decodeSSHFileRequest<SSHPermissionsRequest>(ex);
  if (!body) co_return;
  // Stricter than chmod's parser, because the number of digits carries meaning: "755" keeps the
  // special bits, while "0755" names them all as clear. Chmod accepts "7"; here it is an error.
  auto mode = parseSSHFileMode(body->mode);
  if (!mode) {
    co_await http::writeError(ex, status::bad_request, "invalid_mode", mode.error().message());
    co_return;
  }
  if (auto valid = validateSFTPOwner(body->uid, body->gid); !valid) {
    co_await http::writeError(ex, status::bad_request, "invalid_owner", valid.error().message());
    co_return;
  }
  const auto uid = static_cast<uint32_t>(body->uid);
  const auto gid = static_cast<uint32_t>(body->gid);
  // Three digits leave every item's set-user-id, set-group-id and sticky
  // bits as they are; four change only those that differ from the path's.
  const auto special = mode->namesSpecialBits ? sftpclient::SpecialBits::AsChanged : sftpclient::SpecialBits::Keep;
  auto outcome = co_await http::offload(
      pool, [&] { return session.setPermissions(body->path, mode->bits, uid, gid, body->recursive, special); });
  if (!outcome.status) {
    co_await answerFailure(ex, "sftp_permissions_failed", outcome.status.error());
    co_return;
  }
  // Only the nine permission bits are reported: for "4755" the mask leaves 0755, which goes out as
  // 493.
  base::OrderedJson data{{"affected", outcome.changed},  {"gid", gid},
                         {"path", body->path},           {"permissions", mode->bits & 0777},
                         {"recursive", body->recursive}, {"uid", uid}};
  co_await http::writeOK(ex, data);
}

// Closes the session on the pool when the request goes without closing it
// (a frame destroyed at shutdown), so the close never blocks whoever drops
// the frame.
struct CloseOnPool {
  boost::asio::thread_pool& pool;
  std::shared_ptr<Session> session;
  ~CloseOnPool() {
    // The lambda takes over the pointer, so the session lives until a pool thread has closed it.
    // An empty pointer means the request took the session back to close it itself, and nothing is
    // posted. The result of the close is dropped, as no one is left to answer.
    if (session) boost::asio::post(pool, [s = std::move(session)] { (void)s->close(); });
  }
};

}  // namespace

SSHFileApi::SSHFileApi(std::shared_ptr<SSHSessionManager> registry, std::shared_ptr<store::Store> store,
                       std::size_t threads)
    : registry_(std::move(registry)), store_(std::move(store)), pool_(threads) {}

// Joining in the body matters: the jobs finish while the members they use are still alive, before
// member destruction begins.
SSHFileApi::~SSHFileApi() { pool_.join(); }

// Looks up the route's entry and serves it. Without a store a request ends in the same 404 as an
// unknown id. The entry stays in this frame, which outlives the serve call that borrows it by
// reference.
asio::awaitable<void> SSHFileApi::serveRoute(http::Exchange& ex, const SSHFileRoute& route) {
  auto entry = store_ ? store_->sshEntry(route.entryId) : std::nullopt;
  if (!entry) {
    co_await http::writeError(ex, status::not_found, "ssh_entry_not_found", "SSH 条目不存在");
    co_return;
  }
  co_await serve(ex, *entry, route.operation);
}

// Runs one request from start to end: find the live connection, open a session on the pool, run
// the operation, close the session on the pool. For all but uploads, the opening and the operation
// each race against the page leaving, and both races share one interrupt object.
asio::awaitable<void> SSHFileApi::serve(http::Exchange& ex, const model::SSHEntry& entry, std::string_view operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto host = registry_->active(entry.id);
  if (!host) {
    co_await http::writeError(ex, status::conflict, "ssh_not_connected", "SSH 主机尚未连接");
    co_return;
  }
  std::shared_ptr<sshclient::Client> client = host->client;
  // A page that goes away ends the request's SFTP calls, the opening
  // included. An upload is left alone: its body stops with the page.
  auto interrupt = std::make_shared<SFTPInterrupt>();
  const bool watchPage = operation != "upload";
  const std::chrono::milliseconds limit = replyLimit_;
  auto opening = http::offload(pool_, [&]() -> base::Result<std::shared_ptr<Session>> {
    auto session = Session::open([&client, &interrupt, limit]() {
      auto channel = client->openSftpChannel(limit);
      // Armed as soon as the channel exists and before Session::open goes on, so that a page
      // leaving during the rest of the opening can already end it.
      if (channel && *channel) interrupt->arm((*channel)->interrupter());
      return channel;
    });
    if (!session) return base::fail(session.error());
    return std::make_shared<Session>(std::move(*session));
  });
  // Starts as a failure: if the page leaves before the opening is done, nothing replaces it and
  // the request ends through the sftp_open_failed branch.
  base::Result<std::shared_ptr<Session>> opened = base::failMsg("SFTP session not opened");
  if (watchPage) {
    auto either = co_await (std::move(opening) || interruptWhenPageLeaves(ex, interrupt));
    if (either.index() == 0) opened = std::move(std::get<0>(either));
  } else {
    opened = co_await std::move(opening);
  }
  if (!opened) {
    co_await answerFailure(ex, "sftp_open_failed", opened.error());
    co_return;
  }
  CloseOnPool guard{pool_, *opened};
  if (watchPage) {
    co_await (operate(ex, guard.session, operation) || interruptWhenPageLeaves(ex, interrupt));
  } else {
    co_await operate(ex, guard.session, operation);
  }
  // Taking the pointer out of the guard disarms it, so its destructor posts no second close. The
  // close is awaited here, on the pool because it may block.
  std::shared_ptr<Session> session = std::move(guard.session);
  co_await http::offload(pool_, [&] { (void)session->close(); });
}

// Picks the handler by method and name together, so a GET for mkdir gets the same 404 as an
// unknown name. Operations that only read are GET; those that change something are POST.
asio::awaitable<void> SSHFileApi::operate(http::Exchange& ex, const std::shared_ptr<sftpclient::Session>& session,
                                          std::string_view operation) {
  const auto method = ex.header().method();
  const bool get = method == beast::http::verb::get;
  const bool post = method == beast::http::verb::post;
  Session& s = *session;
  if (get && operation == "list") {
    co_await listFiles(pool_, ex, s);
  } else if (get && operation == "realpath") {
    co_await resolvePath(pool_, ex, s);
  } else if (get && operation == "stat") {
    co_await statFile(pool_, ex, s);
  } else if (post && operation == "mkdir") {
    co_await makeDirectory(pool_, ex, s);
  } else if (post && operation == "rename") {
    co_await renameFile(pool_, ex, s);
  } else if (post && operation == "delete") {
    co_await deleteFile(pool_, ex, s);
  } else if (post && operation == "chmod") {
    co_await changeMode(pool_, ex, s);
  } else if (post && operation == "chown") {
    co_await changeOwner(pool_, ex, s);
  } else if (post && operation == "permissions") {
    co_await applyPermissions(pool_, ex, s);
  } else if (post && operation == "upload") {
    // The upload alone gets the shared pointer: its job on the pool holds the session and may
    // outlive this coroutine. The other handlers borrow a plain reference.
    co_await upload(ex, session);
  } else if (get && operation == "download") {
    co_await download(ex, s);
  } else {
    co_await http::writeError(ex, status::not_found, "not_found", "SFTP endpoint not found");
  }
}

}  // namespace tavix::gateway
