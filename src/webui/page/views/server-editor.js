// The dialog that adds, edits and clones a server, with its connection test.
import { api } from '../core/api.js';
import { icon, iconHTML, optionsHTML } from '../core/dom.js';
import { friendlyError } from '../core/errors.js';
import { refreshIcons } from '../core/icons.js';
import { readConnectionTarget, serverPath } from '../core/server-records.js';
import { views } from '../core/views.js';
import {
  bindProxyFieldset, proxyControl, proxyFieldsetHTML, proxyPanel, readProxyFieldset, setProxyFieldsetEnabled,
  setProxyFieldsetValues,
} from '../forms/proxy-fieldset.js';
import { normalizeRoutePolicy, routeRequestFields } from '../forms/route-rules.js';
import { setBusy } from '../ui/busy.js';
import { openModal } from '../ui/modal.js';
import { apiWithTLSTrust } from '../ui/tls-trust.js';
import { toast } from '../ui/toast.js';

const CHECK_INTERVAL_CHOICES = [
  [0, '关闭'], [10, '10 秒'], [30, '30 秒'], [60, '1 分钟'], [300, '5 分钟'], [900, '15 分钟'], [3600, '1 小时'],
];

const DEFAULT_CHECK_INTERVAL = 30;

function serverModalHTML(editing) {
  const intervals = optionsHTML(CHECK_INTERVAL_CHOICES);
  return `
    <div class="modal server-modal" role="dialog" aria-modal="true" aria-labelledby="server-modal-title">
      <header class="modal-header">
        <div class="modal-heading">
          <h2 id="server-modal-title" class="modal-title">${editing ? '编辑 Tavix' : '新增 Tavix'}</h2>
          <p class="modal-subtitle">设置远程 Tavix 地址、账户及信息检测方式。</p>
        </div>
        <button type="button" class="icon-button modal-close" data-modal-close data-tooltip="关闭" aria-label="关闭">${iconHTML('x')}</button>
      </header>
      <form id="server-form" class="modal-body server-form" novalidate>
        <div class="form-grid">
          <label class="field" for="server-name">
            <span class="field-label">显示名称</span>
            <input id="server-name" type="text" maxlength="64" required autocomplete="off" placeholder="例如：家中 Tavix">
          </label>
          <label class="field" for="server-interval">
            <span class="field-label">信息检测</span>
            <select id="server-interval">${intervals}</select>
          </label>
          <label class="field span-2" for="server-target">
            <span class="field-label">连接地址 或 Tavix ID <span class="field-hint">（自动识别；未填端口时默认 19188）</span></span>
            <input id="server-target" type="text" required autocomplete="off" autocapitalize="off" spellcheck="false">
          </label>
          <label class="field span-2" for="server-admin-path">
            <span class="field-label">管理入口（选填，留空则默认）</span>
            <input id="server-admin-path" type="text" autocomplete="off" autocapitalize="off" spellcheck="false" placeholder="/@admin">
          </label>
          <label class="field span-2" for="server-route-mode">
            <span class="field-label">连接代理</span>
            <select id="server-route-mode">
              <option value="direct">直连</option>
              <option value="inherit">跟随管理器</option>
              <option value="proxy">HTTP / SOCKS5 代理</option>
            </select>
          </label>
          ${proxyFieldsetHTML('server-proxy')}
          <label class="field" for="server-username">
            <span class="field-label">登录账户</span>
            <input id="server-username" type="text" maxlength="128" autocomplete="username" autocapitalize="off" spellcheck="false">
          </label>
          <div class="field">
            <div class="field-label-row">
              <label class="field-label" for="server-password">连接密码</label>
              <label class="check-inline" for="server-save-password"><input id="server-save-password" type="checkbox"><span>记住密码</span></label>
            </div>
            <div class="password-wrap">
              <input id="server-password" type="password" autocomplete="new-password">
              <button type="button" id="server-password-toggle" class="icon-button password-toggle" data-tooltip="显示密码" aria-label="显示密码" aria-pressed="false">${iconHTML('eye')}</button>
            </div>
          </div>
          <label class="field span-2" for="server-note">
            <span class="field-label">备注</span>
            <textarea id="server-note" rows="3" maxlength="1024" placeholder="可选，最多 1024 个字符"></textarea>
          </label>
        </div>
      </form>
      <p class="server-result" role="status" hidden><span class="server-result-icon"></span><span class="server-result-text"></span></p>
      <footer class="modal-footer">
        <button type="button" class="button" id="server-test-button">${iconHTML('plug-zap')}<span>连接测试</span></button>
        <span class="footer-spacer"></span>
        <button type="button" class="button" data-modal-close>取消</button>
        <button type="submit" form="server-form" class="button primary" id="server-save-button">${iconHTML('save')}<span>${editing ? '保存更改' : '新增 Tavix'}</span></button>
      </footer>
    </div>`;
}

