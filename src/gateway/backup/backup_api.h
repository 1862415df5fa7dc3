// The backup endpoints of the local API: export, import inspection, commit
// and cancel. The router has checked the lock before any of them runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.h"
#include "gateway/backup/backup_service.h"
#include "gateway/launcher/auth.h"
#include "http/exchange.h"

namespace tavix::gateway::backup {

// The whole multipart body of an inspection, and its parts' limits.
inline constexpr std::size_t kImportBodyLimit = 68157440;
inline constexpr std::size_t kImportPasswordLimit = 512;
// How long an inspection waits for one of the two turns before giving up.
inline constexpr std::chrono::seconds kInspectionTurnWait{60};

struct BackupApi {
  BackupService& service;
  boost::asio::thread_pool& pool;
  AuthManager& auth;
};

asio::awaitable<void> apiConfigExport(BackupApi& api, http::Exchange& ex);
asio::awaitable<void> apiConfigImportInspect(BackupApi& api, http::Exchange& ex);
asio::awaitable<void> apiConfigImportCommit(BackupApi& api, http::Exchange& ex);
asio::awaitable<void> apiConfigImportCancel(BackupApi& api, http::Exchange& ex);

// The archive and password of an import request.
struct ImportUpload {
  std::string archive;
  std::string password;
  ImportUpload() = default;
  ImportUpload(ImportUpload&&) = default;
  ~ImportUpload();
};
asio::awaitable<base::Result<ImportUpload>> readConfigImportRequest(http::Exchange& ex);

asio::awaitable<void> writeBackupError(http::Exchange& ex, const base::Error& error);

}  // namespace tavix::gateway::backup
