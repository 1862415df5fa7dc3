/*
 * Serves the HTTP side of exporting and importing a configuration archive. An import takes two
 * requests: the inspection reads the upload and answers a token with a summary, and the commit (or
 * the cancel) names that token again under the same session cookie. Heavy work goes through the
 * pool, while the coroutines decode, check and answer. Exports and commits share one lock, and
 * inspections have turns of their own. Bodies that carry passwords wipe them on destruction, so an
 * early return needs no cleanup of its own.
 */
#include "gateway/backup/backup_api.h"

#include <type_traits>

#include "base/text.h"
#include "configarchive/cipher.h"
#include "configarchive/errors.h"
#include "configarchive/validate.h"
#include "gateway/backup/backup_errors.h"
#include "http/api_reply.h"
#include "http/multipart_reader.h"
#include "http/offload.h"
#include "http/request_headers.h"
#include "route/dialer.h"

namespace tavix::gateway::backup {

// The destructor also takes away the implicit move, so moving this struct copies the password, and
// each copy wipes its own.
struct ConfigExportInput {
  std::vector<std::string> categories;
  std::string password;
  ~ConfigExportInput() { configarchive::wipe(password); }
};
struct ConfigImportCancelInput {
  std::string token;
};
// Both secrets are wiped on every way out of the commit handler, since the decoded body lives in
// its frame.
struct ConfigImportCommitInput {
  std::string token;
  std::string password;
  std::vector<std::string> categories;
  std::string mode;
  std::string currentPin;
  ~ConfigImportCommitInput() {
    configarchive::wipe(password);
    configarchive::wipe(currentPin);
  }
};

}  // namespace tavix::gateway::backup

namespace tavix::base {
// The schemas tell decodeBody which JSON member fills which field. They must stand before the
// handlers that decode these types, and in this namespace, where the template lives.
template <>
struct JsonSchema<gateway::backup::ConfigExportInput> {
  using R = gateway::backup::ConfigExportInput;
  static constexpr auto fields = std::make_tuple(field("categories", &R::categories), field("password", &R::password));
};
template <>
struct JsonSchema<gateway::backup::ConfigImportCancelInput> {
  using R = gateway::backup::ConfigImportCancelInput;
  static constexpr auto fields = std::make_tuple(field("token", &R::token));
};
template <>
struct JsonSchema<gateway::backup::ConfigImportCommitInput> {
  using R = gateway::backup::ConfigImportCommitInput;
  // The names in quotes are the wire format: the PIN arrives as "current_pin", not under the
  // field's name.
  static constexpr auto fields =
      std::make_tuple(field("token", &R::token), field("password", &R::password), field("categories", &R::categories),
                      field("mode", &R::mode), field("current_pin", &R::currentPin));
};
}  // namespace tavix::base

namespace tavix::gateway::backup {
namespace {

using beast::http::status;
constexpr std::size_t kImportArchiveLimit = configarchive::kMaxArchiveBytes;

// Runs blocking export or commit work counted on the pool thread itself,
// so a shutdown waits for it even when no network thread is left to
// resume the request; after the shutdown began no new work starts.
template <class F>
auto counted(BackupService& service, F fn) -> std::invoke_result_t<F> {
  // Returns before the guard below exists, so endWork runs only for work that beginWork admitted.
  if (!service.beginWork()) return base::fail(base::Error::msg("launcher is shutting down"));
  struct End {
    BackupService& s;
    ~End() { s.endWork(); }
  } end{service};
  // The guard ends the count after the result is made, and also when fn throws.
  return fn();
}

// Collects the "archive" and "password" parts within their limits.
class ImportSink final : public http::MultipartSink {
 public:
  // Keeps a reference to the caller's upload, which must outlive the sink.
  explicit ImportSink(ImportUpload& out) : out_(out) {}
  // Decides where the following bytes go. Parts with other names are accepted and their content
  // dropped.
  base::Status partBegin(const http::MultipartPart& part) override {
    current_ = Part::Other;
    if (part.formName == "archive") {
      // A second archive part is refused, as its bytes would otherwise be appended to the first
      // archive.
      if (sawArchive_) return base::fail(base::Error::of(configarchive::ErrInvalidBackup, "second archive part"));
      sawArchive_ = true;
      current_ = Part::Archive;
    } else if (part.formName == "password") {
      // A repeated password part replaces the earlier one: the old bytes are wiped before the
      // string is cleared.
      configarchive::wipe(out_.password);
      out_.password.clear();
      current_ = Part::Password;
    }
    return {};
  }
  base::Status partData(std::string_view bytes) override {
    if (current_ == Part::Archive) {
      // The size is tested before appending, so the buffer never grows past the limit: with 10
      // bytes of room left, a piece of 10 is taken and a piece of 11 fails the upload.
      if (out_.archive.size() + bytes.size() > kImportArchiveLimit) return base::fail(configarchive::ErrBackupTooLarge);
      out_.archive.append(bytes);
    } else if (current_ == Part::Password) {
      // A password over its limit is reported as an invalid password, not as an upload that is too
      // large.
      if (out_.password.size() + bytes.size() > kImportPasswordLimit)
        return base::fail(configarchive::ErrInvalidBackupPassword);
      out_.password.append(bytes);
    }
    return {};
  }
  base::Status partEnd() override {
    current_ = Part::None;
    return {};
  }
  bool sawArchive() const { return sawArchive_; }