// The dialog's controls, found once.
function serverFormFields(modal) {
  const field = (id) => modal.querySelector(`#${id}`);
  return {
    form: field('server-form'),
    name: field('server-name'),
    interval: field('server-interval'),
    target: field('server-target'),
    admin: field('server-admin-path'),
    route: field('server-route-mode'),
    user: field('server-username'),
    password: field('server-password'),
    remember: field('server-save-password'),
    passwordToggle: field('server-password-toggle'),
    note: field('server-note'),
    test: field('server-test-button'),
    save: field('server-save-button'),
    result: modal.querySelector('.server-result'),
    proxyPanel: proxyPanel(modal, 'server-proxy'),
  };
}

function showResult(dialog, ok, text) {
  const { result } = dialog.fields;
  result.hidden = false;
  result.classList.toggle('is-success', ok);
  result.classList.toggle('is-error', !ok);
  result.setAttribute('role', ok ? 'status' : 'alert');
  result.querySelector('.server-result-icon').replaceChildren(icon(ok ? 'circle-check' : 'circle-alert'));
  result.querySelector('.server-result-text').textContent = text;
  refreshIcons();
}

function hideResult(dialog) {
  const { result } = dialog.fields;
  result.hidden = true;
  result.querySelector('.server-result-text').textContent = '';
}

// Building: the fields from the stored server, or the defaults. Yields the
// check interval shown.
function fillServerForm(dialog) {
  const { fields, source, modal } = dialog;
  const intervalValues = CHECK_INTERVAL_CHOICES.map(([value]) => value);
  let interval = DEFAULT_CHECK_INTERVAL;
  if (source) {
    const stored = Number(source.check_interval_seconds);
    interval = source.background_metrics ? (intervalValues.includes(stored) ? stored : DEFAULT_CHECK_INTERVAL) : 0;
  }
  fields.name.value = source ? String(source.name ?? '') : '';
  fields.interval.value = String(interval);
  fields.target.value = source ? String(source.tavix_id || source.address || '') : '';
  fields.admin.value = source ? String(source.admin_path ?? '') : '';
  fields.user.value = source ? String(source.username || 'admin') : 'admin';
  fields.remember.checked = source ? Boolean(source.save_password) : true;
  fields.note.value = source ? String(source.note ?? '') : '';
  if (dialog.savedPassword) fields.password.placeholder = '已保存；留空表示保留现有密码';
  window.requestAnimationFrame(() => {
    if (modal.isConnected) fields.name.focus();
  });

  const route = normalizeRoutePolicy(source ? (source.route || source.policy) : null, 'direct');
  fields.route.value = ['direct', 'inherit', 'proxy'].includes(route.mode) ? route.mode : 'direct';
  setProxyFieldsetValues(modal, 'server-proxy', route.mode === 'proxy' ? route.proxy : null);
  return interval;
}

// Binding: without a remembered password there is nothing to check in the
// background, so the interval is off until the box is ticked again.
function bindRememberBox(dialog, interval) {
  const { interval: select, remember } = dialog.fields;
  let lastInterval = interval || DEFAULT_CHECK_INTERVAL;
  const syncInterval = () => {
    if (!remember.checked) {
      if (select.value !== '0') lastInterval = Number(select.value);
      select.value = '0';
      select.disabled = true;
    } else {
      if (select.disabled) select.value = String(lastInterval);
      select.disabled = false;
    }
  };
  syncInterval();
  remember.addEventListener('change', syncInterval);
}

// Binding: a test result vouches only for what was tested.
function bindTLSTrustReset(dialog) {
  const { fields, modal } = dialog;
  const dropTLSTrust = () => { dialog.tlsTrust = null; };
  [fields.target, fields.admin, fields.user].forEach((input) => input.addEventListener('input', dropTLSTrust));
  fields.route.addEventListener('change', () => {
    dropTLSTrust();
    setProxyFieldsetEnabled(modal, 'server-proxy', fields.route.value === 'proxy');
  });
  ['input', 'change'].forEach((type) => fields.proxyPanel.addEventListener(type, (event) => {
    if (event.target.closest('[data-proxy-field]')) dropTLSTrust();
  }));
}

