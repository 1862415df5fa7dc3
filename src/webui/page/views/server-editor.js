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

export function openServerModal(server, options = {}) {
  const source = server && typeof server === 'object' ? server : null;
  const cloning = Boolean(source && options.clone);
  const editing = Boolean(source && !cloning);
  const savedPassword = Boolean(editing && source.has_saved_password);
  const editor = { tlsTrust: null, passwordFetched: false };

  const { modal, close } = openModal(serverModalHTML(editing));
  const field = (id) => modal.querySelector(`#${id}`);
  const nameInput = field('server-name');
  const intervalSelect = field('server-interval');
  const targetInput = field('server-target');
  const adminInput = field('server-admin-path');
  const routeSelect = field('server-route-mode');
  const userInput = field('server-username');
  const passwordInput = field('server-password');
  const rememberBox = field('server-save-password');
  const passwordToggle = field('server-password-toggle');
  const noteInput = field('server-note');
  const testButton = field('server-test-button');
  const saveButton = field('server-save-button');
  const result = modal.querySelector('.server-result');

  function showResult(ok, text) {
    result.hidden = false;
    result.classList.toggle('is-success', ok);
    result.classList.toggle('is-error', !ok);
    result.setAttribute('role', ok ? 'status' : 'alert');
    result.querySelector('.server-result-icon').replaceChildren(icon(ok ? 'circle-check' : 'circle-alert'));
    result.querySelector('.server-result-text').textContent = text;
    refreshIcons();
  }

  function hideResult() {
    result.hidden = true;
    result.querySelector('.server-result-text').textContent = '';
  }

  // Fill the fields from the stored server (or the defaults).
  const intervalValues = CHECK_INTERVAL_CHOICES.map(([value]) => value);
  let interval = DEFAULT_CHECK_INTERVAL;
  if (source) {
    const stored = Number(source.check_interval_seconds);
    interval = source.background_metrics ? (intervalValues.includes(stored) ? stored : DEFAULT_CHECK_INTERVAL) : 0;
  }
  nameInput.value = source ? String(source.name ?? '') : '';
  intervalSelect.value = String(interval);
  targetInput.value = source ? String(source.tavix_id || source.address || '') : '';
  adminInput.value = source ? String(source.admin_path ?? '') : '';
  userInput.value = source ? String(source.username || 'admin') : 'admin';
  rememberBox.checked = source ? Boolean(source.save_password) : true;
  noteInput.value = source ? String(source.note ?? '') : '';
  if (savedPassword) passwordInput.placeholder = '已保存；留空表示保留现有密码';
  window.requestAnimationFrame(() => {
    if (modal.isConnected) nameInput.focus();
  });

  const route = normalizeRoutePolicy(source ? (source.route || source.policy) : null, 'direct');
  routeSelect.value = ['direct', 'inherit', 'proxy'].includes(route.mode) ? route.mode : 'direct';
  setProxyFieldsetValues(modal, 'server-proxy', route.mode === 'proxy' ? route.proxy : null);
  bindProxyFieldset(modal, 'server-proxy');
  setProxyFieldsetEnabled(modal, 'server-proxy', routeSelect.value === 'proxy');

  let lastInterval = interval || DEFAULT_CHECK_INTERVAL;
  const syncInterval = () => {
    if (!rememberBox.checked) {
      if (intervalSelect.value !== '0') lastInterval = Number(intervalSelect.value);
      intervalSelect.value = '0';
      intervalSelect.disabled = true;
    } else {
      if (intervalSelect.disabled) intervalSelect.value = String(lastInterval);
      intervalSelect.disabled = false;
    }
  };
  syncInterval();
  rememberBox.addEventListener('change', syncInterval);

  // A test result vouches only for what was tested.
  const dropTLSTrust = () => { editor.tlsTrust = null; };
  [targetInput, adminInput, userInput].forEach((input) => input.addEventListener('input', dropTLSTrust));
  routeSelect.addEventListener('change', () => {
    dropTLSTrust();
    setProxyFieldsetEnabled(modal, 'server-proxy', routeSelect.value === 'proxy');
  });
  const proxyPanelEl = proxyPanel(modal, 'server-proxy');
  ['input', 'change'].forEach((type) => proxyPanelEl.addEventListener(type, (event) => {
    if (event.target.closest('[data-proxy-field]')) dropTLSTrust();
  }));

  // Clone: the source's secrets come along, and test and save wait for them.
  let cloneReady = Promise.resolve();
  if (cloning) {
    cloneReady = api(serverPath(source.id, 'clone-source')).then((reply) => {
      const data = reply || {};
      if (!modal.isConnected) return;
      passwordInput.value = typeof data.password === 'string' ? data.password : '';
      const proxyPassword = proxyControl(proxyPanelEl, 'password');
      if (proxyPassword) proxyPassword.value = typeof data.proxy_password === 'string' ? data.proxy_password : '';
    }).catch((error) => {
      if (modal.isConnected) showResult(false, friendlyError(error));
    });
  }

  passwordToggle.addEventListener('click', async () => {
    const show = passwordInput.type === 'password';
    if (show && savedPassword && !editor.passwordFetched && !passwordInput.value) {
      editor.passwordFetched = true;
      setBusy(passwordToggle, true, '');
      try {
        const reply = await api(serverPath(source.id, 'password'));
        passwordInput.value = reply && typeof reply.password === 'string' ? reply.password : '';
      } catch (error) {
        editor.passwordFetched = false;
        toast(friendlyError(error), 'error');
        return;
      } finally {
        setBusy(passwordToggle, false);
      }
    }
    passwordInput.type = show ? 'text' : 'password';
    const label = show ? '隐藏密码' : '显示密码';
    passwordToggle.classList.toggle('is-on', show);
    passwordToggle.setAttribute('aria-label', label);
    passwordToggle.setAttribute('data-tooltip', label);
    passwordToggle.setAttribute('aria-pressed', show ? 'true' : 'false');
    passwordToggle.replaceChildren(icon(show ? 'eye-off' : 'eye'));
    refreshIcons();
  });

  function readTarget() {
    const target = readConnectionTarget(targetInput.value);
    if (!target) {
      showResult(false, '请填写 Tavix 地址或 Tavix ID。');
      targetInput.focus();
    }
    return target;
  }

  function routeFields() {
    const mode = routeSelect.value;
    if (mode !== 'proxy') return routeRequestFields({ mode });
    const { proxy, password } = readProxyFieldset(modal, 'server-proxy');
    return routeRequestFields({ mode: 'proxy', proxy }, password, proxy.save_password);
  }

  testButton.addEventListener('click', async () => {
    hideResult();
    const typedTarget = targetInput.value;
    const target = readTarget();
    if (!target) return;
    setBusy(testButton, true, '测试中');
    try {
      await cloneReady;
      if (!passwordInput.value && !savedPassword) {
        showResult(false, '请先填写连接密码。');
        return;
      }
      const body = {
        address: target.address,
        tavix_id: target.tavix_id,
        admin_path: adminInput.value,
        username: userInput.value.trim() || 'admin',
        password: passwordInput.value,
        ...routeFields(),
      };
      if (editing) body.server_id = source.id;
      if (!target.tavix_id && editor.tlsTrust) {
        body.tls_origin = editor.tlsTrust.origin;
        body.tls_fingerprint = editor.tlsTrust.fingerprint;
      }
      let reply;
      try {
        reply = (await apiWithTLSTrust('/servers/test', { method: 'POST', body })) || {};
      } catch (error) {
        if (modal.isConnected) {
          showResult(false, (error && error.message) || '连接测试失败，请检查地址、账户及密码。');
        }
        return;
      }
      if (!modal.isConnected) return;
      editor.tlsTrust = {
        origin: String(reply.tls_origin ?? ''),
        fingerprint: String(reply.tls_fingerprint ?? ''),
        ticket: String(reply.tls_trust_ticket ?? ''),
      };
      if (!target.tavix_id) {
        const reached = String(reply.address || reply.base_url || '');
        if (reached) targetInput.value = reached;
        if (!adminInput.value.trim() && typedTarget.includes('/') && reply.admin_path) {
          adminInput.value = String(reply.admin_path);
        }
      }
      const details = [];
      if (reply.version) details.push(`版本 ${reply.version}`);
      if (reply.latency_ms !== undefined && reply.latency_ms !== null && reply.latency_ms !== '') {
        details.push(`延迟 ${reply.latency_ms} ms`);
      }
      showResult(true, details.length ? `连接成功：${details.join('，')}` : '连接成功。');
    } finally {
      setBusy(testButton, false);
    }
  });

  modal.querySelector('#server-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    hideResult();
    if (!nameInput.value.trim()) {
      nameInput.focus();
      nameInput.reportValidity();
      return;
    }
    setBusy(saveButton, true, '保存中');
    try {
      await cloneReady;
      if (rememberBox.checked && !passwordInput.value && !savedPassword) {
        showResult(false, '选择记住密码时，必须输入连接密码。');
        return;
      }
      const target = readTarget();
      if (!target) return;
      const checkInterval = Number(intervalSelect.value) || 0;
      const body = {
        name: nameInput.value.trim(),
        address: target.address,
        tavix_id: target.tavix_id,
        admin_path: adminInput.value,
        username: userInput.value.trim() || 'admin',
        password: passwordInput.value,
        save_password: rememberBox.checked,
        background_metrics: checkInterval > 0,
        note: noteInput.value.trim(),
        check_interval_seconds: checkInterval,
        tls_origin: '',
        tls_fingerprint: '',
      };
      if (!target.tavix_id) {
        const unchanged = source && !source.tavix_id
          && String(source.address ?? '').trim() === target.address;
        if (editor.tlsTrust) {
          body.tls_origin = editor.tlsTrust.origin;
          body.tls_fingerprint = editor.tlsTrust.fingerprint;
        } else if (unchanged) {
          body.tls_origin = String(source.tls_origin ?? '');
          body.tls_fingerprint = String(source.tls_fingerprint ?? '');
        }
      }
      if (editor.tlsTrust && editor.tlsTrust.ticket) body.tls_trust_ticket = editor.tlsTrust.ticket;
      if (cloning) {
        body.favorite = Boolean(source.favorite);
        body.address_hidden = Boolean(source.address_hidden);
      }
      Object.assign(body, routeFields());
      try {
        await apiWithTLSTrust(editing ? serverPath(source.id) : '/servers', { method: editing ? 'PUT' : 'POST', body });
      } catch (error) {
        if (modal.isConnected) showResult(false, friendlyError(error));
        return;
      }
      // A ticket is good for one save only.
      if (editor.tlsTrust) editor.tlsTrust.ticket = '';
      toast(editing ? `已更新“${body.name}”。` : `已新增“${body.name}”。`);
      close();
      views.loadDashboard();
    } finally {
      setBusy(saveButton, false);
    }
  });
  return modal;
}