 private:
  enum class Part { None, Archive, Password, Other };
  ImportUpload& out_;
  Part current_ = Part::None;
  bool sawArchive_ = false;
};

base::OrderedJson categoriesJson(const configarchive::Manifest& m) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& c : m.categories) list.push_back({{"count", c.count}, {"key", c.key}});
  return list;
}

}  // namespace

ImportUpload::~ImportUpload() {
  configarchive::wipe(archive);
  configarchive::wipe(password);
}

// The one place where a backup error becomes a reply; backupErrorReply chooses the status, code
// and message.
asio::awaitable<void> writeBackupError(http::Exchange& ex, const base::Error& error) {
  const BackupReply r = backupErrorReply(error);
  co_await http::writeError(ex, static_cast<status>(r.status), r.code, r.message);
}

// Reads the multipart upload and reduces its failures to backup errors, so that the caller can
// pass each one to writeBackupError.
asio::awaitable<base::Result<ImportUpload>> readConfigImportRequest(http::Exchange& ex) {
  // The limit is set before the first read, as this handler's body is not read through decodeBody.
  ex.body().setLimit(kImportBodyLimit);
  auto boundary = http::multipartBoundary(http::headerValue(ex, "Content-Type"));
  if (!boundary) co_return base::fail(base::Error::of(configarchive::ErrInvalidBackup, boundary.error().message()));
  ImportUpload upload;
  ImportSink sink(upload);
  http::MultipartParser parser(*boundary, sink);
  auto st = co_await http::readMultipart(ex, parser);
  if (!st) {
    const base::Error& e = st.error();
    // These come from the sink, or are already backup errors, and keep their identity; turning
    // them into ErrInvalidBackup would lose the distinct answers.
    if (e.is(configarchive::ErrBackupTooLarge) || e.is(configarchive::ErrInvalidBackupPassword) ||
        e.is(configarchive::ErrInvalidBackup))
      co_return base::fail(e);
    // Wherever the body limit is reached (a part's content, its headers, a
    // part that is read past or the closing delimiter), the upload is too
    // large, not broken.
    if (e.is(http::kErrBodyTooLarge)) co_return base::fail(configarchive::ErrBackupTooLarge);
    // Whatever is left, such as broken multipart framing, counts as an invalid backup and keeps
    // its message as detail.
    co_return base::fail(base::Error::of(configarchive::ErrInvalidBackup, e.message()));
  }
  // The flag alone is not enough: an archive part may be present with no content.
  if (!sink.sawArchive() || upload.archive.empty())
    co_return base::fail(base::Error::of(configarchive::ErrInvalidBackup, "archive part is missing or empty"));
  co_return upload;
}