// Clone: the source's secrets come along, and test and save wait for them.
function loadCloneSecrets(dialog) {
  const { fields, modal, source } = dialog;
  return api(serverPath(source.id, 'clone-source')).then((reply) => {
    const data = reply || {};
    if (!modal.isConnected) return;
    fields.password.value = typeof data.password === 'string' ? data.password : '';
    const proxyPassword = proxyControl(fields.proxyPanel, 'password');
    if (proxyPassword) proxyPassword.value = typeof data.proxy_password === 'string' ? data.proxy_password : '';
  }).catch((error) => {
    if (modal.isConnected) showResult(dialog, false, friendlyError(error));
  });
}

// Binding: the eye shows the password, fetching a saved one the first time.
function bindPasswordToggle(dialog) {
  const { password, passwordToggle: toggle } = dialog.fields;
  toggle.addEventListener('click', async () => {
    const show = password.type === 'password';
    if (show && dialog.savedPassword && !dialog.passwordFetched && !password.value) {
      dialog.passwordFetched = true;
      setBusy(toggle, true, '');
      try {
        const reply = await api(serverPath(dialog.source.id, 'password'));
        password.value = reply && typeof reply.password === 'string' ? reply.password : '';
      } catch (error) {
        dialog.passwordFetched = false;
        toast(friendlyError(error), 'error');
        return;
      } finally {
        setBusy(toggle, false);
      }
    }
    password.type = show ? 'text' : 'password';
    const label = show ? '隐藏密码' : '显示密码';
    toggle.classList.toggle('is-on', show);
    toggle.setAttribute('aria-label', label);
    toggle.setAttribute('data-tooltip', label);
    toggle.setAttribute('aria-pressed', show ? 'true' : 'false');
    toggle.replaceChildren(icon(show ? 'eye-off' : 'eye'));
    refreshIcons();
  });
}

function readTarget(dialog) {
  const target = readConnectionTarget(dialog.fields.target.value);
  if (!target) {
    showResult(dialog, false, '请填写 Tavix 地址或 Tavix ID。');
    dialog.fields.target.focus();
  }
  return target;
}

function routeFields(dialog) {
  const mode = dialog.fields.route.value;
  if (mode !== 'proxy') return routeRequestFields({ mode });
  const { proxy, password } = readProxyFieldset(dialog.modal, 'server-proxy');
  return routeRequestFields({ mode: 'proxy', proxy }, password, proxy.save_password);
}

function testRequest(dialog, target) {
  const { fields } = dialog;
  const body = {
    address: target.address,
    tavix_id: target.tavix_id,
    admin_path: fields.admin.value,
    username: fields.user.value.trim() || 'admin',
    password: fields.password.value,
    ...routeFields(dialog),
  };
  if (dialog.editing) body.server_id = dialog.source.id;
  if (!target.tavix_id && dialog.tlsTrust) {
    body.tls_origin = dialog.tlsTrust.origin;
    body.tls_fingerprint = dialog.tlsTrust.fingerprint;
  }
  return body;
}

// A passed test: its certificate is trusted for the save, and an address
// typed loosely becomes the one reached.
function takeTestReply(dialog, target, typedTarget, reply) {
  const { fields } = dialog;
  dialog.tlsTrust = {
    origin: String(reply.tls_origin ?? ''),
    fingerprint: String(reply.tls_fingerprint ?? ''),
    ticket: String(reply.tls_trust_ticket ?? ''),
  };
  if (!target.tavix_id) {
    const reached = String(reply.address || reply.base_url || '');
    if (reached) fields.target.value = reached;
    if (!fields.admin.value.trim() && typedTarget.includes('/') && reply.admin_path) {
      fields.admin.value = String(reply.admin_path);
    }
  }
  const details = [];
  if (reply.version) details.push(`版本 ${reply.version}`);
  if (reply.latency_ms !== undefined && reply.latency_ms !== null && reply.latency_ms !== '') {
    details.push(`延迟 ${reply.latency_ms} ms`);
  }
  showResult(dialog, true, details.length ? `连接成功：${details.join('，')}` : '连接成功。');
}

