// The question about an untrusted or changed HTTPS certificate, and API calls
// that ask it and try again with the user's answer.
import { api } from '../core/api.js';
import { iconHTML } from '../core/dom.js';
import { formatDateTime } from '../core/format.js';
import { refreshIcons } from '../core/icons.js';

const TLS_QUESTION_CODES = ['tls_certificate_unknown', 'tls_certificate_mismatch'];

// The certificate dialog lives beside the one page modal, so the editor
// that raised the question stays open under it.
function tlsTrustConfirmation(error) {
  const code = error && typeof error.code === 'string' ? error.code : '';
  if (!TLS_QUESTION_CODES.includes(code)) return Promise.resolve(false);
  const detail = error.detail && typeof error.detail === 'object' ? error.detail : {};
  const mismatch = code === 'tls_certificate_mismatch';
  const text = (value) => (typeof value === 'string' ? value.trim() : '');

  return new Promise((resolve) => {
    const backdrop = document.createElement('div');
    backdrop.className = 'modal-backdrop tls-trust-backdrop';
    backdrop.innerHTML = `
      <div class="modal ssh-hostkey-modal" role="alertdialog" aria-modal="true" aria-labelledby="tls-trust-title" aria-describedby="tls-trust-warning">
        <header class="modal-header">
          <div class="modal-heading">
            <h2 id="tls-trust-title" class="modal-title"></h2>
            <p class="modal-subtitle ssh-hostkey-origin"></p>
          </div>
        </header>
        <div class="modal-body">
          <div class="ssh-security-warning" id="tls-trust-warning">${iconHTML('shield-alert')}<span></span></div>
          <dl class="ssh-key-details"></dl>
          <div class="ssh-key-compare"></div>
        </div>
        <footer class="modal-footer">
          <button type="button" class="button" data-tls-cancel>取消</button>
          <button type="button" class="button ${mismatch ? 'danger' : 'primary'}" data-tls-trust>信任並繼續</button>
        </footer>
      </div>`;
    const modal = backdrop.querySelector('.modal');
    modal.querySelector('.modal-title').textContent = mismatch ? 'HTTPS 憑證已變更' : '確認 HTTPS 憑證';
    modal.querySelector('.ssh-hostkey-origin').textContent = text(detail.origin) || '未知 HTTPS 來源';
    modal.querySelector('.ssh-security-warning span').textContent = mismatch
      ? '伺服器公開金鑰與先前信任的不一致。除非你確認過憑證變更原因，否則不要繼續。'
      : '此憑證未受系統信任。請核對來源與指紋，只在你能確認伺服器身份時繼續。';

    const details = modal.querySelector('.ssh-key-details');
    const names = Array.isArray(detail.dns_names) ? detail.dns_names.map(text).filter(Boolean) : [];
    const from = text(detail.not_before);
    const until = text(detail.not_after);
    [
      ['主體', text(detail.subject)],
      ['簽發者', text(detail.issuer)],
      ['DNS 名稱', names.join(', ')],
      ['有效期', from || until ? [from, until].map((value) => (value ? formatDateTime(value) : '')).join(' 至 ') : ''],
    ].forEach(([label, value]) => {
      if (!value) return;
      const row = document.createElement('div');
      row.className = 'ssh-key-row';
      const dt = document.createElement('dt');
      dt.textContent = label;
      const dd = document.createElement('dd');
      dd.textContent = value;
      row.append(dt, dd);
      details.append(row);
    });
    details.hidden = !details.childElementCount;

    const compare = modal.querySelector('.ssh-key-compare');
    const box = (label, value, extra) => {
      const el = document.createElement('div');
      el.className = `ssh-fingerprint-box${extra ? ` ${extra}` : ''}`;
      const caption = document.createElement('span');
      caption.className = 'ssh-fingerprint-label';
      caption.textContent = label;
      const code = document.createElement('code');
      code.textContent = value;
      el.append(caption, code);
      return el;
    };
    if (mismatch && text(detail.expected_fingerprint)) {
      compare.append(box('目前信任的 SPKI SHA-256', text(detail.expected_fingerprint), 'is-expected'));
    }
    compare.append(box('服务器提供的 SPKI SHA-256', text(detail.fingerprint) || '未提供指紋', 'is-observed'));

    let settled = false;
    const previousFocus = document.activeElement;
    function settle(value) {
      if (settled) return;
      settled = true;
      window.removeEventListener('keydown', onKeyDown, true);
      backdrop.remove();
      if (previousFocus && previousFocus.isConnected && typeof previousFocus.focus === 'function') previousFocus.focus();
      resolve(value);
    }
    // Runs before the page modal's own Escape handler, which would close
    // the editor underneath.
    function onKeyDown(event) {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopImmediatePropagation();
      settle(false);
    }
    window.addEventListener('keydown', onKeyDown, true);
    const cancel = modal.querySelector('[data-tls-cancel]');
    cancel.addEventListener('click', () => settle(false));
    modal.querySelector('[data-tls-trust]').addEventListener('click', () => settle(true));
    document.body.append(backdrop);
    refreshIcons();
    window.requestAnimationFrame(() => {
      if (!settled) cancel.focus();
    });
  });
}

export async function apiWithTLSTrust(path, options = {}) {
  try {
    return await api(path, options);
  } catch (error) {
    if (!(await tlsTrustConfirmation(error))) throw error;
    const detail = error.detail && typeof error.detail === 'object' ? error.detail : {};
    const body = { ...(options.body && typeof options.body === 'object' ? options.body : {}) };
    // The launcher refuses a ticket together with a manual confirmation, and
    // a ticket that led to this question is spent or stale anyway.
    delete body.tls_trust_ticket;
    body.observed_fingerprint = typeof detail.fingerprint === 'string' ? detail.fingerprint : '';
    if (error.code === 'tls_certificate_mismatch') {
      body.expected_origin = typeof detail.expected_origin === 'string' ? detail.expected_origin : '';
      body.expected_fingerprint = typeof detail.expected_fingerprint === 'string' ? detail.expected_fingerprint : '';
      body.replace_existing = true;
    }
    return api(path, { ...options, body });
  }
}