asio::awaitable<void> apiConfigExport(BackupApi& api, http::Exchange& ex) {
  auto body = co_await http::decodeBody<ConfigExportInput>(ex);
  if (!body) {
    co_await http::writeError(ex, status::bad_request, "bad_json", body.error().message());
    co_return;
  }
  // The selection is checked before the lock, so a bad one is answered without waiting for a
  // running export or commit.
  auto selection = configarchive::normalizeCategories(body->categories);
  if (!selection) {
    co_await writeBackupError(ex, selection.error());
    co_return;
  }
  // Exports and commits run one at a time; the lock is kept until the
  // reply is written.
  if (!co_await api.service.backupLock().lock()) co_return;
  // Takes over the lock just acquired and releases it on each return below.
  base::AsyncLockGuard held(api.service.backupLock());
  // The references captured here stay valid because the coroutine is suspended until the pool work
  // ends.
  auto exported = co_await http::offload(api.pool, [&] {
    return counted(api.service, [&] { return api.service.exportArchive(*selection, body->password); });
  });
  if (!exported) {
    co_await writeBackupError(ex, exported.error());
    co_return;
  }
  auto& headers = ex.responseHeaders();
  headers.set(beast::http::field::content_type, "application/zip");
  headers.set(beast::http::field::content_disposition, "attachment; filename=\"" + exported->fileName + "\"");
  co_await ex.reply(status::ok, std::move(exported->archive));
}

asio::awaitable<void> apiConfigImportInspect(BackupApi& api, http::Exchange& ex) {
  // Each inspection holds an upload, a plaintext and a 64 MiB derivation:
  // two at once at most, and a third waits its turn before it reads.
  if (!co_await api.service.inspectionTurns().lock(
          route::Deadline(std::chrono::steady_clock::now() + kInspectionTurnWait))) {
    // The upload has not been read at this point. If the connection were kept, its bytes would
    // stand where the next request should begin.
    ex.closeAfterReply();
    co_await writeBackupError(ex, base::Error::msg("no inspection turn became free"));
    co_return;
  }
  // Declared before the upload, so it is destroyed after it: the upload's memory is given back
  // before the next inspection gets the turn.
  base::AsyncLockGuard turn(api.service.inspectionTurns());
  auto upload = co_await readConfigImportRequest(ex);
  if (!upload) {
    co_await writeBackupError(ex, upload.error());
    co_return;
  }
  // The import belongs to the session cookie; without one nobody could
  // commit it, so the upload is not read any further.
  const auto cookie = api.auth.unlockingCookie(http::cookies(ex, kSessionCookieName), api.service.preferences());
  if (!cookie) {
    co_await http::writeError(ex, status::unauthorized, "locked", "launcher is locked");
    co_return;
  }
  auto summary =
      co_await http::offload(api.pool, [&] { return api.service.inspect(upload->archive, upload->password, *cookie); });
  if (!summary) {
    co_await writeBackupError(ex, summary.error());
    co_return;
  }
  const auto& m = summary->manifest;
  // Named, not a braced temporary: g++ 12 cannot keep those in a coroutine.
  base::OrderedJson data{{"app_version", m.appVersion},
                         {"categories", categoriesJson(m)},
                         {"created_at", m.createdAt.rfc3339()},
                         {"credentials_included", m.credentialsIncluded},
                         {"encrypted", m.encrypted},
                         {"expires_at", summary->expiresAt.rfc3339()},
                         {"format_version", m.formatVersion},
                         {"token", summary->token}};
  co_await http::writeOK(ex, data);
}

// A token that matches nothing to cancel is no error: the answer is still OK, with "cancelled"
// false.
asio::awaitable<void> apiConfigImportCancel(BackupApi& api, http::Exchange& ex) {
  auto body = co_await http::decodeBody<ConfigImportCancelInput>(ex);
  if (!body) {
    co_await http::writeError(ex, status::bad_request, "bad_json", body.error().message());
    co_return;
  }
  const auto cookie = api.auth.unlockingCookie(http::cookies(ex, kSessionCookieName), api.service.preferences());
  if (!cookie) {
    co_await http::writeError(ex, status::unauthorized, "locked", "launcher is locked");
    co_return;
  }
  const bool cancelled = api.service.cancel(base::trimSpace(body->token), *cookie);
  base::OrderedJson data{{"cancelled", cancelled}};
  co_await http::writeOK(ex, data);
}