// Submitting: the connection test.
async function testServer(dialog) {
  const { fields, modal } = dialog;
  hideResult(dialog);
  const typedTarget = fields.target.value;
  const target = readTarget(dialog);
  if (!target) return;
  setBusy(fields.test, true, '测试中');
  try {
    await dialog.cloneReady;
    if (!fields.password.value && !dialog.savedPassword) {
      showResult(dialog, false, '请先填写连接密码。');
      return;
    }
    const body = testRequest(dialog, target);
    let reply;
    try {
      reply = (await apiWithTLSTrust('/servers/test', { method: 'POST', body })) || {};
    } catch (error) {
      if (modal.isConnected) {
        showResult(dialog, false, (error && error.message) || '连接测试失败，请检查地址、账户及密码。');
      }
      return;
    }
    if (!modal.isConnected) return;
    takeTestReply(dialog, target, typedTarget, reply);
  } finally {
    setBusy(fields.test, false);
  }
}

function saveRequest(dialog, target) {
  const { fields, source } = dialog;
  const checkInterval = Number(fields.interval.value) || 0;
  const body = {
    name: fields.name.value.trim(),
    address: target.address,
    tavix_id: target.tavix_id,
    admin_path: fields.admin.value,
    username: fields.user.value.trim() || 'admin',
    password: fields.password.value,
    save_password: fields.remember.checked,
    background_metrics: checkInterval > 0,
    note: fields.note.value.trim(),
    check_interval_seconds: checkInterval,
    tls_origin: '',
    tls_fingerprint: '',
  };
  if (!target.tavix_id) {
    const unchanged = source && !source.tavix_id
      && String(source.address ?? '').trim() === target.address;
    if (dialog.tlsTrust) {
      body.tls_origin = dialog.tlsTrust.origin;
      body.tls_fingerprint = dialog.tlsTrust.fingerprint;
    } else if (unchanged) {
      body.tls_origin = String(source.tls_origin ?? '');
      body.tls_fingerprint = String(source.tls_fingerprint ?? '');
    }
  }
  if (dialog.tlsTrust && dialog.tlsTrust.ticket) body.tls_trust_ticket = dialog.tlsTrust.ticket;
  if (dialog.cloning) {
    body.favorite = Boolean(source.favorite);
    body.address_hidden = Boolean(source.address_hidden);
  }
  Object.assign(body, routeFields(dialog));
  return body;
}

// Submitting: the save.
async function saveServer(dialog) {
  const { fields, modal, editing, source } = dialog;
  hideResult(dialog);
  if (!fields.name.value.trim()) {
    fields.name.focus();
    fields.name.reportValidity();
    return;
  }
  setBusy(fields.save, true, '保存中');
  try {
    await dialog.cloneReady;
    if (fields.remember.checked && !fields.password.value && !dialog.savedPassword) {
      showResult(dialog, false, '选择记住密码时，必须输入连接密码。');
      return;
    }
    const target = readTarget(dialog);
    if (!target) return;
    const body = saveRequest(dialog, target);
    try {
      await apiWithTLSTrust(editing ? serverPath(source.id) : '/servers', { method: editing ? 'PUT' : 'POST', body });
    } catch (error) {
      if (modal.isConnected) showResult(dialog, false, friendlyError(error));
      return;
    }
    // A ticket is good for one save only.
    if (dialog.tlsTrust) dialog.tlsTrust.ticket = '';
    toast(editing ? `已更新“${body.name}”。` : `已新增“${body.name}”。`);
    dialog.close();
    views.loadDashboard();
  } finally {
    setBusy(fields.save, false);
  }
}

export function openServerModal(server, options = {}) {
  const source = server && typeof server === 'object' ? server : null;
  const cloning = Boolean(source && options.clone);
  const editing = Boolean(source && !cloning);
  const { modal, close } = openModal(serverModalHTML(editing));
  const dialog = {
    modal,
    close,
    fields: serverFormFields(modal),
    source,
    cloning,
    editing,
    savedPassword: Boolean(editing && source.has_saved_password),
    // What the last passed test vouched for; see bindTLSTrustReset.
    tlsTrust: null,
    passwordFetched: false,
    cloneReady: Promise.resolve(),
  };

  const interval = fillServerForm(dialog);
  bindProxyFieldset(modal, 'server-proxy');
  setProxyFieldsetEnabled(modal, 'server-proxy', dialog.fields.route.value === 'proxy');
  bindRememberBox(dialog, interval);
  bindTLSTrustReset(dialog);
  if (cloning) dialog.cloneReady = loadCloneSecrets(dialog);
  bindPasswordToggle(dialog);
  dialog.fields.test.addEventListener('click', () => testServer(dialog));
  dialog.fields.form.addEventListener('submit', (event) => {
    event.preventDefault();
    saveServer(dialog);
  });
  return modal;
}
