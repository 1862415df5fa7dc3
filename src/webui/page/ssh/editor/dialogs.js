// The dialogs of the connect flow: a first-seen host key, a changed host
// key and the credentials prompt. Each answers once: the first of confirm,
// cancel or close decides.
import { h, icon } from '../../core/dom.js';
import { api, friendlyError, host, toast } from '../../terminal/host.js';
import { entryByID, entryPath } from '../state.js';

function settleOnce(resolve) {
  let settled = false;
  return (value) => {
    if (settled) return false;
    settled = true;
    resolve(value);
    return true;
  };
}

function closeButton() {
  return h('button', {
    type: 'button', className: 'icon-button modal-close', 'data-modal-close': true, 'data-tooltip': '关闭', 'aria-label': '关闭',
  }, icon('x'));
}

function header(titleID, title, subtitle) {
  return h('header', { className: 'modal-header' },
    h('div', { className: 'modal-heading' },
      h('h2', { id: titleID, className: 'modal-title' }, title),
      h('p', { className: 'modal-subtitle' }, subtitle)),
    closeButton());
}

function fingerprintBox(label, value, extra) {
  return h('div', { className: `ssh-fingerprint-box${extra ? ` ${extra}` : ''}` },
    label ? h('span', { className: 'ssh-fingerprint-label' }, label) : null,
    h('code', null, value || '-'));
}

function setBusy(button, busy, label) {
  host().setBusy(button, busy, label);
}

function rememberFingerprint(id, fingerprint) {
  const entry = entryByID(id);
  if (entry) entry.host_key_fingerprint = fingerprint;
}

