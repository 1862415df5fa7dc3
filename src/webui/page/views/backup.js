// Configuration backup: the export dialog (choose categories and a
// password, download the archive) and the import dialog (choose a file,
// have it inspected, review what it holds, commit a choice). Every text
// that came from a backup file or from the user is shown as text.
import { AUTO_LOCK_TEXT, NETWORK_ERROR_TEXT, friendlyError } from '../core/errors.js';
import { api } from '../core/api.js';
import { h, icon } from '../core/dom.js';
import { formatByteSize, formatDateTime } from '../core/format.js';
import { SSH, optionalMember } from '../core/host-contract.js';
import { refreshIcons } from '../core/icons.js';
import { state } from '../core/state.js';
import { views } from '../core/views.js';
import { setBusy } from '../ui/busy.js';
import { openModal } from '../ui/modal.js';
import { toast } from '../ui/toast.js';

export const BACKUP_CATEGORIES = Object.freeze([
  { key: 'desktops', label: 'Tavix 桌面', description: '保存地址、检测间隔、用户名、密码、备注及显示偏好。' },
  { key: 'ssh', label: 'SSH 主机', description: '保存已添加的主机、认证方式、凭据、主机密钥指纹及备注。' },
  { key: 'commands', label: '全局命令', description: '保存终端中共享的全局 SSH 快捷命令。' },
  { key: 'preferences', label: '管理器偏好', description: '保存自动锁定、托盘和启动行为。PIN 始终保留在本机。' },
]);
export const BACKUP_CATEGORY_BY_KEY = Object.freeze(Object.fromEntries(BACKUP_CATEGORIES.map((c) => [c.key, c])));
export const MAX_CONFIG_ARCHIVE_BYTES = 67108864;

const MAX_PASSWORD_BYTES = 512;
const MIN_PASSWORD_CHARS = 8;

export function configBackupCategoryTitle(key) {
  const row = BACKUP_CATEGORY_BY_KEY[key];
  return row ? row.label : String(key ?? '');
}

export function configBackupCountLabel(key, count) {
  const n = Math.max(0, Number(count) || 0);
  switch (key) {
    case 'desktops': return `${n} 个 Tavix 桌面`;
    case 'ssh': return `${n} 个 SSH 主机`;
    case 'commands': return `${n} 条全局命令`;
    case 'preferences': return '1 组管理器偏好';
    default: return `${n} 项数据`;
  }
}

