/*
 * Turns a failed export, inspection or commit into the status, code and message of its reply by
 * testing the error kinds in turn, with a plain 500 for whatever is left. It also tags a secret
 * store's error with the store it came from.
 */
#include "gateway/backup/backup_errors.h"

#include <memory>

#include "configarchive/errors.h"

namespace tavix::gateway::backup {

BackupReply backupErrorReply(const base::Error& e) {
  using namespace configarchive;
  if (e.is(ErrBackupPasswordRequired))
    return {400, "backup_password_required", "备份包含已保存凭据，必须输入备份密码。"};
  if (e.is(ErrInvalidBackupPassword)) return {400, "invalid_backup_password", "备份密码不正确。"};
  if (e.is(ErrUnsupportedBackupVersion))
    return {409, "unsupported_backup_version", "该备份版本高于当前管理器支持的版本。"};
  if (e.is(ErrBackupTooLarge)) return {413, "backup_too_large", "备份文件过大。"};
  if (e.is(ErrInvalidBackupSelection)) return {400, "invalid_backup_selection", "请至少选择一种有效的备份数据类型。"};
  if (e.is(ErrCredentialMissing))
    return {409, "credential_missing", "部分已保存凭据无法读取，已停止导出，避免生成不完整备份。"};
  if (e.is(ErrInvalidBackup)) return {400, "invalid_backup", "备份文件无效或已损坏。"};
  // Matched by message text, not by kind: rewording an error that contains "backup password" would
  // turn this 400 into the 500 below.
  if (e.message().find("backup password") != std::string::npos)
    return {400, "invalid_backup_password", "备份密码至少需要 8 个字符，且长度不能超过限制。"};
  return {500, "backup_failed", "配置备份操作失败。"};
}

base::Error storageError(StorageKind kind, const base::Error& cause) {
  base::Error e = base::Error::wrap("", cause);
  e.withPayload(std::make_shared<StorageFailure>(kind));
  return e;
}

}  // namespace tavix::gateway::backup