// entry: the entry the key is pinned to (the bastion's for a hop).
// Options: test (the key came from a connection test).
export function confirmUnknownHostKey(entry, fingerprint, options = {}) {
  return new Promise((resolve) => {
    const settle = settleOnce(resolve);
    const name = String(entry.name ?? '');
    const trust = h('button', { type: 'button', className: 'button primary', 'data-hostkey-trust': true }, icon('shield-check'), h('span', null, '信任并继续'));
    const node = h('div', { className: 'modal ssh-hostkey-modal', role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': 'ssh-hostkey-title' },
      header('ssh-hostkey-title', '确认主机指纹', options.test ? '连接测试成功，但主机尚未被信任。' : `首次连接“${name}”。`),
      h('div', { className: 'modal-body' },
        h('p', null, '请通过可信渠道核对下面的 SSH 主机密钥指纹。指纹不一致时不要继续。'),
        fingerprintBox('', fingerprint),
        h('p', { className: 'field-help' }, '信任后，以后连接会固定核对此指纹；指纹变化将被拒绝。')),
      h('footer', { className: 'modal-footer' },
        h('button', { type: 'button', className: 'button', 'data-modal-close': true }, '取消'),
        trust));
    const { close } = host().openModal(node, { onClose: () => settle(false) });
    trust.addEventListener('click', async () => {
      setBusy(trust, true, '保存中');
      try {
        await api(entryPath(entry.id, '/trust-host-key'), { method: 'POST', body: { fingerprint } });
      } catch (error) {
        setBusy(trust, false);
        toast(friendlyError(error), 'error');
        return;
      }
      rememberFingerprint(entry.id, fingerprint);
      settle(true);
      close();
    });
  });
}

// detail: the failure's detail (fingerprint, expected).
export function openHostKeyMismatch(entry, detail) {
  return new Promise((resolve) => {
    const settle = settleOnce(resolve);
    const source = detail && typeof detail === 'object' ? detail : {};
    const expected = String(source.expected || entry.host_key_fingerprint || '');
    const current = String(source.fingerprint || '');
    const name = String(entry.name ?? '');
    const errorLine = h('p', { className: 'ssh-dialog-error', role: 'alert', hidden: true });
    const replace = h('button', {
      type: 'button', className: 'button danger', 'data-hostkey-replace': true, disabled: !(expected && current),
    }, h('span', null, '信任新指纹并继续连接'));
    const cancel = h('button', { type: 'button', className: 'button', 'data-modal-close': true }, '取消');
    const node = h('div', { className: 'modal ssh-hostkey-modal', role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': 'ssh-mismatch-title' },
      header('ssh-mismatch-title', '主机指纹已变化', `已拒绝连接“${name}”。`),
      h('div', { className: 'modal-body' },
        h('div', { className: 'ssh-security-warning' }, icon('shield-alert'),
          h('span', null, '这可能是服务器重装、密钥轮换，也可能是中间人攻击。只有在核实变更可信后，才应替换已信任指纹。')),
        h('div', { className: 'ssh-key-compare' },
          fingerprintBox('已信任', expected, 'is-expected'),
          fingerprintBox('当前返回', current, 'is-observed')),
        h('p', { className: 'field-help' }, '请先通过可信渠道确认服务器确实发生了重装或密钥轮换。继续后，管理器会把当前指纹设为新的信任记录并重新连接。'),
        errorLine),
      h('footer', { className: 'modal-footer' }, cancel, replace));
    let busy = false;
    // While the replacement is under way the dialog cannot be dismissed.
    const holdEscape = (event) => {
      if (busy && event.key === 'Escape') {
        event.preventDefault();
        event.stopImmediatePropagation();
      }
    };
    window.addEventListener('keydown', holdEscape, true);
    const { close } = host().openModal(node, {
      onClose: () => {
        window.removeEventListener('keydown', holdEscape, true);
        settle(false);
      },
    });
    const closers = () => Array.from(node.querySelectorAll('[data-modal-close]'));
    replace.addEventListener('click', async () => {
      busy = true;
      errorLine.hidden = true;
      closers().forEach((button) => { button.disabled = true; });
      setBusy(replace, true, '正在继续');
      try {
        await api(entryPath(entry.id, '/trust-host-key'), {
          method: 'POST', body: { fingerprint: current, expected, replace_existing: true },
        });
      } catch (error) {
        busy = false;
        setBusy(replace, false);
        closers().forEach((button) => { button.disabled = false; });
        errorLine.textContent = friendlyError(error);
        errorLine.hidden = false;
        return;
      }
      busy = false;
      rememberFingerprint(entry.id, current);
      settle(true);
      close();
    });
  });
}

// Answers { password, save_secret } or { private_key, passphrase,
// save_secret }, or null when cancelled. `reason` is why the prompt is shown
// again (the launcher's answer to the refused secret), shown above the field.
export function promptCredentials(entry, reason = '') {
  return new Promise((resolve) => {
    const settle = settleOnce(resolve);
    const keyAuth = entry.auth_type === 'private_key';
    const save = h('input', { type: 'checkbox', id: 'ssh-credentials-save', checked: true });
    const secretField = keyAuth
      ? h('textarea', { id: 'ssh-credentials-key', rows: '5', required: true, spellcheck: 'false', autocomplete: 'off', placeholder: '-----BEGIN OPENSSH PRIVATE KEY-----' })
      : h('input', { id: 'ssh-credentials-password', type: 'password', required: true, autocomplete: 'current-password' });
    const passphrase = keyAuth ? h('input', { id: 'ssh-credentials-passphrase', type: 'password', autocomplete: 'off' }) : null;
    const form = h('form', { className: 'modal-body ssh-credentials-form', id: 'ssh-credentials-form', novalidate: true },
      reason ? h('p', { className: 'form-error', role: 'alert', 'data-credentials-reason': true }, String(reason)) : null,
      h('label', { className: 'field', for: secretField.id },
        h('span', { className: 'field-label' }, keyAuth ? 'SSH 私钥' : '密码'), secretField),
      passphrase ? h('label', { className: 'field', for: passphrase.id },
        h('span', { className: 'field-label' }, '私钥口令（可选）'), passphrase) : null,
      h('label', { className: 'check-inline', for: save.id }, save, h('span', null, '保存凭据')));
    const node = h('div', { className: 'modal modal-compact', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'ssh-credentials-title' },
      header('ssh-credentials-title', '需要 SSH 凭据', '请输入本次连接使用的凭据。'),
      form,
      h('footer', { className: 'modal-footer' },
        h('button', { type: 'button', className: 'button', 'data-modal-close': true }, '取消'),
        h('button', { type: 'submit', form: form.id, className: 'button primary', 'data-credentials-submit': true }, '连接')));
    const { close } = host().openModal(node, { onClose: () => settle(null) });
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const secret = secretField.value;
      if (!secret) return;
      const answer = keyAuth
        ? { private_key: secret, passphrase: passphrase.value, save_secret: save.checked }
        : { password: secret, save_secret: save.checked };
      settle(answer);
      close();
    });
  });
}