// Runs in a fixed order: cookie, lock, pending import, archive, categories, mode, PIN, and only
// then prepare and apply. Each check returns on failure, so nothing is applied until all of them
// have passed. The token is bound to the cookie, so both are needed to get the pending import.
asio::awaitable<void> apiConfigImportCommit(BackupApi& api, http::Exchange& ex) {
  auto body = co_await http::decodeBody<ConfigImportCommitInput>(ex);
  if (!body) {
    co_await http::writeError(ex, status::bad_request, "bad_json", body.error().message());
    co_return;
  }
  const auto cookie = api.auth.unlockingCookie(http::cookies(ex, kSessionCookieName), api.service.preferences());
  if (!cookie) {
    co_await http::writeError(ex, status::unauthorized, "locked", "launcher is locked");
    co_return;
  }
  if (!co_await api.service.backupLock().lock()) co_return;
  base::AsyncLockGuard held(api.service.backupLock());
  auto pending = api.service.consume(base::trimSpace(body->token), *cookie);
  if (!pending) {
    co_await http::writeError(ex, status::conflict, "import_token_expired", "本次导入已失效，请重新选择备份文件。");
    co_return;
  }
  // The archive is read again with the password of this request; the inspection's password is not
  // used here.
  auto backup = co_await http::offload(api.pool, [&] {
    return counted(api.service, [&] { return api.service.readPending(*pending, body->password); });
  });
  if (!backup) {
    co_await writeBackupError(ex, backup.error());
    co_return;
  }
  auto categories = configarchive::normalizeCategories(body->categories);
  if (!categories) {
    co_await writeBackupError(ex, categories.error());
    co_return;
  }
  // The selection may only narrow what the pending import holds. If it holds a and b, asking for a
  // is fine, but asking for a and c refuses the whole commit and does not import a alone.
  for (const auto& key : *categories) {
    if (!pending->categorySet.contains(key)) {
      co_await writeBackupError(ex, base::Error::of(configarchive::ErrInvalidBackupSelection));
      co_return;
    }
  }
  // The trimmed mode is what gets compared, passed to prepare and echoed in the reply.
  const std::string mode = base::trimmed(body->mode);
  if (mode != kModeAppend && mode != kModeReplace) {
    co_await http::writeError(ex, status::bad_request, "invalid_backup_selection", "导入方式无效。");
    co_return;
  }
  // Replacing asks for the current PIN on top of the session cookie; appending does not. A lockout
  // answers 429 so that the client can tell it from a wrong PIN, which answers 401.
  if (mode == kModeReplace) {
    auto unlocked = co_await api.auth.unlock(body->currentPin);
    if (!unlocked) {
      if (unlocked.error().is(kErrPinLockout)) {
        co_await http::writeError(ex, status::too_many_requests, "pin_locked", unlocked.error().message());
      } else {
        co_await http::writeError(ex, status::unauthorized, "invalid_pin", unlocked.error().message());
      }
      co_return;
    }
  }
  // Prepare and apply are counted separately, so a shutdown that begins between them stops the
  // import before apply starts.
  auto prepared = co_await http::offload(
      api.pool, [&] { return counted(api.service, [&] { return api.service.prepare(*categories, mode, *backup); }); });
  if (!prepared) {
    co_await writeBackupError(ex, prepared.error());
    co_return;
  }
  auto applied = co_await http::offload(
      api.pool, [&] { return counted(api.service, [&] { return api.service.applyPrepared(*prepared); }); });
  if (!applied) {
    const auto* failure = applied.error().as<StorageFailure>();
    // An error that carries no StorageFailure is given kind 0, so the enum's zero value decides
    // which reply it gets.
    const StorageKind kind = failure ? failure->kind : StorageKind{0};
    if (kind == StorageKind::Credential) {
      co_await http::writeError(ex, status::internal_server_error, "credential_failed",
                                "无法写入本机加密凭据库，导入未生效。");
    } else if (kind == StorageKind::ProxySecret) {
      co_await http::writeError(ex, status::internal_server_error, "proxy_secret_failed",
                                "无法写入代理凭据，导入未生效。");
    } else if (kind == StorageKind::SSHSecret) {
      co_await http::writeError(ex, status::internal_server_error, "ssh_secret_failed",
                                "无法写入 SSH 凭据，导入未生效。");
    } else {
      co_await http::writeError(ex, status::internal_server_error, "storage_failed",
                                "无法保存导入配置，现有数据未变。");
    }
    co_return;
  }
  // Reached only after the import has been applied; failed commits return earlier and do not touch
  // the session.
  api.auth.touch();
  // The counts come from the prepared import, so the reply reports what was prepared for applying,
  // not what the archive contained.
  const ImportCounts& c = prepared->counts;
  base::OrderedJson data{
      {"imported",
       {{"commands", c.commands}, {"desktops", c.desktops}, {"preferences", c.preferences}, {"ssh", c.ssh}}},
      {"mode", mode}};
  co_await http::writeOK(ex, data);
}

}  // namespace tavix::gateway::backup
