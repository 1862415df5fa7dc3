// The texts the page shows for failures: the launcher's error codes in the
// user's words, else the launcher's own message.

export const NETWORK_ERROR_TEXT = '本机管理器服务暂时无法连接。';
const FALLBACK_ERROR_TEXT = '操作失败，请再试一次。';
export const AUTO_LOCK_TEXT = '管理器已自动锁定，请重新输入 PIN。';

export const FRIENDLY_ERRORS = Object.freeze({
  locked: '管理器已锁定，请重新解锁。',
  invalid_pin: 'PIN 不正确。',
  pin_locked: '尝试次数过多，请稍后再试。',
  pin_setup_failed: 'PIN 设置失败，请检查输入。',
  pin_change_failed: 'PIN 修改失败，请检查新 PIN。',
  password_required: '此 Tavix 需要密码。',
  login_rejected: 'Tavix 拒绝了登录信息，请检查账户及密码。',
  credential_rejected: '已保存的密码已失效，请输入新密码。',
  password_not_saved: '该 Tavix 没有可显示的已保存密码。',
  session_capacity: '同时最多只能连接 8 个 Tavix；保存条目数量不限。',
  probe_failed: '未能连接 Tavix，请检查地址及网络。',
  connect_failed: '远程登录失败，请检查 Tavix 状态。',
  certificate_failed: '未能读取 TLS 证书。',
  cross_origin_request: '请求来源不受信任，请重新打开管理器。',
  invalid_server_order: '排序数据已过期，已重新载入 Tavix 列表。',
  backup_password_required: '该备份包含受保护数据，请输入备份密码。',
  invalid_backup_password: '备份密码不正确或不符合密码规则。',
  invalid_backup: '备份文件无效、已损坏或不是受支持的 Tavix 备份。',
  unsupported_backup_version: '该备份由更新版本的 Tavix 创建，请升级管理器后再导入。',
  backup_too_large: '备份文件超过 64 MiB，无法导入。',
  invalid_backup_selection: '请至少选择一个可导入的数据类型。',
  import_token_expired: '本次导入已失效，请重新选择备份文件。',
  credential_failed: '无法写入本机加密凭据库，导入未生效。',
  ssh_secret_failed: '无法写入 SSH 凭据，导入未生效。',
  credential_missing: '部分已保存凭据无法读取，无法生成完整备份。',
  storage_failed: '无法保存导入配置，本机数据未变。',
  proxy_config_failed: '代理配置无效，请检查协议、地址、端口及密码。',
  proxy_secret_failed: '无法写入代理密码，代理配置未保存。',
  route_config_failed: '连接代理无效，请检查代理或跳板机设置。',
  bastion_secret_missing: '跳板机缺少已保存凭据，无法经它连接。',
});

export function friendlyError(error) {
  if (error && typeof error === 'object') {
    const code = typeof error.code === 'string' ? error.code : '';
    if (code && Object.prototype.hasOwnProperty.call(FRIENDLY_ERRORS, code)) return FRIENDLY_ERRORS[code];
    if (typeof error.message === 'string' && error.message) return error.message;
  } else if (typeof error === 'string' && error) {
    return error;
  }
  return FALLBACK_ERROR_TEXT;
}