export function selectedConfigBackupCategories(container) {
  return Array.from(container.querySelectorAll('input[name="backup-category"]'))
    .filter((box) => box.checked)
    .map((box) => box.value);
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

function fallbackFilename(now = new Date()) {
  return `Tavix-backup-${now.getFullYear()}${pad2(now.getMonth() + 1)}${pad2(now.getDate())}-`
    + `${pad2(now.getHours())}${pad2(now.getMinutes())}${pad2(now.getSeconds())}.tavix.zip`;
}

export function configBackupFilename(response) {
  const header = (response && response.headers && response.headers.get('Content-Disposition')) || '';
  let name = '';
  const star = /filename\*=UTF-8''([^;]*)/i.exec(header);
  if (star) {
    try {
      name = decodeURIComponent(star[1]);
    } catch (_) {
      name = '';
    }
  } else {
    const plain = /filename=("([^"]*)"|[^;]*)/i.exec(header);
    if (plain) name = plain[2] !== undefined ? plain[2] : plain[1];
  }
  name = name.replace(/[\\/:*?"<>|]/g, '-').trim();
  return name || fallbackFilename();
}

export async function downloadConfigBackup(categories, password) {
  let response;
  try {
    response = await fetch('/api/config/export', {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
      body: JSON.stringify({ categories, password }),
    });
  } catch (_) {
    throw new Error(NETWORK_ERROR_TEXT);
  }
  if (!response.ok) {
    let payload = null;
    try {
      const parsed = JSON.parse(await response.text());
      if (parsed && typeof parsed === 'object') payload = parsed;
    } catch (_) {
      payload = null;
    }
    const error = new Error(payload && typeof payload.error === 'string' && payload.error
      ? payload.error : `请求失败（HTTP ${response.status}）`);
    error.code = payload && typeof payload.code === 'string' && payload.code ? payload.code : 'request_failed';
    error.status = response.status;
    error.detail = payload && payload.detail !== undefined ? payload.detail : null;
    if (error.code === 'locked' && state.unlocked) views.showLockScreen(AUTO_LOCK_TEXT);
    throw error;
  }
  const blob = await response.blob();
  const filename = configBackupFilename(response);
  const url = URL.createObjectURL(blob);
  const link = h('a', { href: url, download: filename, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  window.setTimeout(() => URL.revokeObjectURL(url), 1000);
  return { filename, size: blob.size };
}

export function cancelPendingConfigImport(token) {
  if (!token) return;
  api('/config/import/cancel', { method: 'POST', body: { token } }).catch(() => {});
}

function utf8Bytes(text) {
  return new TextEncoder().encode(text).length;
}

function charCount(text) {
  return Array.from(text).length;
}

// A password input with the eye button that shows or hides it.
function passwordField(id, label, inlineHelp, inputProps) {
  const input = h('input', { id, type: 'password', ...inputProps });
  const eye = h('button', {
    type: 'button', className: 'icon-button password-eye', 'data-tooltip': '显示密码', 'aria-label': '显示密码',
  }, icon('eye'));
  eye.addEventListener('click', () => {
    const show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    const text = show ? '隐藏密码' : '显示密码';
    eye.setAttribute('data-tooltip', text);
    eye.setAttribute('aria-label', text);
    eye.replaceChildren(icon(show ? 'eye-off' : 'eye'));
    refreshIcons();
  });
  const field = h('div', { className: 'field' },
    h('label', { className: 'field-label', for: id }, label, h('small', { className: 'field-inline-help' }, inlineHelp)),
    h('div', { className: 'password-row' }, input, eye));
  return { field, input, eye };
}

function modalShell(titleId, title, lead, body, footer, extraClass) {
  return h('div', {
    className: `modal backup-modal ${extraClass}`, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId,
  },
  h('header', { className: 'modal-header' },
    h('div', { className: 'modal-heading' },
      h('h2', { id: titleId, className: 'modal-title' }, title),
      h('p', { className: 'modal-subtitle' }, lead)),
    h('button', {
      type: 'button', className: 'icon-button modal-close', 'data-modal-close': true, 'data-tooltip': '关闭', 'aria-label': '关闭',
    }, icon('x'))),
  body,
  footer);
}

function categoryRow(category, detail, checked = true) {
  return h('label', { className: 'backup-category' },
    h('input', { type: 'checkbox', name: 'backup-category', value: category.key, checked }),
    h('span', { className: 'backup-category-text' },
      h('strong', null, category.label),
      h('small', null, detail)));
}

export function openConfigExport() {
  const errorLine = h('p', { className: 'form-error', role: 'alert', hidden: true });
  const password = passwordField('backup-export-password', '备份密码', '选择 Tavix 或 SSH 主机时必须设置', {
    placeholder: '至少 8 个字符', minLength: 8, maxlength: 512, autocomplete: 'new-password',
  });
  password.input.setAttribute('minlength', '8');
  const submit = h('button', { type: 'submit', form: 'backup-export-form', className: 'button primary' },
    icon('download'), h('span', null, '生成并下载'));
  const form = h('form', { id: 'backup-export-form', className: 'modal-body backup-form', novalidate: true },
    h('fieldset', { className: 'backup-group' },
      h('legend', null, '备份内容'),
      h('p', { className: 'note' }, '已保存凭据只会写入加密备份。'),
      BACKUP_CATEGORIES.map((c) => categoryRow(c, c.description))),
    password.field,
    h('p', { className: 'note' }, '密码不会保存在管理器内。忘记密码后，备份中的加密数据无法恢复。'),
    errorLine);
  const { modal, close } = openModal(modalShell('backup-export-title', '导出配置',
    '选择要写入备份的数据。备份文件以 ZIP 保存，只能在 Tavix 管理器中导入。', form,
    h('footer', { className: 'modal-footer' },
      h('button', { type: 'button', className: 'button', 'data-modal-close': true }, '取消'), submit), 'backup-export'),
  { onClose: () => { password.input.value = ''; } });
  window.requestAnimationFrame(() => {
    if (modal.isConnected) password.input.focus();
  });

  function showError(text) {
    errorLine.textContent = text;
    errorLine.hidden = false;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    errorLine.hidden = true;
    const categories = selectedConfigBackupCategories(form);
    const value = password.input.value;
    if (categories.length === 0) return showError('请至少选择一种要导出的数据类型。');
    if ((categories.includes('desktops') || categories.includes('ssh')) && !value) {
      return showError('选择 Tavix 或 SSH 主机时，请设置至少 8 个字符的备份密码。');
    }
    if (value && charCount(value) < MIN_PASSWORD_CHARS) return showError('备份密码至少需要 8 个字符。');
    if (utf8Bytes(value) > MAX_PASSWORD_BYTES) return showError('备份密码过长，请使用不超过 512 字节的密码。');
    setBusy(submit, true, '正在生成');
    try {
      const result = await downloadConfigBackup(categories, value);
      password.input.value = '';
      close();
      toast(`备份已下载：${result.filename}（${formatByteSize(result.size)}）。`);
    } catch (error) {
      if (modal.isConnected) showError(friendlyError(error));
    } finally {
      setBusy(submit, false);
    }
    return undefined;
  });
  return modal;
}

function importedToast(imported) {
  const parts = [];
  if (imported && imported.desktops > 0) parts.push(`${imported.desktops} 个桌面`);
  if (imported && imported.ssh > 0) parts.push(`${imported.ssh} 个 SSH 主机`);
  if (imported && imported.commands > 0) parts.push(`${imported.commands} 条命令`);
  if (imported && imported.preferences) parts.push('管理器偏好');
  return parts.length ? `已导入：${parts.join('、')}。` : '所选配置已应用。';
}

// Building: the import dialog's two stages, the source (file and password)
// and the review of an inspected backup, in one form.
function buildImportDialog() {
  const errorLine = h('p', { className: 'form-error', role: 'alert', hidden: true });
  const fileInput = h('input', {
    type: 'file', accept: '.tavix.zip,.zip,application/zip', hidden: true, id: 'backup-import-file',
  });
  const zoneTitle = h('strong', { className: 'drop-title' }, '拖放备份文件到这里');
  const zoneDetail = h('small', { className: 'drop-detail' }, '或点击选择本地文件');
  const zone = h('div', {
    className: 'backup-drop-zone', role: 'button', tabIndex: 0, 'aria-label': '备份文件',
  }, icon('archive', 'drop-icon'), h('span', { className: 'drop-text' }, zoneTitle, zoneDetail),
  h('span', { className: 'drop-badge' }, 'ZIP'), fileInput);
  const password = passwordField('backup-import-password', '备份密码', '未加密备份可留空', {
    placeholder: '如备份已加密，请输入密码', maxlength: 512, autocomplete: 'current-password',
  });
  const source = h('div', { className: 'backup-source' },
    h('div', { className: 'field' }, h('span', { className: 'field-label' }, '备份文件'), zone),
    h('p', { className: 'note' }, '支持 Tavix 配置备份 .tavix.zip 或标准 .zip 文件，单个文件最大 64 MiB。'),
    h('p', { className: 'note' }, '加密备份需填写导出时设置的密码；凭据导入后会写入本机加密凭据库。'),
    password.field,
    h('p', { className: 'note' }, '文件只会在本机管理器内读取；不会上传到远程 Tavix 或第三方服务。'));
  const review = h('div', { className: 'backup-review', hidden: true });
  const submit = h('button', { type: 'submit', form: 'backup-import-form', className: 'button primary' },
    icon('scan'), h('span', null, '读取并验证'));
  const form = h('form', { id: 'backup-import-form', className: 'modal-body backup-form', novalidate: true },
    source, review, errorLine);
  return {
    // The inspected backup awaiting a choice, and its token at the launcher.
    inspection: null,
    pendingToken: '',
    closed: false,
    selectedFile: null,
    dragDepth: 0,
    close: null,
    errorLine, fileInput, zoneTitle, zoneDetail, zone, password, source, review, submit, form,
  };
}

function showImportError(dialog, text) {
  dialog.errorLine.textContent = text;
  dialog.errorLine.hidden = false;
}

function setImportSubmit(dialog, iconName, label) {
  dialog.submit.replaceChildren(icon(iconName), h('span', null, label));
  refreshIcons();
}

function checkImportFile(dialog, file) {
  dialog.errorLine.hidden = true;
  if (!file) {
    dialog.selectedFile = null;
    return;
  }
  let rejection = '';
  if (!String(file.name || '').toLowerCase().endsWith('.zip')) rejection = '请选择 .tavix.zip 或 .zip 格式的备份文件。';
  else if (file.size > MAX_CONFIG_ARCHIVE_BYTES) rejection = '备份文件超过 64 MiB，无法导入。';
  if (rejection) {
    dialog.fileInput.value = '';
    showImportError(dialog, rejection);
    return;
  }
  dialog.selectedFile = file;
  dialog.zone.classList.add('is-selected');
  dialog.zone.title = file.name;
  dialog.zoneTitle.textContent = file.name;
  dialog.zoneDetail.textContent = `${formatByteSize(file.size)} · 点击或拖入其他文件替换`;
}

function importZoneDisabled(dialog) {
  return dialog.zone.getAttribute('aria-disabled') === 'true';
}

// Binding: the drop zone opens the file chooser and takes one dropped file.
function bindImportZone(dialog) {
  const { zone, fileInput } = dialog;
  zone.addEventListener('click', (event) => {
    if (event.target === fileInput || importZoneDisabled(dialog)) return;
    fileInput.click();
  });
  zone.addEventListener('keydown', (event) => {
    if ((event.key === 'Enter' || event.key === ' ') && !importZoneDisabled(dialog)) {
      event.preventDefault();
      fileInput.click();
    }
  });
  fileInput.addEventListener('change', () => checkImportFile(dialog, fileInput.files && fileInput.files[0]));
  zone.addEventListener('dragenter', (event) => {
    event.preventDefault();
    dialog.dragDepth += 1;
    zone.classList.add('is-dragging');
  });
  zone.addEventListener('dragover', (event) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
  });
  zone.addEventListener('dragleave', () => {
    dialog.dragDepth = Math.max(0, dialog.dragDepth - 1);
    if (dialog.dragDepth === 0) zone.classList.remove('is-dragging');
  });
  zone.addEventListener('drop', (event) => {
    event.preventDefault();
    dialog.dragDepth = 0;
    zone.classList.remove('is-dragging');
    if (importZoneDisabled(dialog)) return;
    const files = event.dataTransfer ? Array.from(event.dataTransfer.files || []) : [];
    if (files.length === 0) showImportError(dialog, '未检测到可导入的备份文件。');
    else if (files.length > 1) showImportError(dialog, '每次只能导入一个备份文件。');
    else checkImportFile(dialog, files[0]);
  });
}

function setImportSourceEnabled(dialog, enabled) {
  const { zone, password } = dialog;
  zone.setAttribute('aria-disabled', enabled ? 'false' : 'true');
  zone.classList.toggle('is-disabled', !enabled);
  zone.tabIndex = enabled ? 0 : -1;
  password.input.disabled = !enabled;
  password.eye.disabled = !enabled;
}

// Building: how to import, append or replace; replacing asks for the PIN.
function importModeChoice() {
  const pinInput = h('input', {
    id: 'backup-import-pin', type: 'password', minlength: 6, maxlength: 128, required: true, autocomplete: 'current-password',
  });
  const pinField = h('div', { className: 'field backup-pin', hidden: true },
    h('label', { className: 'field-label', for: 'backup-import-pin' }, '当前访问 PIN'), pinInput,
    h('small', { className: 'field-help' }, '覆盖操作需要重新验证本机 PIN。'));
  const warning = h('p', { className: 'backup-replace-warning', hidden: true },
    '覆盖会移除所选类别中现有的全部条目，再写入备份内容。此操作无法撤销。');
  const modeOption = (value, title, text, checked) => h('label', { className: 'backup-mode' },
    h('input', { type: 'radio', name: 'backup-mode', value, checked }),
    h('span', null, h('strong', null, title), h('small', null, text)));
  const modes = h('div', { className: 'backup-modes' },
    modeOption('append', '新增', '保留本机现有数据，将备份内容作为新条目加入。', true),
    modeOption('replace', '覆盖', '仅替换已勾选类别，其他本机数据保持不变。', false));
  modes.addEventListener('change', () => {
    const replace = modes.querySelector('input[value="replace"]').checked;
    pinField.hidden = !replace;
    warning.hidden = !replace;
    if (!replace) pinInput.value = '';
  });
  return { modes, pinField, warning };
}

// Building: the review stage, what the inspected backup holds.
function renderInspection(dialog, inspection) {
  const { review } = dialog;
  const encrypted = Boolean(inspection.encrypted);
  const version = inspection.format_version || 1;
  const categories = (Array.isArray(inspection.categories) ? inspection.categories : [])
    .filter((c) => c && BACKUP_CATEGORY_BY_KEY[c.key]);
  const { modes, pinField, warning } = importModeChoice();
  review.replaceChildren(
    h('div', { className: 'backup-summary' },
      h('span', { className: `chip ${encrypted ? '' : 'chip-warning'}` }, encrypted ? '已加密' : '未加密'),
      h('span', { className: 'backup-version' },
        `格式 v${version} · Tavix ${inspection.app_version ? String(inspection.app_version) : '未知版本'}`),
      h('span', { className: 'backup-created' }, `创建时间：${formatDateTime(inspection.created_at)}`),
      h('p', { className: 'note' }, inspection.credentials_included
        ? '备份包含已保存凭据，导入后会写入本机加密凭据库。' : '备份不包含已保存凭据。')),
    h('fieldset', { className: 'backup-group' }, h('legend', null, '要导入的内容'),
      categories.map((c) => {
        const row = BACKUP_CATEGORY_BY_KEY[c.key];
        return categoryRow(row, `${configBackupCountLabel(c.key, c.count)}。${row.description}`);
      })),
    h('fieldset', { className: 'backup-group' }, h('legend', null, '导入方式'), modes,
      h('p', { className: 'note' }, '“新增”会为条目生成新 ID；选择管理器偏好时，偏好会直接更新为本机设置。')),
    pinField, warning);
  dialog.source.hidden = true;
  review.hidden = false;
  setImportSourceEnabled(dialog, false);
  setImportSubmit(dialog, 'archive', '导入所选数据');
  const first = review.querySelector('input[name="backup-category"]');
  if (first) first.focus();
}

function backToSource(dialog, message) {
  const { review } = dialog;
  dialog.inspection = null;
  const pin = review.querySelector('#backup-import-pin');
  if (pin) pin.value = '';
  review.hidden = true;
  review.replaceChildren();
  dialog.source.hidden = false;
  setImportSourceEnabled(dialog, true);
  setImportSubmit(dialog, 'scan', '重新读取并验证');
  showImportError(dialog, message);
}

// Submitting, first stage: the launcher reads and checks the file.
async function inspectBackup(dialog) {
  const { submit } = dialog;
  if (!dialog.selectedFile) {
    showImportError(dialog, '请选择要导入的备份文件。');
    dialog.zone.focus();
    return;
  }
  const body = new FormData();
  body.append('archive', dialog.selectedFile, dialog.selectedFile.name);
  body.append('password', dialog.password.input.value);
  setBusy(submit, true, '正在验证');
  try {
    const inspection = await api('/config/import/inspect', { method: 'POST', body });
    if (dialog.closed) {
      cancelPendingConfigImport(inspection && inspection.token);
      return;
    }
    dialog.pendingToken = String(inspection.token || '');
    dialog.inspection = inspection;
    setBusy(submit, false);
    renderInspection(dialog, inspection);
  } catch (error) {
    if (!dialog.closed) showImportError(dialog, friendlyError(error));
  } finally {
    setBusy(submit, false);
  }
}

// Submitting, second stage: the chosen categories, appended or replacing.
async function commitImport(dialog) {
  const { review, submit, password } = dialog;
  const categories = selectedConfigBackupCategories(review);
  const mode = (review.querySelector('input[name="backup-mode"]:checked') || {}).value || 'append';
  const pin = review.querySelector('#backup-import-pin');
  if (categories.length === 0) {
    showImportError(dialog, '请至少选择一种要导入的数据类型。');
    return;
  }
  if (mode === 'replace' && !pin.value) {
    showImportError(dialog, '覆盖导入需要输入当前访问 PIN。');
    pin.focus();
    return;
  }
  const token = dialog.pendingToken;
  dialog.pendingToken = '';
  setBusy(submit, true, '正在导入');
  try {
    const result = await api('/config/import/commit', {
      method: 'POST',
      body: { token, password: password.input.value, categories, mode, current_pin: mode === 'replace' ? pin.value : '' },
    });
    dialog.inspection = null;
    password.input.value = '';
    pin.value = '';
    setBusy(submit, false);
    dialog.close();
    toast(importedToast(result && result.imported));
    views.loadDashboard({ silent: true });
    const reloadSSH = optionalMember(SSH, 'reload');
    if (reloadSSH) reloadSSH();
  } catch (error) {
    setBusy(submit, false);
    if (!dialog.closed) backToSource(dialog, `${friendlyError(error)} 请重新读取备份后再试。`);
  }
}

// Closing forgets the password and the file, and frees the launcher's copy.
function discardImport(dialog) {
  dialog.closed = true;
  dialog.fileInput.value = '';
  dialog.password.input.value = '';
  dialog.inspection = null;
  const token = dialog.pendingToken;
  dialog.pendingToken = '';
  cancelPendingConfigImport(token);
}

export function openConfigImport() {
  const dialog = buildImportDialog();
  const { modal, close } = openModal(modalShell('backup-import-title', '导入配置',
    '先验证备份文件及密码，再选择要导入的内容和处理方式。', dialog.form,
    h('footer', { className: 'modal-footer' },
      h('button', { type: 'button', className: 'button', 'data-modal-close': true }, '取消'), dialog.submit),
    'backup-import'),
  { onClose: () => discardImport(dialog) });
  dialog.close = close;
  window.requestAnimationFrame(() => {
    if (modal.isConnected) dialog.zone.focus();
  });
  bindImportZone(dialog);
  dialog.form.addEventListener('submit', (event) => {
    event.preventDefault();
    dialog.errorLine.hidden = true;
    if (dialog.inspection) commitImport(dialog);
    else inspectBackup(dialog);
  });
  return modal;
}
