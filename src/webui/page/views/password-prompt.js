// The password question before a connect, when no password is saved or the
// saved one was refused.
import { h, icon } from '../core/dom.js';
import { friendlyError } from '../core/errors.js';
import { serverPath, serverUpdatePayload } from '../core/server-records.js';
import { views } from '../core/views.js';
import { setBusy } from '../ui/busy.js';
import { openModal } from '../ui/modal.js';
import { apiWithTLSTrust } from '../ui/tls-trust.js';

function serverTargetText(server) {
  return server.tavix_id ? `Tavix ID: ${server.tavix_id}` : String(server.address ?? '');
}

export function openPasswordPrompt(server, initialError, rememberDefault, surface = 'desktop') {
  const remember = rememberDefault !== undefined ? Boolean(rememberDefault) : Boolean(server.has_saved_password);
  const input = h('input', { id: 'prompt-password', type: 'password', required: true, autocomplete: 'current-password' });
  const box = h('input', { id: 'prompt-remember', type: 'checkbox', checked: remember });
  const errorLine = h('p', { className: 'form-error', role: 'alert', hidden: true });
  const submit = h('button', { type: 'submit', form: 'password-prompt-form', className: 'button primary' },
    icon('log-in'), h('span', null, '连接'));
  const form = h('form', { id: 'password-prompt-form', className: 'modal-body prompt-form' },
    h('dl', { className: 'prompt-summary' },
      h('div', null, h('dt', null, '账户'), h('dd', { className: 'prompt-user' }, String(server.username || 'admin'))),
      h('div', null, h('dt', null, '地址'), h('dd', { className: 'prompt-target' }, serverTargetText(server)))),
    h('label', { className: 'field', for: 'prompt-password' }, h('span', { className: 'field-label' }, '账户密码'), input),
    h('label', { className: 'check-row', for: 'prompt-remember' }, box, h('span', null,
      h('span', { className: 'check-title' }, '在本机加密凭据库中记住此密码'),
      h('small', { className: 'check-help' }, '只保存登录凭据；后台信息检测仍需另行启用。'))),
    errorLine);
  const { modal, close } = openModal(h('div', {
    className: 'modal modal-compact password-prompt',
    role: 'dialog',
    'aria-modal': 'true',
    'aria-labelledby': 'password-prompt-title',
  },
  h('header', { className: 'modal-header' },
    h('div', { className: 'modal-heading' },
      h('h2', { id: 'password-prompt-title', className: 'modal-title' }, '连接 Tavix'),
      h('p', { className: 'modal-subtitle prompt-server-name' }, String(server.name ?? ''))),
    h('button', {
      type: 'button', className: 'icon-button modal-close', 'data-modal-close': true, 'data-tooltip': '关闭', 'aria-label': '关闭',
    }, icon('x'))),
  form,
  h('footer', { className: 'modal-footer' },
    h('button', { type: 'button', className: 'button', 'data-modal-close': true }, '取消'),
    submit)));
  window.requestAnimationFrame(() => {
    if (modal.isConnected) input.focus();
  });
  if (initialError) {
    errorLine.textContent = initialError;
    errorLine.hidden = false;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const password = input.value;
    if (!password) {
      input.focus();
      return;
    }
    const rememberIt = box.checked;
    errorLine.hidden = true;
    setBusy(submit, true, '连接中');
    try {
      // Saving, or dropping a saved password the user no longer wants kept.
      if (rememberIt || server.has_saved_password) {
        await apiWithTLSTrust(serverPath(server.id), {
          method: 'PUT',
          body: serverUpdatePayload(server, {
            password,
            save_password: rememberIt,
            background_metrics: rememberIt && Boolean(server.background_metrics),
          }),
        });
      }
    } catch (error) {
      if (modal.isConnected) {
        errorLine.textContent = friendlyError(error);
        errorLine.hidden = false;
        setBusy(submit, false);
      }
      return;
    }
    setBusy(submit, false);
    close();
    views.connectWithPassword(server, password, rememberIt, surface);
  });
  return modal;
}
