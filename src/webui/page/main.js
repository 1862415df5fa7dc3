'use strict';

// Main script of the launcher page. Everything lives in this one closed scope;
// the other page scripts reach the shared services only through the global
// TavixHost object defined at the end.
(function () {
  // ---------------------------------------------------------------------------
  // Constants
  // ---------------------------------------------------------------------------

  const MAX_TABS = 8;
  const SIDEBAR_STORAGE_KEY = 'tavix-login-sidebar-collapsed';
  const PAGE_SIZE_STORAGE_KEY = 'tavix-login-page-size';
  const SSH_SIDEBAR_EVENT = 'tavix:ssh-sidebar-updated';
  const HOST_TERMINAL_FOCUS_PREFIX = 'tavix:terminal-focus:';
  const HOST_OPEN_EXTERNAL_PREFIX = 'tavix:open-external:';

  const ICON_STROKE_WIDTH = 1.9;
  const TOAST_LIMIT = 3;
  const TOAST_ERROR_MS = 5200;
  const TOAST_DEFAULT_MS = 3200;
  const TOAST_FADE_MS = 180;
  const ACTIVITY_PING_INTERVAL_MS = 55000;
  const LOCK_PIN_FOCUS_DELAYS_MS = [0, 80, 220];
  const UNLOCK_FOCUS_DELAY_MS = 50;
  const CLEANUP_ARM_MS = 4000;

  const PAGE_SIZES = [10, 20, 30, 60, 100];
  const DEFAULT_AUTO_PAGE_SIZE = 10;
  const DEFAULT_ROW_HEIGHT = 70;
  const DEFAULT_HEADER_HEIGHT = 41;
  const POLL_REGULAR_MS = 20000;
  const POLL_PENDING_MS = 1500;
  const POLL_MIN_MS = 500;
  const ONLINE_PENDING_MS = 30000;
  const SEARCH_SETTLE_MS = 90;

  const ROUTE_MODES = ['inherit', 'direct', 'proxy', 'bastion'];
  const DEFAULT_PROXY_PORT = 8080;
  const SOCKS5_PROXY_PORT = 1080;

  const NETWORK_ERROR_TEXT = '本机管理器服务暂时无法连接。';
  const FALLBACK_ERROR_TEXT = '操作失败，请再试一次。';
  const AUTO_LOCK_TEXT = '管理器已自动锁定，请重新输入 PIN。';
  const NOT_READY_TEXT = '该功能尚未提供。';

  const FRIENDLY_ERRORS = Object.freeze({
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
    credential_failed: '无法写入 Windows 凭据，导入未生效。',
    ssh_secret_failed: '无法写入 SSH 凭据，导入未生效。',
    credential_missing: '部分已保存凭据无法读取，无法生成完整备份。',
    storage_failed: '无法保存导入配置，本机数据未变。',
    proxy_config_failed: '代理配置无效，请检查协议、地址、端口及密码。',
    proxy_secret_failed: '无法写入代理密码，代理配置未保存。',
    route_config_failed: '连接代理无效，请检查代理或跳板机设置。',
    bastion_secret_missing: '跳板机缺少已保存凭据，无法经它连接。',
  });

  // Labels of the server states; the server list view uses the same words.
  const STATUS_LABELS = Object.freeze({
    online: '可用',
    offline: '离线',
    unknown: '待检测',
    auth_error: '密码错误',
    error: '配置错误',
  });

  const VIEW_SECTIONS = Object.freeze({
    dashboard: 'dashboard-view',
    remote: 'remote-view',
    terminal: 'terminal-view',
    ssh: 'ssh-view',
  });
  const TOP_TABS = ['dashboard-tab', 'ssh-overview-tab', 'terminal-tab', 'ssh-terminal-tab'];

  const TAVIX_FILTERS = [
    { filter: 'all', key: 'all', label: '所有 Tavix', icon: 'server' },
    { filter: 'favorites', key: 'favorite', label: '我的收藏', icon: 'star' },
    { filter: 'online', key: 'online', label: '当前可用', icon: 'wifi' },
  ];
  const SSH_FILTERS = [
    { filter: 'all', key: 'all', count: 'all', label: '所有 SSH', icon: 'server' },
    { filter: 'favorite', key: 'favorite', count: 'favorites', label: '我的收藏', icon: 'star' },
    { filter: 'active', key: 'online', count: 'online', label: '已连接', icon: 'wifi' },
  ];

  const DEFAULT_PREFERENCES = Object.freeze({
    auto_lock_minutes: 15,
    start_minimized: false,
    close_to_tray: true,
    route: { mode: 'direct' },
  });
  const AUTO_LOCK_CHOICES = [
    [1, '1 分钟'],
    [5, '5 分钟'],
    [10, '10 分钟'],
    [15, '15 分钟'],
    [30, '30 分钟'],
    [60, '1 小时'],
    [120, '2 小时'],
  ];

  // Text inputs keep the browser's own context menu; these input types do not.
  const NON_TEXT_INPUT_TYPES = new Set([
    'button', 'checkbox', 'radio', 'submit', 'reset', 'file', 'image', 'range', 'color', 'hidden',
  ]);
  const TERMINAL_SURFACE_SELECTOR = '.xterm, [data-terminal-surface]';
  const TERMINAL_ROOTS_SELECTOR = '#terminal-root, #ssh-root';

  // ---------------------------------------------------------------------------
  // State
  // ---------------------------------------------------------------------------

  const state = {
    status: null,
    dashboard: null,
    filter: 'all',
    search: '',
    page: 1,
    pageSize: 'auto',
    autoPageSize: DEFAULT_AUTO_PAGE_SIZE,
    renderedPageSize: DEFAULT_AUTO_PAGE_SIZE,
    unlocked: false,
    view: 'dashboard',
    sshSurface: 'overview',
    activeSessionId: '',
    navigationRevision: 0,
    sessions: new Map(),
    pendingConnects: new Map(),
    connectionCleanupTasks: new Map(),
    dashboardLoading: false,
    dashboardQueued: false,
    dashboardTimer: 0,
    lastActivityPing: 0,
    closeModal: null,
    draggingServerId: '',
    contextMenu: null,
    resumeRequestSequence: 0,
    lockFocusRevision: 0,
    lockFocusTimers: [],
    terminalFocused: false,
    pageSizeFrame: 0,
    searchTimer: 0,
  };

  // ---------------------------------------------------------------------------
  // Small helpers
  // ---------------------------------------------------------------------------

  function $(id) {
    return document.getElementById(id);
  }

  function escapeHTML(value) {
    return String(value ?? '').replace(/[&<>"']/g, (ch) => ({
      '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
    })[ch]);
  }

  function iconHTML(name, className) {
    const cls = className ? ` class="${escapeHTML(className)}"` : '';
    return `<i data-lucide="${escapeHTML(name)}"${cls} aria-hidden="true"></i>`;
  }

  function icon(name, className) {
    const el = document.createElement('i');
    el.setAttribute('data-lucide', name);
    el.setAttribute('aria-hidden', 'true');
    if (className) el.className = className;
    return el;
  }

  function setText(id, text) {
    const el = $(id);
    if (el) el.textContent = text;
  }

  function storageGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (_) {
      return null;
    }
  }

  function storageSet(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (_) {
      // Private mode or a full quota: the choice just is not remembered.
    }
  }

  // Members of the other page scripts are optional: a script that failed to
  // load must not take the shell down with it.
  function optionalMember(globalName, member) {
    const owner = window[globalName];
    if (!owner || typeof owner[member] !== 'function') return null;
    return owner[member].bind(owner);
  }

  function callOptional(globalName, member, ...args) {
    const fn = optionalMember(globalName, member);
    if (!fn) return undefined;
    try {
      return fn(...args);
    } catch (error) {
      console.warn(`${globalName}.${member} failed`, error);
      return undefined;
    }
  }

  function countOf(globalName, member) {
    const value = Number(callOptional(globalName, member));
    return Number.isFinite(value) && value > 0 ? value : 0;
  }

  function terminalCount() {
    return countOf('TavixTerminal', 'count');
  }

  function sshShellCount() {
    return countOf('TavixSSH', 'shellCount');
  }

  function postHostMessage(text) {
    try {
      window.chrome.webview.postMessage(text);
    } catch (_) {
      // Outside the desktop host there is nobody to tell.
    }
  }

  function isVisible(el) {
    return Boolean(el) && el.getClientRects().length > 0;
  }

  function isTextEditable(el) {
    if (!el || el.nodeType !== 1) return false;
    if (el.isContentEditable) return true;
    const tag = el.tagName;
    if (tag === 'TEXTAREA') return true;
    if (tag === 'INPUT') return !NON_TEXT_INPUT_TYPES.has((el.getAttribute('type') || 'text').toLowerCase());
    return false;
  }

  function isFormControl(el) {
    if (!el || el.nodeType !== 1) return false;
    return el.isContentEditable || ['INPUT', 'SELECT', 'TEXTAREA'].includes(el.tagName);
  }

  // ---------------------------------------------------------------------------
  // Formatting helpers shared by the views
  // ---------------------------------------------------------------------------

  const numberFormat = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 1 });
  const groupingFormat = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 0 });

  function formatByteSize(value) {
    const bytes = Number(value);
    if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
    const units = ['B', 'KiB', 'MiB', 'GiB'];
    let size = bytes;
    let unit = 0;
    while (size >= 1024 && unit < 3) {
      size /= 1024;
      unit += 1;
    }
    const text = unit === 0 || size >= 100 ? String(Math.round(size)) : size.toFixed(1);
    return `${text} ${units[unit]}`;
  }

  function formatInterval(value) {
    const seconds = Number(value);
    if (!Number.isFinite(seconds) || seconds < 0) return '--';
    if (seconds === 0) return '关闭';
    if (seconds < 60) return `${seconds} 秒`;
    if (seconds % 3600 === 0) return `${seconds / 3600} 小时`;
    if (seconds % 60 === 0) return `${seconds / 60} 分钟`;
    return `${seconds} 秒`;
  }

  function formatNumber(value) {
    return numberFormat.format(Number(value));
  }

  function formatCount(value) {
    const n = Number(value);
    return groupingFormat.format(Number.isFinite(n) ? n : 0);
  }

  function formatDateTime(value) {
    const date = new Date(value);
    if (value === null || value === undefined || value === '' || Number.isNaN(date.getTime())) {
      return value;
    }
    return date.toLocaleDateString('zh-CN', { year: 'numeric', month: '2-digit', day: '2-digit' });
  }

  // ---------------------------------------------------------------------------
  // Icons
  // ---------------------------------------------------------------------------

  // Draws every element that still waits for its icon. Drawn icons are SVG
  // elements and keep their data-lucide attribute, so they are skipped.
  function refreshIcons() {
    const library = window.lucide;
    if (!library || typeof library.createElement !== 'function' || !library.icons) return;
    document.querySelectorAll('[data-lucide]').forEach((el) => {
      if (el.namespaceURI === 'http://www.w3.org/2000/svg') return;
      const name = el.getAttribute('data-lucide') || '';
      const key = name.replace(/(^|[-_\s])([a-z0-9])/gi, (_, __, ch) => ch.toUpperCase());
      const node = library.icons[key];
      if (!node) return;
      const [tag, attrs, children] = node;
      const extraClass = el.getAttribute('class') || '';
      const svg = library.createElement([tag, {
        ...attrs,
        'stroke-width': ICON_STROKE_WIDTH,
        'data-lucide': name,
        'aria-hidden': 'true',
        focusable: 'false',
        class: `lucide lucide-${name}${extraClass ? ` ${extraClass}` : ''}`,
      }, children]);
      if (el.parentNode) el.parentNode.replaceChild(svg, el);
    });
  }

  function replaceIcon(container, name) {
    if (!container) return;
    const current = container.querySelector('[data-lucide]');
    if (current && current.getAttribute('data-lucide') === name) return;
    container.replaceChildren(icon(name));
  }

  // ---------------------------------------------------------------------------
  // API wrapper and error texts
  // ---------------------------------------------------------------------------

  async function api(path, options = {}) {
    const method = String(options.method || 'GET').toUpperCase();
    const headers = { Accept: 'application/json' };
    let body;
    if (options.body !== undefined && options.body !== null) {
      if (typeof FormData !== 'undefined' && options.body instanceof FormData) {
        body = options.body;
      } else {
        body = JSON.stringify(options.body);
        headers['Content-Type'] = 'application/json';
      }
    }

    let response;
    try {
      response = await fetch(`/api${path}`, {
        method,
        headers,
        body,
        credentials: 'same-origin',
        cache: 'no-store',
        signal: options.signal,
      });
    } catch (_) {
      throw new Error(NETWORK_ERROR_TEXT);
    }

    let payload = null;
    try {
      const text = await response.text();
      if (text) {
        const parsed = JSON.parse(text);
        if (parsed && typeof parsed === 'object') payload = parsed;
      }
    } catch (_) {
      payload = null;
    }

    if (response.status < 200 || response.status > 299) {
      const message = payload && typeof payload.error === 'string' && payload.error
        ? payload.error
        : `请求失败（HTTP ${response.status}）`;
      const error = new Error(message);
      error.code = payload && typeof payload.code === 'string' && payload.code ? payload.code : 'request_failed';
      error.status = response.status;
      error.detail = payload && payload.detail !== undefined ? payload.detail : null;
      if (error.code === 'locked' && state.unlocked) showLockScreen(AUTO_LOCK_TEXT);
      throw error;
    }
    return payload ? payload.data : undefined;
  }

  function friendlyError(error) {
    if (error && typeof error === 'object') {
      const code = typeof error.code === 'string' ? error.code : '';
      if (code && Object.prototype.hasOwnProperty.call(FRIENDLY_ERRORS, code)) return FRIENDLY_ERRORS[code];
      if (typeof error.message === 'string' && error.message) return error.message;
    } else if (typeof error === 'string' && error) {
      return error;
    }
    return FALLBACK_ERROR_TEXT;
  }

  // ---------------------------------------------------------------------------
  // Busy buttons and toasts
  // ---------------------------------------------------------------------------

  const busyContent = new WeakMap();

  function setBusy(button, busy, label = '处理中') {
    if (!button) return;
    if (busy) {
      if (!busyContent.has(button)) busyContent.set(button, Array.from(button.childNodes));
      button.disabled = true;
      button.classList.add('is-busy');
      button.setAttribute('aria-busy', 'true');
      const parts = [icon('loader-circle', 'spin')];
      if (label) {
        const span = document.createElement('span');
        span.textContent = label;
        parts.push(span);
      }
      button.replaceChildren(...parts);
      refreshIcons();
      return;
    }
    button.disabled = false;
    button.classList.remove('is-busy');
    button.removeAttribute('aria-busy');
    if (busyContent.has(button)) {
      button.replaceChildren(...busyContent.get(button));
      busyContent.delete(button);
    }
  }

  function toast(message, type = 'success') {
    const root = $('toast-root');
    if (!root) return;
    while (root.children.length >= TOAST_LIMIT) root.firstElementChild.remove();
    const isError = type === 'error';
    const item = document.createElement('div');
    item.className = `toast ${isError ? 'is-error' : 'is-success'}`;
    if (isError) item.setAttribute('role', 'alert');
    const text = document.createElement('span');
    text.className = 'toast-text';
    text.textContent = String(message ?? '');
    item.append(icon(isError ? 'circle-alert' : 'circle-check', 'toast-icon'), text);
    root.append(item);
    refreshIcons();
    window.setTimeout(() => {
      item.classList.add('is-leaving');
      window.setTimeout(() => item.remove(), TOAST_FADE_MS);
    }, isError ? TOAST_ERROR_MS : TOAST_DEFAULT_MS);
  }

  // ---------------------------------------------------------------------------
  // Modals
  // ---------------------------------------------------------------------------

  // The HTML handed in is the page's own markup; anything that came from a
  // server, a file or the user is filled in afterwards as text.
  function openModal(html, options = {}) {
    if (state.closeModal) state.closeModal();
    const root = $('modal-root');
    const backdrop = document.createElement('div');
    backdrop.className = 'modal-backdrop';
    backdrop.innerHTML = html;
    root.replaceChildren(backdrop);
    const modal = backdrop.querySelector('.modal') || backdrop.firstElementChild;
    let closed = false;

    function onKeyDown(event) {
      if (event.key !== 'Escape' || contextMenuOpen()) return;
      event.preventDefault();
      close();
    }

    function close() {
      if (closed) return;
      closed = true;
      backdrop.remove();
      if (state.closeModal === close) state.closeModal = null;
      document.removeEventListener('keydown', onKeyDown, true);
      if (typeof options.onClose === 'function') {
        try {
          options.onClose();
        } catch (error) {
          console.warn('modal close hook failed', error);
        }
      }
    }

    document.addEventListener('keydown', onKeyDown, true);
    backdrop.querySelectorAll('[data-modal-close]').forEach((el) => {
      el.addEventListener('click', (event) => {
        event.preventDefault();
        close();
      });
    });
    state.closeModal = close;
    refreshIcons();
    window.requestAnimationFrame(() => {
      if (closed || !modal) return;
      const first = Array.from(modal.querySelectorAll('input, select, textarea, button'))
        .find((el) => !el.disabled && el.type !== 'hidden' && isVisible(el));
      if (first) first.focus();
    });
    return { modal, backdrop, close };
  }

  function confirmDialog(title, message, confirmLabel = '确定', danger = false) {
    return new Promise((resolve) => {
      let settled = false;
      const settle = (value) => {
        if (settled) return;
        settled = true;
        resolve(value);
      };
      const { modal, close } = openModal(`
        <div class="modal modal-compact" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" aria-describedby="confirm-message">
          <header class="modal-header">
            <div class="modal-heading">
              <h2 id="confirm-title" class="modal-title"></h2>
              <p class="modal-subtitle">此操作需要确认</p>
            </div>
          </header>
          <div class="modal-body"><p id="confirm-message" class="confirm-message"></p></div>
          <footer class="modal-footer">
            <button type="button" class="button" data-confirm-cancel>取消</button>
            <button type="button" class="button ${danger ? 'danger' : 'primary'}" data-confirm-accept></button>
          </footer>
        </div>`, { onClose: () => settle(false) });
      modal.querySelector('.modal-title').textContent = String(title ?? '');
      modal.querySelector('.confirm-message').textContent = String(message ?? '');
      modal.querySelector('[data-confirm-accept]').textContent = String(confirmLabel || '确定');
      const cancel = modal.querySelector('[data-confirm-cancel]');
      cancel.addEventListener('click', () => close());
      modal.querySelector('[data-confirm-accept]').addEventListener('click', () => {
        settle(true);
        close();
      });
      window.requestAnimationFrame(() => cancel.focus());
    });
  }

  // ---------------------------------------------------------------------------
  // Route and proxy form helpers
  // ---------------------------------------------------------------------------

  function normalizeProxyConfig(proxy) {
    const source = proxy && typeof proxy === 'object' ? proxy : {};
    const port = Number(source.port);
    const result = {
      scheme: String(source.scheme ?? '').toLowerCase() === 'socks5' ? 'socks5' : 'http',
      host: String(source.host ?? '').trim(),
      port: Number.isFinite(port) && port > 0 ? port : DEFAULT_PROXY_PORT,
      username: String(source.username ?? '').trim(),
      save_password: Boolean(source.save_password),
    };
    const revision = source.secret_revision;
    if (typeof revision === 'number' && Number.isFinite(revision) && revision > 0) {
      result.secret_revision = revision;
    }
    return result;
  }

  function normalizeRoutePolicy(route, fallback = 'direct') {
    const source = route && typeof route === 'object' ? route : {};
    const given = typeof source.mode === 'string' ? source.mode.trim().toLowerCase() : '';
    const mode = ROUTE_MODES.includes(given) ? given : fallback;
    if (mode === 'proxy') return { mode, proxy: normalizeProxyConfig(source.proxy) };
    if (mode === 'bastion') return { mode, bastion_entry_id: String(source.bastion_entry_id ?? '').trim() };
    return { mode };
  }

  function routeRequestFields(route, password = '', saveFlag) {
    const normalized = normalizeRoutePolicy(route);
    if (normalized.mode !== 'proxy') {
      return { route: normalized, proxy_password: '', proxy_save_password: false };
    }
    const save = saveFlag === undefined || saveFlag === null ? normalized.proxy.save_password : saveFlag;
    return {
      route: normalized,
      proxy_password: password === undefined || password === null ? '' : String(password),
      proxy_save_password: Boolean(save),
    };
  }

  function effectiveRouteLabel(route, effective, options = {}) {
    const withSuffix = options.includeManagerProxySuffix !== false;
    const recordMode = normalizeRoutePolicy(route).mode;
    const actual = normalizeRoutePolicy(effective, 'direct');
    if (actual.mode === 'proxy') {
      const scheme = actual.proxy.scheme.toUpperCase();
      if (recordMode === 'inherit') return `管理器 ${scheme}${withSuffix ? ' 代理' : ''}`;
      return `${scheme} 代理`;
    }
    if (actual.mode === 'bastion') return '经跳板机';
    return recordMode === 'inherit' ? '管理器直连' : '直连';
  }

  function routeStatusTitle(route, effective) {
    const record = normalizeRoutePolicy(route);
    const actual = normalizeRoutePolicy(effective, 'direct');
    let configured = '直连';
    if (record.mode === 'inherit') configured = '跟随管理器';
    else if (record.mode === 'proxy') configured = `${record.proxy.scheme.toUpperCase()} 代理`;
    else if (record.mode === 'bastion') configured = '经跳板机';
    let used = '直连';
    if (actual.mode === 'proxy') {
      used = `${actual.proxy.scheme.toUpperCase()} ${actual.proxy.host}:${actual.proxy.port}`;
    } else if (actual.mode === 'bastion') {
      used = '经跳板机';
    }
    return `连接配置：${configured}\n实际连接：${used}`;
  }

  function createRouteStatus(view) {
    const source = view && typeof view === 'object' ? view : {};
    const recordSource = source.route || source.policy;
    const route = normalizeRoutePolicy(recordSource, 'direct');
    const effective = normalizeRoutePolicy(source.effective_policy || recordSource, 'direct');
    const line = document.createElement('div');
    line.className = 'route-line';
    const badge = document.createElement('span');
    badge.className = `route-badge is-${effective.mode}`;
    if (route.mode === 'inherit') badge.classList.add('is-inherited');
    badge.textContent = effectiveRouteLabel(route, effective, { includeManagerProxySuffix: false });
    badge.setAttribute('data-tooltip', routeStatusTitle(route, effective));
    line.append(badge);
    if (source.reconnect_required === true) {
      const warning = document.createElement('span');
      warning.className = 'route-reconnect';
      warning.textContent = '需重新连接';
      warning.setAttribute('data-tooltip', '连接配置已变更，当前会话仍使用旧路由；请重新连接以应用新配置。');
      line.append(warning);
    }
    return line;
  }

  function proxyFieldsetHTML(prefix) {
    const p = escapeHTML(prefix);
    return `
      <div class="route-proxy-panel span-2 is-hidden" data-proxy-panel="${p}">
        <div class="form-grid proxy-grid">
          <label class="field" for="${p}-scheme">
            <span class="field-label">代理协议</span>
            <select id="${p}-scheme" data-proxy-field="scheme">
              <option value="http">HTTP</option>
              <option value="socks5">SOCKS5</option>
            </select>
          </label>
          <label class="field" for="${p}-port">
            <span class="field-label">代理端口</span>
            <input id="${p}-port" data-proxy-field="port" type="number" min="1" max="65535" value="8080" required>
          </label>
          <label class="field span-2" for="${p}-host">
            <span class="field-label">代理主机</span>
            <input id="${p}-host" data-proxy-field="host" type="text" required autocomplete="off" autocapitalize="off" spellcheck="false" placeholder="proxy.example.com 或 192.168.1.10">
          </label>
          <label class="field span-2" for="${p}-username">
            <span class="field-label">代理用户名（可选）</span>
            <input id="${p}-username" data-proxy-field="username" type="text" autocomplete="username" autocapitalize="off" spellcheck="false">
          </label>
          <div class="field span-2">
            <div class="field-label-row">
              <label class="field-label" for="${p}-password">代理密码（可选）</label>
              <label class="check-inline" for="${p}-save-password"><input id="${p}-save-password" data-proxy-field="save_password" type="checkbox"><span>保存密码</span></label>
            </div>
            <div class="password-wrap">
              <input id="${p}-password" data-proxy-field="password" type="password" autocomplete="new-password" placeholder="代理无需认证时可留空">
              <button type="button" class="icon-button password-toggle" data-proxy-password-toggle data-tooltip="显示代理密码" aria-label="显示代理密码" aria-pressed="false">${iconHTML('eye')}</button>
            </div>
            <p class="field-help">代理密码由本机加密凭据库保存；已保存时留空表示继续使用原密码。</p>
          </div>
        </div>
      </div>`;
  }

  function proxyPanel(root, prefix) {
    if (!root) return null;
    return Array.from(root.querySelectorAll('[data-proxy-panel]'))
      .find((el) => el.getAttribute('data-proxy-panel') === prefix) || null;
  }

  function proxyControl(panel, field) {
    return panel.querySelector(`[data-proxy-field="${field}"]`);
  }

  function setProxyFieldsetValues(root, prefix, proxy) {
    const panel = proxyPanel(root, prefix);
    if (!panel) return;
    const value = normalizeProxyConfig(proxy);
    proxyControl(panel, 'scheme').value = value.scheme;
    proxyControl(panel, 'port').value = String(value.port);
    proxyControl(panel, 'host').value = value.host;
    proxyControl(panel, 'username').value = value.username;
    proxyControl(panel, 'save_password').checked = value.save_password;
    const password = proxyControl(panel, 'password');
    password.value = '';
    password.placeholder = value.save_password ? '已保存；留空则保留' : '代理无需认证时可留空';
  }

  function setProxyFieldsetEnabled(root, prefix, enabled) {
    const panel = proxyPanel(root, prefix);
    if (!panel) return;
    panel.classList.toggle('is-hidden', !enabled);
    panel.querySelectorAll('[data-proxy-field], [data-proxy-password-toggle]').forEach((el) => {
      el.disabled = !enabled;
    });
  }

  function bindProxyFieldset(root, prefix) {
    const panel = proxyPanel(root, prefix);
    if (!panel || panel.dataset.bound === 'true') return;
    panel.dataset.bound = 'true';
    const scheme = proxyControl(panel, 'scheme');
    const port = proxyControl(panel, 'port');
    scheme.addEventListener('change', () => {
      if (scheme.value === 'socks5' && port.value.trim() === String(DEFAULT_PROXY_PORT)) {
        port.value = String(SOCKS5_PROXY_PORT);
      } else if (scheme.value === 'http' && port.value.trim() === String(SOCKS5_PROXY_PORT)) {
        port.value = String(DEFAULT_PROXY_PORT);
      }
    });
    const toggle = panel.querySelector('[data-proxy-password-toggle]');
    const password = proxyControl(panel, 'password');
    toggle.addEventListener('click', () => {
      const show = password.type === 'password';
      password.type = show ? 'text' : 'password';
      toggle.classList.toggle('is-on', show);
      const text = show ? '隐藏代理密码' : '显示代理密码';
      toggle.setAttribute('data-tooltip', text);
      toggle.setAttribute('aria-label', text);
      toggle.setAttribute('aria-pressed', show ? 'true' : 'false');
      toggle.replaceChildren(icon(show ? 'eye-off' : 'eye'));
      refreshIcons();
    });
  }

  function readProxyFieldset(root, prefix) {
    const panel = proxyPanel(root, prefix);
    if (!panel) return { proxy: normalizeProxyConfig(null), password: '' };
    return {
      proxy: normalizeProxyConfig({
        scheme: proxyControl(panel, 'scheme').value,
        host: proxyControl(panel, 'host').value,
        port: proxyControl(panel, 'port').value === '' ? 0 : Number(proxyControl(panel, 'port').value),
        username: proxyControl(panel, 'username').value,
        save_password: proxyControl(panel, 'save_password').checked,
      }),
      password: proxyControl(panel, 'password').value,
    };
  }

  // ---------------------------------------------------------------------------
  // Navigation and the session counter
  // ---------------------------------------------------------------------------

  function desktopSessions() {
    return Array.from(state.sessions.values()).filter((session) => session && session.desktop);
  }

  function showSection(view) {
    Object.entries(VIEW_SECTIONS).forEach(([name, id]) => {
      const el = $(id);
      if (el) el.hidden = name !== view;
    });
  }

  function markTopTab(activeId) {
    TOP_TABS.forEach((id) => {
      const tab = $(id);
      if (!tab) return;
      const active = id === activeId;
      tab.classList.toggle('is-active', active);
      tab.setAttribute('aria-selected', active ? 'true' : 'false');
    });
  }

  function clearRemoteTabSelection() {
    document.querySelectorAll('#remote-tabs [role="tab"]').forEach((tab) => {
      tab.classList.remove('is-active');
      tab.setAttribute('aria-selected', 'false');
    });
  }

  function activateView(view) {
    closeContextMenu();
    if (view !== 'remote') markActiveDesktopHidden();

    if (view === 'ssh-terminal') {
      if (sshShellCount() === 0) {
        activateView('ssh');
        return;
      }
      enterTopView('ssh', 'ssh-terminal-tab');
      state.sshSurface = 'terminal';
      callOptional('TavixSSH', 'activateTerminal');
      renderSidebarContext();
      return;
    }
    if (view === 'dashboard' || view === 'terminal' || view === 'ssh') {
      const tabs = { dashboard: 'dashboard-tab', terminal: 'terminal-tab', ssh: 'ssh-overview-tab' };
      enterTopView(view, tabs[view]);
      if (view === 'dashboard') scheduleAutoPageSizeUpdate();
      if (view === 'terminal') callOptional('TavixTerminal', 'activate');
      if (view === 'ssh') {
        state.sshSurface = 'overview';
        callOptional('TavixSSH', 'activateOverview');
      }
      renderSidebarContext();
      return;
    }
    if (view === 'remote' && state.activeSessionId) activateTab(state.activeSessionId);
  }

  function enterTopView(view, tabId) {
    state.navigationRevision += 1;
    state.view = view;
    state.activeSessionId = '';
    showSection(view);
    markTopTab(tabId);
    clearRemoteTabSelection();
  }

  function updateSessionUI() {
    const count = state.sessions.size;
    const limitValue = Number(state.dashboard && state.dashboard.active_limit);
    const limit = Number.isFinite(limitValue) && limitValue > 0 ? limitValue : MAX_TABS;
    const counter = $('session-count');
    if (counter) {
      counter.textContent = `连接 ${count} / ${limit}`;
      counter.title = `当前已连接 ${count} 个，同时最多连接 ${limit} 个；可保存的 Tavix 数量不限`;
    }
    renderSidebarContext();

    const terminals = terminalCount();
    const shells = sshShellCount();
    showTabWithCount('terminal-tab', 'terminal-tab-count', terminals);
    showTabWithCount('ssh-terminal-tab', 'ssh-terminal-tab-count', shells);

    if (state.view === 'terminal' && terminals === 0) activateView('dashboard');
    else if (state.view === 'ssh' && state.sshSurface === 'terminal' && shells === 0) activateView('ssh');
  }

  function showTabWithCount(tabId, badgeId, count) {
    const tab = $(tabId);
    const badge = $(badgeId);
    if (tab) tab.hidden = count <= 0;
    if (badge) {
      badge.hidden = count <= 0;
      badge.textContent = String(count);
    }
  }

  // ---------------------------------------------------------------------------
  // Lock screen and workspace
  // ---------------------------------------------------------------------------

  function showWorkspace() {
    state.unlocked = true;
    cancelScheduledLockPINFocus();
    $('lock-screen').hidden = true;
    $('workspace').hidden = false;

    const active = state.activeSessionId ? state.sessions.get(state.activeSessionId) : null;
    if (state.view === 'ssh' && state.sshSurface === 'terminal' && sshShellCount() > 0) {
      activateView('ssh-terminal');
    } else if (state.view === 'ssh') {
      activateView('ssh');
    } else if (state.view === 'terminal' && terminalCount() > 0) {
      activateView('terminal');
    } else if (state.view === 'remote' && active && active.desktop) {
      activateTab(active.id);
    } else {
      activateView('dashboard');
    }
    scheduleDashboardRefresh();
    callOptional('TavixSSH', 'preload');
  }

  function showLockScreen(message) {
    state.unlocked = false;
    closeContextMenu();
    // A dialog must not stay usable above the lock screen.
    if (state.closeModal) state.closeModal();
    stopDashboardTimer();
    markAllDesktopsInactive();
    $('workspace').hidden = true;
    $('lock-screen').hidden = false;
    renderLockPanel(message);
  }

  async function lockLauncher() {
    if (!state.unlocked) return;
    try {
      await api('/pin/lock', { method: 'POST' });
      showLockScreen('管理器已锁定。');
    } catch (error) {
      if (error && error.code === 'locked') showLockScreen('管理器已锁定。');
      else toast(friendlyError(error), 'error');
    }
  }

  const UNLOCK_FORM_HTML = `
    <form id="unlock-form" class="lock-form">
      <label class="field-label" for="unlock-pin">访问 PIN</label>
      <input id="unlock-pin" class="pin-input" name="pin" type="password" minlength="6" maxlength="128" required autocomplete="current-password">
      <p class="field-help">输入管理器 PIN 码，访问已保存的 Tavix设备。</p>
      <p class="form-error" role="alert" hidden></p>
      <button type="submit" class="button primary lock-submit">${iconHTML('unlock-keyhole')}<span>解锁管理器</span></button>
    </form>`;

  const SETUP_FORM_HTML = `
    <form id="setup-form" class="lock-form">
      <label class="field-label" for="setup-pin">创建 PIN</label>
      <input id="setup-pin" class="pin-input" name="pin" type="password" minlength="6" maxlength="128" required autocomplete="new-password">
      <label class="field-label" for="setup-confirm">再次输入 PIN</label>
      <input id="setup-confirm" class="pin-input" name="confirm" type="password" minlength="6" maxlength="128" required autocomplete="new-password">
      <p class="field-help">最少 6 个字符。PIN 可以使用字母、数字或符号。</p>
      <p class="form-error" role="alert" hidden></p>
      <button type="submit" class="button primary lock-submit">${iconHTML('shield-check')}<span>创建并解锁</span></button>
    </form>`;

  function renderLockPanel(message) {
    cancelScheduledLockPINFocus();
    const panel = $('lock-panel');
    const configured = Boolean(state.status && state.status.pin_configured);
    setText('lock-subtitle', configured ? '轻松管理 Tavix 高效轻量的桌面系统' : '首次使用前，请设置一个本机访问 PIN。');
    panel.innerHTML = configured ? UNLOCK_FORM_HTML : SETUP_FORM_HTML;
    const form = panel.querySelector('form');
    const errorLine = form.querySelector('.form-error');
    if (message) {
      errorLine.textContent = message;
      errorLine.hidden = false;
    }
    form.addEventListener('submit', (event) => submitLockForm(event, form, configured));
    refreshIcons();

    const revision = state.lockFocusRevision;
    window.requestAnimationFrame(() => window.requestAnimationFrame(() => {
      if (revision === state.lockFocusRevision) scheduleLockPINFocus();
    }));
  }

  async function submitLockForm(event, form, configured) {
    event.preventDefault();
    const errorLine = form.querySelector('.form-error');
    const button = form.querySelector('button[type="submit"]');
    errorLine.hidden = true;
    errorLine.textContent = '';
    setBusy(button, true, configured ? '解锁中' : '创建中');
    try {
      if (configured) {
        await api('/pin/unlock', { method: 'POST', body: { pin: form.elements.pin.value } });
      } else {
        await api('/pin/setup', {
          method: 'POST',
          body: { pin: form.elements.pin.value, confirm: form.elements.confirm.value },
        });
        state.status = { ...(state.status || {}), pin_configured: true };
      }
    } catch (error) {
      errorLine.textContent = friendlyError(error);
      errorLine.hidden = false;
      setBusy(button, false);
      scheduleLockPINFocus();
      return;
    }
    setBusy(button, false);
    showWorkspace();
    await loadDashboard();
    if (state.unlocked && state.view === 'dashboard') {
      const revision = state.navigationRevision;
      window.setTimeout(() => focusFirstServerAction(revision), UNLOCK_FOCUS_DELAY_MS);
    }
  }

  function focusFirstServerAction(revision) {
    if (!state.unlocked || state.view !== 'dashboard' || state.closeModal) return;
    if (revision !== state.navigationRevision) return;
    // Leave the focus alone once the user has put it somewhere.
    const active = document.activeElement;
    if (active && active !== document.body && !$('lock-screen').contains(active)) return;
    const connect = document.querySelector('#server-table-body [data-action="connect"]');
    const emptyAdd = $('empty-add-button');
    const target = connect || (isVisible(emptyAdd) ? emptyAdd : $('add-server-button'));
    if (target) target.focus();
  }

  function lockPINField() {
    return $('unlock-pin') || $('setup-pin');
  }

  function focusLockPIN(revision) {
    if (revision !== state.lockFocusRevision) return;
    if (state.unlocked || $('lock-screen').hidden || state.closeModal) return;
    const field = lockPINField();
    if (!field || field.disabled) return;
    field.focus({ preventScroll: true });
    const end = field.value.length;
    try {
      field.setSelectionRange(end, end);
    } catch (_) {
      // Some input types refuse a selection; the focus is what matters.
    }
  }

  function scheduleLockPINFocus() {
    state.lockFocusTimers.forEach((timer) => window.clearTimeout(timer));
    const revision = state.lockFocusRevision;
    state.lockFocusTimers = LOCK_PIN_FOCUS_DELAYS_MS.map((delay) => window.setTimeout(() => focusLockPIN(revision), delay));
  }

  function cancelScheduledLockPINFocus() {
    state.lockFocusRevision += 1;
    state.lockFocusTimers.forEach((timer) => window.clearTimeout(timer));
    state.lockFocusTimers = [];
  }

  function handleLockScreenClick(event) {
    const field = $('unlock-pin');
    if (!field || state.unlocked) return;
    cancelScheduledLockPINFocus();
    if (event.target.closest && event.target.closest('button[type="submit"]')) return;
    focusLockPIN(state.lockFocusRevision);
  }

  // Tab on the unlock form only moves between the PIN field and its button.
  function handleLockScreenTab(event) {
    if (event.key !== 'Tab' || event.ctrlKey || event.altKey || event.metaKey) return false;
    if (state.unlocked || $('lock-screen').hidden) return false;
    const field = $('unlock-pin');
    if (!field) return false;
    const button = field.form ? field.form.querySelector('button[type="submit"]') : null;
    event.preventDefault();
    if (!button || button.disabled) {
      field.focus();
      return true;
    }
    const order = [field, button];
    const index = order.indexOf(document.activeElement);
    let next;
    if (index < 0) next = event.shiftKey ? button : field;
    else next = order[(index + (event.shiftKey ? order.length - 1 : 1)) % order.length];
    next.focus();
    return true;
  }

  // ---------------------------------------------------------------------------
  // Settings dialog
  // ---------------------------------------------------------------------------

  function settingsHTML() {
    const autoLockOptions = AUTO_LOCK_CHOICES
      .map(([value, label]) => `<option value="${value}">${label}</option>`).join('');
    return `
      <div class="modal modal-wide settings-modal" role="dialog" aria-modal="true" aria-labelledby="settings-title">
        <header class="modal-header">
          <div class="modal-heading">
            <h2 id="settings-title" class="modal-title">安全与偏好</h2>
            <p class="modal-subtitle">管理使用偏好、配置备份、存储空间及本机安全选项。</p>
          </div>
          <button type="button" class="icon-button modal-close" data-modal-close data-tooltip="关闭" aria-label="关闭">${iconHTML('x')}</button>
        </header>
        <div class="settings-tabs" role="tablist" aria-label="安全与偏好分类">
          <button type="button" class="settings-tab is-active" role="tab" id="settings-tab-general" aria-controls="settings-panel-general" aria-selected="true" tabindex="0" data-settings-tab="general">${iconHTML('settings-2')}<span>常规</span></button>
          <button type="button" class="settings-tab" role="tab" id="settings-tab-storage" aria-controls="settings-panel-storage" aria-selected="false" tabindex="-1" data-settings-tab="storage">${iconHTML('archive-restore')}<span>备份与存储</span></button>
          <button type="button" class="settings-tab" role="tab" id="settings-tab-security" aria-controls="settings-panel-security" aria-selected="false" tabindex="-1" data-settings-tab="security">${iconHTML('shield-check')}<span>安全</span></button>
        </div>
        <div class="modal-body settings-body">
          <section class="settings-panel" role="tabpanel" id="settings-panel-general" aria-labelledby="settings-tab-general" data-settings-panel="general">
            <form id="preferences-form" class="settings-form">
              <div class="section-head">
                <div>
                  <h3 class="section-title">自动锁定</h3>
                  <p class="section-copy">主界面闲置一段时间后仅锁定管理器界面；桌面、终端和已打开的远程窗口会继续保持运行。</p>
                </div>
                <button type="submit" class="button primary">${iconHTML('save')}<span>保存偏好</span></button>
              </div>
              <div class="form-grid">
                <label class="field" for="auto-lock">
                  <span class="field-label">闲置锁定时间</span>
                  <select id="auto-lock">${autoLockOptions}</select>
                </label>
                <label class="check-row span-2" for="close-to-tray">
                  <input id="close-to-tray" type="checkbox">
                  <span><span class="check-title">关闭窗口最小化到托盘</span><small class="check-help">关闭主窗口后管理器继续在托盘运行；可右键托盘图标退出。</small></span>
                </label>
                <div class="proxy-block span-2">
                  <div class="section-head">
                    <div>
                      <h3 class="section-title" id="manager-proxy-title">启用代理</h3>
                      <p class="section-copy">关闭时管理器直连；开启后使用下方代理。代理失败时不会回退直连。</p>
                    </div>
                    <button type="button" id="manager-proxy-enabled" class="switch" role="switch" aria-checked="false" aria-labelledby="manager-proxy-title"><span class="switch-thumb"></span></button>
                  </div>
                  ${proxyFieldsetHTML('manager-proxy')}
                </div>
              </div>
            </form>
          </section>
          <section class="settings-panel" role="tabpanel" id="settings-panel-storage" aria-labelledby="settings-tab-storage" data-settings-panel="storage" hidden>
            <div class="settings-section">
              <div class="section-head">
                <div>
                  <h3 class="section-title">配置备份</h3>
                  <p class="section-copy">将 Tavix、SSH 主机、全局命令及管理器偏好打包成可移植的 ZIP 备份。</p>
                </div>
              </div>
              <div class="button-row">
                <button type="button" class="button" id="config-export-button">${iconHTML('download')}<span>导出配置</span></button>
                <button type="button" class="button" id="config-import-button">${iconHTML('upload')}<span>导入配置</span></button>
              </div>
              <p class="note">备份可设置独立密码；包含已保存凭据时强制加密。导入前会先显示内容摘要，再由你选择追加或覆盖。</p>
            </div>
            <div class="settings-section">
              <div class="section-head">
                <div>
                  <h3 class="section-title">缓存与临时文件</h3>
                  <p class="section-copy">相同 Tavix 版本共用一份静态资源。旧缓存会按使用时间自动清理，也可以在这里立即释放空间。</p>
                </div>
                <button type="button" class="icon-button" id="maintenance-refresh" data-tooltip="刷新占用信息" aria-label="刷新占用信息">${iconHTML('refresh-cw')}</button>
              </div>
              <div class="figure-grid">
                <div class="figure">
                  <span class="figure-label">静态资源缓存</span>
                  <strong id="maintenance-cache-size" class="figure-value">正在读取...</strong>
                  <span id="maintenance-cache-files" class="figure-sub">--</span>
                </div>
                <div class="figure">
                  <span class="figure-label">临时文件与日志</span>
                  <strong id="maintenance-temp-size" class="figure-value">正在读取...</strong>
                  <span id="maintenance-temp-files" class="figure-sub">--</span>
                </div>
              </div>
              <div class="button-row">
                <button type="button" class="button" id="cleanup-cache-button" data-cleanup-mode="cache">${iconHTML('trash-2')}<span>清理静态缓存</span></button>
                <button type="button" class="button" id="cleanup-temp-button" data-cleanup-mode="temp">${iconHTML('eraser')}<span>清理临时文件</span></button>
              </div>
              <p class="note">缓存上限 512 MiB，超过 30 天未使用的项目会自动清理。清理操作不会删除连接配置、已保存密码、SSH 凭据或 PIN。</p>
            </div>
          </section>
          <section class="settings-panel" role="tabpanel" id="settings-panel-security" aria-labelledby="settings-tab-security" data-settings-panel="security" hidden>
            <form id="pin-change-form" class="settings-form">
              <div class="section-head">
                <div>
                  <h3 class="section-title">更改访问 PIN</h3>
                  <p class="section-copy">更改后立即生效；已连接的远程会话不会因此中断。</p>
                </div>
                <button type="submit" class="button primary">${iconHTML('key-round')}<span>更新 PIN</span></button>
              </div>
              <div class="form-grid">
                <label class="field span-2" for="current-pin">
                  <span class="field-label">当前 PIN</span>
                  <input id="current-pin" type="password" required autocomplete="current-password">
                </label>
                <label class="field" for="new-pin">
                  <span class="field-label">新 PIN</span>
                  <input id="new-pin" type="password" minlength="6" maxlength="128" required autocomplete="new-password">
                </label>
                <label class="field" for="confirm-new-pin">
                  <span class="field-label">再次输入新 PIN</span>
                  <input id="confirm-new-pin" type="password" minlength="6" maxlength="128" required autocomplete="new-password">
                </label>
              </div>
              <p class="form-error" role="alert" hidden></p>
            </form>
            <p class="note">PIN 用作本机操作授权。Tavix 地址及偏好设置仍会以普通文件形式保存在本机用户配置目录；远程密码则由本机加密凭据库保护。</p>
          </section>
        </div>
        <footer class="modal-footer">
          <button type="button" class="button" data-modal-close>关闭</button>
          <button type="button" class="button danger-quiet" id="settings-lock-button">${iconHTML('lock-keyhole')}<span>立即锁定</span></button>
        </footer>
      </div>`;
  }

  function openSettings() {
    const stored = state.dashboard && state.dashboard.preferences ? state.dashboard.preferences : null;
    const prefs = stored || DEFAULT_PREFERENCES;
    const cleanups = [];
    let resizeFrame = 0;
    let closed = false;

    function onResize() {
      if (resizeFrame) return;
      resizeFrame = window.requestAnimationFrame(() => {
        resizeFrame = 0;
        if (!closed) fixSettingsWidth(modal);
      });
    }

    const { modal, close } = openModal(settingsHTML(), {
      onClose: () => {
        closed = true;
        window.removeEventListener('resize', onResize);
        if (resizeFrame) window.cancelAnimationFrame(resizeFrame);
        cleanups.forEach((disarm) => disarm());
      },
    });

    const autoLock = modal.querySelector('#auto-lock');
    const minutes = Number(prefs.auto_lock_minutes);
    autoLock.value = AUTO_LOCK_CHOICES.some(([value]) => value === minutes) ? String(minutes) : '15';
    modal.querySelector('#close-to-tray').checked = prefs.close_to_tray !== false;

    const route = normalizeRoutePolicy(prefs.route, 'direct');
    const proxySwitch = modal.querySelector('#manager-proxy-enabled');
    const setSwitch = (on) => {
      proxySwitch.setAttribute('aria-checked', on ? 'true' : 'false');
      setProxyFieldsetEnabled(modal, 'manager-proxy', on);
    };
    setProxyFieldsetValues(modal, 'manager-proxy', route.mode === 'proxy' ? route.proxy : null);
    bindProxyFieldset(modal, 'manager-proxy');
    setSwitch(route.mode === 'proxy');
    proxySwitch.addEventListener('click', () => setSwitch(proxySwitch.getAttribute('aria-checked') !== 'true'));

    fixSettingsWidth(modal);
    window.addEventListener('resize', onResize);
    bindSettingsTabs(modal);

    modal.querySelector('#preferences-form').addEventListener('submit', (event) => {
      event.preventDefault();
      savePreferences(modal, prefs, event.submitter || modal.querySelector('#preferences-form button[type="submit"]'));
    });
    modal.querySelector('#pin-change-form').addEventListener('submit', (event) => {
      event.preventDefault();
      changePIN(modal, event.submitter || modal.querySelector('#pin-change-form button[type="submit"]'));
    });
    modal.querySelector('#settings-lock-button').addEventListener('click', () => {
      close();
      lockLauncher();
    });
    modal.querySelector('#config-export-button').addEventListener('click', () => openConfigExport());
    modal.querySelector('#config-import-button').addEventListener('click', () => openConfigImport());

    const refresh = modal.querySelector('#maintenance-refresh');
    refresh.addEventListener('click', async () => {
      setBusy(refresh, true, '');
      try {
        await loadMaintenanceFigures(modal, false);
      } finally {
        setBusy(refresh, false);
      }
    });
    modal.querySelectorAll('[data-cleanup-mode]').forEach((button) => {
      cleanups.push(bindCleanupButton(modal, button));
    });
    loadMaintenanceFigures(modal, true);
  }

  function fixSettingsWidth(modal) {
    const panels = Array.from(modal.querySelectorAll('[data-settings-panel]'));
    const hiddenBefore = panels.map((panel) => panel.hidden);
    modal.style.width = '';
    modal.classList.add('is-measuring');
    panels.forEach((panel) => { panel.hidden = false; });
    const width = Math.ceil(modal.getBoundingClientRect().width);
    panels.forEach((panel, index) => { panel.hidden = hiddenBefore[index]; });
    modal.classList.remove('is-measuring');
    if (width > 0) modal.style.width = `${width}px`;
  }

  function bindSettingsTabs(modal) {
    const tabs = Array.from(modal.querySelectorAll('[data-settings-tab]'));
    const select = (tab, focus) => {
      tabs.forEach((other) => {
        const active = other === tab;
        other.classList.toggle('is-active', active);
        other.setAttribute('aria-selected', active ? 'true' : 'false');
        other.tabIndex = active ? 0 : -1;
      });
      modal.querySelectorAll('[data-settings-panel]').forEach((panel) => {
        panel.hidden = panel.getAttribute('data-settings-panel') !== tab.getAttribute('data-settings-tab');
      });
      const body = modal.querySelector('.settings-body');
      if (body) body.scrollTop = 0;
      if (focus) tab.focus();
    };
    tabs.forEach((tab, index) => {
      tab.addEventListener('click', () => select(tab, false));
      tab.addEventListener('keydown', (event) => {
        let next = -1;
        if (event.key === 'ArrowRight') next = (index + 1) % tabs.length;
        else if (event.key === 'ArrowLeft') next = (index - 1 + tabs.length) % tabs.length;
        else if (event.key === 'Home') next = 0;
        else if (event.key === 'End') next = tabs.length - 1;
        if (next < 0) return;
        event.preventDefault();
        event.stopPropagation();
        select(tabs[next], true);
      });
    });
  }

  async function savePreferences(modal, prefs, button) {
    const enabled = modal.querySelector('#manager-proxy-enabled').getAttribute('aria-checked') === 'true';
    let fields;
    if (enabled) {
      const { proxy, password } = readProxyFieldset(modal, 'manager-proxy');
      fields = routeRequestFields({ mode: 'proxy', proxy }, password, proxy.save_password);
    } else {
      fields = routeRequestFields({ mode: 'direct' }, '', false);
    }
    const body = {
      auto_lock_minutes: Number(modal.querySelector('#auto-lock').value),
      start_minimized: Boolean(prefs.start_minimized),
      close_to_tray: modal.querySelector('#close-to-tray').checked,
      ...fields,
    };
    setBusy(button, true, '保存中');
    try {
      const saved = await api('/preferences', { method: 'PUT', body });
      if (state.dashboard) state.dashboard.preferences = saved;
      else state.dashboard = { preferences: saved };
      loadDashboard({ silent: true });
      callOptional('TavixSSH', 'reload');
      toast('已更新偏好设置。');
    } catch (error) {
      toast(friendlyError(error), 'error');
    } finally {
      setBusy(button, false);
    }
  }

  async function changePIN(modal, button) {
    const form = modal.querySelector('#pin-change-form');
    const errorLine = form.querySelector('.form-error');
    errorLine.hidden = true;
    errorLine.textContent = '';
    setBusy(button, true, '更新中');
    try {
      await api('/pin/change', {
        method: 'POST',
        body: {
          current_pin: modal.querySelector('#current-pin').value,
          new_pin: modal.querySelector('#new-pin').value,
          confirm: modal.querySelector('#confirm-new-pin').value,
        },
      });
      form.reset();
      toast('访问 PIN 已更新。');
    } catch (error) {
      errorLine.textContent = friendlyError(error);
      errorLine.hidden = false;
    } finally {
      setBusy(button, false);
    }
  }

  async function loadMaintenanceFigures(modal, initial) {
    try {
      const stats = await api('/maintenance');
      if (!modal.isConnected) return;
      const figures = stats || {};
      modal.querySelector('#maintenance-cache-size').textContent = formatByteSize(figures.cache_bytes);
      modal.querySelector('#maintenance-cache-files').textContent =
        `${formatCount(figures.cache_files)} 个文件 · 上限 ${formatByteSize(figures.cache_limit_bytes)}`;
      modal.querySelector('#maintenance-temp-size').textContent = formatByteSize(figures.temp_bytes);
      modal.querySelector('#maintenance-temp-files').textContent = `${formatCount(figures.temp_files)} 个文件`;
    } catch (error) {
      if (modal.isConnected && initial) {
        modal.querySelector('#maintenance-cache-size').textContent = '无法读取';
        modal.querySelector('#maintenance-temp-size').textContent = '无法读取';
      }
      toast(friendlyError(error), 'error');
    }
  }

  // A cleanup button runs only on a second click within a few seconds; the
  // returned function disarms it when the dialog goes away.
  function bindCleanupButton(modal, button) {
    let armedContent = null;
    let timer = 0;

    function disarm() {
      if (timer) window.clearTimeout(timer);
      timer = 0;
      if (armedContent) {
        button.replaceChildren(...armedContent);
        armedContent = null;
        button.classList.remove('is-armed');
      }
    }

    button.addEventListener('click', async () => {
      if (!armedContent) {
        armedContent = Array.from(button.childNodes);
        const label = document.createElement('span');
        label.textContent = '再次点击确认';
        button.replaceChildren(icon('circle-alert'), label);
        button.classList.add('is-armed');
        refreshIcons();
        timer = window.setTimeout(disarm, CLEANUP_ARM_MS);
        return;
      }
      disarm();
      setBusy(button, true, '清理中');
      try {
        const result = await api('/maintenance/cleanup', {
          method: 'POST',
          body: { mode: button.getAttribute('data-cleanup-mode') },
        });
        const freed = Number(result && result.freed_bytes);
        toast(freed > 0 ? `已释放 ${formatByteSize(freed)}。` : '没有可清理的项目。');
        await loadMaintenanceFigures(modal, false);
      } catch (error) {
        toast(friendlyError(error), 'error');
      } finally {
        setBusy(button, false);
      }
    });
    return disarm;
  }

  function openAbout() {
    const { modal } = openModal(`
      <div class="modal modal-compact about-modal" role="dialog" aria-modal="true" aria-labelledby="about-title">
        <div class="modal-body about-body">
          <img class="about-icon" src="/icon.png" alt="" width="72" height="72">
          <h2 id="about-title" class="about-title">Tavix</h2>
          <p class="about-version"></p>
        </div>
        <footer class="modal-footer about-footer">
          <button type="button" class="button primary" data-modal-close>关闭</button>
        </footer>
      </div>`);
    const version = state.status && state.status.version ? String(state.status.version) : '';
    modal.querySelector('.about-version').textContent = version ? `Tavix 管理器 v${version}` : 'Tavix 管理器';
    window.requestAnimationFrame(() => {
      const button = modal.querySelector('[data-modal-close]');
      if (button) button.focus();
    });
  }

  // ---------------------------------------------------------------------------
  // Dashboard frame: sidebar, filters, pagination and poll
  // ---------------------------------------------------------------------------

  function dashboardServers() {
    return state.dashboard && Array.isArray(state.dashboard.servers) ? state.dashboard.servers : [];
  }

  function serverByID(id) {
    return dashboardServers().find((server) => server && server.id === id) || null;
  }

  function groupServers(servers) {
    return servers
      .map((server, index) => ({ server, index }))
      .sort((a, b) => (Number(Boolean(b.server.favorite)) - Number(Boolean(a.server.favorite))) || (a.index - b.index))
      .map((entry) => entry.server);
  }

  function serverState(server) {
    return server && server.status && typeof server.status.state === 'string' ? server.status.state : '';
  }

  function filterDashboardServers() {
    let list = groupServers(dashboardServers());
    if (state.filter === 'favorites') list = list.filter((server) => server.favorite);
    else if (state.filter === 'online') list = list.filter((server) => serverState(server) === 'online');
    const query = state.search;
    if (query) {
      list = list.filter((server) => [server.name, server.address, server.tavix_id, server.admin_path, server.username]
        .some((value) => String(value ?? '').toLowerCase().includes(query)));
    }
    return list;
  }

  function renderSidebarContext() {
    const servers = dashboardServers();
    const tavixCounts = {
      all: servers.length,
      favorites: servers.filter((server) => server.favorite).length,
      online: servers.filter((server) => serverState(server) === 'online').length,
    };
    TAVIX_FILTERS.forEach((item) => {
      renderFilterButton('tavix', item, state.filter === item.filter, tavixCounts[item.filter]);
    });

    const sshState = callOptional('TavixSSH', 'sidebarState') || {};
    const sshFilter = typeof sshState.filter === 'string' ? sshState.filter : 'all';
    const sshCounts = sshState.counts && typeof sshState.counts === 'object' ? sshState.counts : {};
    SSH_FILTERS.forEach((item) => {
      renderFilterButton('ssh', item, sshFilter === item.filter, Number(sshCounts[item.count]) || 0);
    });

    const servicesWithInterval = servers
      .map((server) => Number(server.check_interval_seconds))
      .filter((value) => Number.isFinite(value) && value > 0);
    let interval = '--';
    if (servers.length > 0) interval = servicesWithInterval.length ? formatInterval(Math.min(...servicesWithInterval)) : '关闭';
    setText('tavix-summary-active', String(Number(state.dashboard && state.dashboard.active_count) || 0));
    setText('tavix-summary-interval', interval);
  }

  function renderFilterButton(scope, item, active, count) {
    const nav = $(`${scope}-side-nav`);
    const button = nav ? nav.querySelector(`[data-filter="${item.filter}"]`) : null;
    if (!button) return;
    button.classList.toggle('is-active', active);
    button.setAttribute('aria-pressed', active ? 'true' : 'false');
    button.setAttribute('data-tooltip', `${item.label}（${count}）`);
    setText(`${scope}-nav-${item.key}-label`, item.label);
    setText(`${scope}-nav-${item.key}-count`, String(count));
    const iconBox = $(`${scope}-nav-${item.key}-icon`);
    if (iconBox && iconBox.getAttribute('data-icon') !== item.icon) {
      iconBox.setAttribute('data-icon', item.icon);
      replaceIcon(iconBox, item.icon);
    }
  }

  function listScale() {
    const panel = $('server-table-panel');
    if (!panel) return 1;
    const value = parseFloat(getComputedStyle(panel).getPropertyValue('--list-scale'));
    return Number.isFinite(value) && value > 0 ? value : 1;
  }

  function measureAutoPageSize() {
    const area = $('server-table-scroll');
    if (!area || !isVisible(area) || area.clientHeight <= 0) return state.autoPageSize || DEFAULT_AUTO_PAGE_SIZE;
    const scale = listScale();
    const header = area.querySelector('thead');
    const headerHeight = (header && header.getBoundingClientRect().height) || DEFAULT_HEADER_HEIGHT * scale;
    const footer = $('server-table-footer');
    const footerHeight = footer && !footer.hidden ? footer.getBoundingClientRect().height : 0;
    const row = $('server-table-body').querySelector('tr');
    const rowHeight = (row && row.getBoundingClientRect().height) || DEFAULT_ROW_HEIGHT * scale;
    const rows = Math.max(1, Math.floor((area.clientHeight - headerHeight - footerHeight + 1) / rowHeight));
    state.autoPageSize = rows;
    return rows;
  }

  function resolvePageSize() {
    if (state.pageSize === 'auto') return measureAutoPageSize();
    return state.pageSize;
  }

  function renderDashboard(options = {}) {
    if (!options.keepContextMenu) closeContextMenu();
    renderSidebarContext();
    if (!state.dashboard) return;

    const list = filterDashboardServers();
    const footer = $('server-table-footer');
    footer.hidden = list.length === 0;

    const size = resolvePageSize();
    state.renderedPageSize = size;
    const autoOption = $('page-size').querySelector('option[value="auto"]');
    autoOption.textContent = state.pageSize === 'auto' ? `自动（${size}）` : '自动';

    const pages = Math.max(1, Math.ceil(list.length / size));
    state.page = Math.min(Math.max(1, state.page), pages);
    const start = (state.page - 1) * size;
    const rows = list.slice(start, start + size);
    $('server-table-body').replaceChildren(...rows.map((server) => createServerRow(server)));

    setText('pagination-summary',
      `第 ${rows.length ? start + 1 : 0}-${start + rows.length} 条 · 共 ${list.length} 条 · 第 ${state.page}/${pages} 页`);
    renderPaginationButtons(pages);

    const empty = $('empty-state');
    empty.hidden = list.length > 0;
    if (list.length === 0) {
      const none = dashboardServers().length === 0;
      setText('empty-title', none ? '尚未新增 Tavix' : '找不到符合项目');
      setText('empty-copy', none ? '保存常用的 Tavix 远程地址，日后即可快速连接。' : '请调整搜索词或左侧筛选条件。');
      $('empty-add-button').hidden = !none;
    }

    if (options.keepContextMenu && state.contextMenu && state.contextMenu.kind === 'server'
      && !rows.some((server) => server.id === state.contextMenu.id)) {
      closeContextMenu();
    }
    updateAddressVisibilityButton();
    refreshIcons();
  }

  function renderPaginationButtons(pages) {
    const box = $('pagination-buttons');
    const current = state.page;
    const buttons = [];
    const nav = (page, label, iconName, disabled) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'icon-button page-button';
      button.setAttribute('data-page', String(page));
      button.setAttribute('aria-label', label);
      button.setAttribute('data-tooltip', label);
      button.disabled = disabled;
      button.append(icon(iconName));
      return button;
    };
    buttons.push(nav(1, '第一页', 'chevrons-left', current <= 1));
    buttons.push(nav(current - 1, '上一页', 'chevron-left', current <= 1));
    let first = Math.max(1, current - 2);
    const last = Math.min(pages, first + 4);
    first = Math.max(1, last - 4);
    for (let page = first; page <= last; page += 1) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'page-button page-number';
      button.setAttribute('data-page', String(page));
      button.setAttribute('aria-label', `第 ${page} 页`);
      button.textContent = String(page);
      if (page === current) {
        button.classList.add('is-current');
        button.setAttribute('aria-current', 'page');
      }
      buttons.push(button);
    }
    buttons.push(nav(current + 1, '下一页', 'chevron-right', current >= pages));
    buttons.push(nav(pages, '最后一页', 'chevrons-right', current >= pages));
    box.replaceChildren(...buttons);
  }

  function moveDashboardPage(step) {
    if (!state.dashboard) return false;
    const size = state.renderedPageSize || DEFAULT_AUTO_PAGE_SIZE;
    const pages = Math.max(1, Math.ceil(filterDashboardServers().length / size));
    const next = Math.min(Math.max(1, state.page + (step < 0 ? -1 : 1)), pages);
    if (next === state.page) return false;
    state.page = next;
    renderDashboard();
    return true;
  }

  function scheduleAutoPageSizeUpdate() {
    if (state.pageSizeFrame) return;
    state.pageSizeFrame = window.requestAnimationFrame(() => {
      state.pageSizeFrame = 0;
      if (state.pageSize !== 'auto' || state.view !== 'dashboard' || !state.dashboard || !state.unlocked) return;
      const previous = state.renderedPageSize;
      const firstVisible = (state.page - 1) * previous;
      const size = measureAutoPageSize();
      if (size === previous) return;
      state.page = Math.floor(firstVisible / size) + 1;
      renderDashboard({ keepContextMenu: true });
    });
  }

  function restorePageSize() {
    const stored = storageGet(PAGE_SIZE_STORAGE_KEY);
    const number = Number(stored);
    state.pageSize = PAGE_SIZES.includes(number) && String(number) === stored ? number : 'auto';
    $('page-size').value = String(state.pageSize);
  }

  function choosePageSize(value) {
    const number = Number(value);
    state.pageSize = PAGE_SIZES.includes(number) ? number : 'auto';
    storageSet(PAGE_SIZE_STORAGE_KEY, String(state.pageSize));
    state.page = 1;
    renderDashboard();
  }

  function chooseTavixFilter(filter) {
    state.filter = filter;
    state.page = 1;
    renderDashboard();
    if (state.view !== 'dashboard') activateView('dashboard');
  }

  function chooseSSHFilter(filter) {
    callOptional('TavixSSH', 'setSidebarFilter', filter);
    renderSidebarContext();
    if (!(state.view === 'ssh' && state.sshSurface === 'overview')) activateView('ssh');
  }

  function onSearchInput() {
    if (state.searchTimer) window.clearTimeout(state.searchTimer);
    state.searchTimer = window.setTimeout(() => {
      state.searchTimer = 0;
      const query = $('server-search').value.trim().toLowerCase();
      if (query === state.search) return;
      state.search = query;
      state.page = 1;
      renderDashboard();
    }, SEARCH_SETTLE_MS);
  }

  async function loadDashboard(options = {}) {
    if (!state.unlocked || state.draggingServerId) return;
    if (state.dashboardLoading) {
      state.dashboardQueued = true;
      return;
    }
    state.dashboardLoading = true;
    const button = options.manual ? $('refresh-button') : null;
    if (button) setBusy(button, true, '刷新中');
    try {
      const data = await api('/dashboard');
      state.dashboard = data && typeof data === 'object' ? data : {};
      renderDashboard({ keepContextMenu: Boolean(options.silent) });
      updateSessionUI();
    } catch (error) {
      if (!(error && error.code === 'locked') && !options.silent) toast(friendlyError(error), 'error');
    } finally {
      state.dashboardLoading = false;
      if (button) setBusy(button, false);
      if (state.dashboardQueued) {
        state.dashboardQueued = false;
        loadDashboard({ silent: true });
      }
      scheduleDashboardRefresh();
    }
  }

  function stopDashboardTimer() {
    if (state.dashboardTimer) window.clearTimeout(state.dashboardTimer);
    state.dashboardTimer = 0;
  }

  // The launcher queues background refreshes only when the dashboard is
  // asked for, so this timer decides how fresh statuses and metrics are.
  function dashboardPollDelay(now) {
    let pending = false;
    let nextDue = null;
    dashboardServers().forEach((server) => {
      const status = server.status || {};
      if (status.refreshing) pending = true;
      // The launcher says which servers it refreshes unasked (saved
      // password, background checks on, not suspended, no refused sign-in)
      // and when; polling for any other one would only repeat the answer.
      if (!server.auto_refresh) return;
      const checked = Date.parse(status.checked_at || '');
      // The zero time (year 1) means "never checked", not a due date.
      const readable = Number.isFinite(checked) && checked > 0;
      if (status.state === 'unknown') pending = true;
      else if (status.state === 'online' && status.authenticated === false && readable && now - checked < ONLINE_PENDING_MS) {
        pending = true;
      }
      const next = Date.parse(server.next_check_at || '');
      if (Number.isFinite(next)) {
        const due = next - now;
        nextDue = nextDue === null ? due : Math.min(nextDue, due);
      }
    });
    if (pending) return POLL_PENDING_MS;
    if (nextDue === null) return null;
    return Math.min(POLL_REGULAR_MS, Math.max(POLL_MIN_MS, nextDue));
  }

  function scheduleDashboardRefresh() {
    stopDashboardTimer();
    if (!state.unlocked || document.visibilityState === 'hidden') return;
    const delay = dashboardPollDelay(Date.now());
    if (delay === null) return;
    state.dashboardTimer = window.setTimeout(() => {
      state.dashboardTimer = 0;
      loadDashboard({ silent: true });
    }, delay);
  }

  // ---------------------------------------------------------------------------
  // Activity ping, terminal focus, visibility
  // ---------------------------------------------------------------------------

  function pingActivity(force) {
    if (!state.unlocked || document.visibilityState !== 'visible') return;
    const now = Date.now();
    if (!force && state.lastActivityPing && now - state.lastActivityPing < ACTIVITY_PING_INTERVAL_MS) return;
    state.lastActivityPing = now;
    // A "locked" answer brings back the lock screen through the API wrapper.
    api('/activity', { method: 'POST' }).catch(() => {});
  }

  function reportTerminalFocus(focused) {
    const value = Boolean(focused);
    if (value === state.terminalFocused) return;
    state.terminalFocused = value;
    postHostMessage(`${HOST_TERMINAL_FOCUS_PREFIX}${value ? 1 : 0}`);
  }

  function isInTerminalSurface(el) {
    return Boolean(el && el.closest && el.closest(TERMINAL_SURFACE_SELECTOR) && el.closest(TERMINAL_ROOTS_SELECTOR));
  }

  function checkTerminalFocus() {
    const el = document.activeElement;
    const isTerminalInput = Boolean(el && el.tagName === 'TEXTAREA' && isInTerminalSurface(el));
    reportTerminalFocus(isTerminalInput);
  }

  function onVisibilityChange() {
    if (document.visibilityState === 'visible') {
      if (state.unlocked) {
        loadDashboard({ silent: true });
        pingActivity(true);
        resumeActiveDesktop();
      } else {
        scheduleLockPINFocus();
      }
    } else {
      markAllDesktopsInactive();
      stopDashboardTimer();
    }
  }

  function onWindowFocus() {
    if (state.unlocked) {
      pingActivity(true);
      resumeActiveDesktop();
    } else {
      scheduleLockPINFocus();
    }
  }

  function onWindowBlur() {
    closeContextMenu();
    // Focus moving into a workspace frame blurs this window too, but the
    // desktop is still in sight then.
    window.setTimeout(() => {
      const active = document.activeElement;
      if (active && active.tagName === 'IFRAME' && active.classList.contains('remote-frame')) return;
      markAllDesktopsInactive();
    }, 0);
  }

  // ---------------------------------------------------------------------------
  // Keyboard
  // ---------------------------------------------------------------------------

  function handleKeyboardShortcuts(event) {
    if (handleLockScreenTab(event)) return;
    if (callOptional('TavixTerminal', 'handleF5', event) === true) return;
    if (callOptional('TavixSSH', 'handleF5', event) === true) return;
    if (event.key === 'F5' || event.code === 'F5') {
      event.preventDefault();
      return;
    }
    if (event.key === 'Escape') {
      if (contextMenuOpen()) {
        event.preventDefault();
        closeContextMenu();
      } else if (state.closeModal) {
        event.preventDefault();
        state.closeModal();
      }
      return;
    }
    const plain = !event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey;
    if ((event.key === 'ArrowLeft' || event.key === 'ArrowRight') && plain) {
      if (!state.unlocked || state.closeModal || isFormControl(event.target) || contextMenuOpen()) return;
      const step = event.key === 'ArrowLeft' ? -1 : 1;
      let moved = false;
      if (state.view === 'dashboard') moved = moveDashboardPage(step);
      else if (state.view === 'ssh' && state.sshSurface === 'overview') {
        moved = callOptional('TavixSSH', 'moveOverviewPage', step) === true;
      }
      if (moved) event.preventDefault();
      return;
    }
    if (state.unlocked && event.altKey && !event.ctrlKey && !event.metaKey) {
      const key = String(event.key || '').toLowerCase();
      if (event.code === 'KeyD' || key === 'd') {
        event.preventDefault();
        activateView('dashboard');
        return;
      }
      const digit = /^Digit([1-9])$/.exec(event.code || '') || /^([1-9])$/.exec(key);
      if (digit) {
        const index = Number(digit[1]) - 1;
        const desktops = desktopSessions();
        if (index < desktops.length) {
          event.preventDefault();
          activateTab(desktops[index].id);
        }
      }
    }
  }

  // ---------------------------------------------------------------------------
  // Context menu
  // ---------------------------------------------------------------------------

  function contextMenuOpen() {
    const root = $('context-menu-root');
    return Boolean(root && !root.hidden);
  }

  // items: { action, label, icon, danger } or { separator: true };
  // context: { kind: 'server' | 'tab', id }.
  function openContextMenu(items, event, context) {
    const root = $('context-menu-root');
    closeContextMenu();
    const nodes = items.map((item) => {
      if (item.separator) {
        const line = document.createElement('div');
        line.className = 'context-separator';
        line.setAttribute('role', 'separator');
        return line;
      }
      const button = document.createElement('button');
      button.type = 'button';
      button.className = `context-item${item.danger ? ' is-danger' : ''}`;
      button.setAttribute('role', 'menuitem');
      button.setAttribute('data-action', item.action);
      if (item.icon) button.append(icon(item.icon));
      const label = document.createElement('span');
      label.textContent = item.label;
      button.append(label);
      return button;
    });
    root.replaceChildren(...nodes);
    state.contextMenu = { kind: context.kind, id: context.id };
    root.hidden = false;
    refreshIcons();
    const margin = 8;
    const rect = root.getBoundingClientRect();
    let left = Math.min(event.clientX, window.innerWidth - rect.width - margin);
    left = Math.max(margin, left);
    let top = event.clientY;
    if (top + rect.height > window.innerHeight - margin) top = Math.max(margin, event.clientY - rect.height);
    root.style.left = `${left}px`;
    root.style.top = `${top}px`;
    window.requestAnimationFrame(() => {
      const first = root.querySelector('.context-item');
      if (first && !root.hidden) first.focus();
    });
  }

  function closeContextMenu() {
    const root = $('context-menu-root');
    if (!root) return;
    state.contextMenu = null;
    if (root.hidden && !root.firstChild) return;
    root.hidden = true;
    root.replaceChildren();
    root.style.left = '';
    root.style.top = '';
  }

  function onContextMenuClick(event) {
    const item = event.target.closest('.context-item');
    if (!item || !state.contextMenu) return;
    const { id } = state.contextMenu;
    const action = item.getAttribute('data-action') || '';
    closeContextMenu();
    if (action.startsWith('tab-')) handleTabMenuAction(action, id);
    else handleTableAction(action, id);
  }

  function onContextMenuKeyDown(event) {
    const items = Array.from($('context-menu-root').querySelectorAll('.context-item'));
    if (!items.length) return;
    const index = items.indexOf(document.activeElement);
    let next = -1;
    if (event.key === 'ArrowDown') next = (index + 1) % items.length;
    else if (event.key === 'ArrowUp') next = index <= 0 ? items.length - 1 : index - 1;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = items.length - 1;
    else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closeContextMenu();
      return;
    }
    if (next < 0) return;
    event.preventDefault();
    event.stopPropagation();
    items[next].focus();
  }

  function onDocumentContextMenu(event) {
    const target = event.target;
    if (isTextEditable(target)) return;
    event.preventDefault();
    if (target.closest && target.closest(TERMINAL_ROOTS_SELECTOR)) return;
    if (!state.unlocked || state.closeModal) {
      closeContextMenu();
      return;
    }
    const tab = target.closest && target.closest('#remote-tabs [data-session-id]');
    if (tab) {
      const session = state.sessions.get(tab.getAttribute('data-session-id'));
      if (session && session.desktop) {
        openTabContextMenu(session, event);
        return;
      }
    }
    const row = target.closest && target.closest('#server-table-body [data-server-id]');
    if (row) {
      const server = serverByID(row.getAttribute('data-server-id'));
      if (server) {
        openServerContextMenu(server, event);
        return;
      }
    }
    closeContextMenu();
  }

  // ---------------------------------------------------------------------------
  // Sidebar
  // ---------------------------------------------------------------------------

  function applySidebarState(collapsed) {
    const workspace = $('workspace');
    workspace.classList.toggle('is-sidebar-collapsed', collapsed);
    const toggle = $('sidebar-toggle');
    const label = collapsed ? '展开侧边栏' : '收起侧边栏';
    toggle.setAttribute('data-tooltip', label);
    toggle.setAttribute('aria-label', label);
    toggle.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
    replaceIcon(toggle, collapsed ? 'panel-left-open' : 'panel-left-close');
    refreshIcons();
  }

  function toggleSidebar() {
    const collapsed = !$('workspace').classList.contains('is-sidebar-collapsed');
    applySidebarState(collapsed);
    storageSet(SIDEBAR_STORAGE_KEY, collapsed ? '1' : '0');
    scheduleAutoPageSizeUpdate();
  }

  // ---------------------------------------------------------------------------
  // Server list view: rows, row actions, context menu, ordering, toolbar
  // ---------------------------------------------------------------------------

  // Same rule as the launcher's Tavix ID normalisation: 3 to 32 characters,
  // no hyphen at either end.
  const TAVIX_ID_PATTERN = /^[a-z0-9][a-z0-9-]{1,30}[a-z0-9]$/;
  const DEFAULT_ADMIN_PATH = '/@admin';
  const METRIC_WARN = 65;
  const METRIC_HIGH = 85;
  const METRIC_KEYS = ['cpu_percent', 'memory_percent', 'disk_percent'];

  function notReady() {
    toast(NOT_READY_TEXT, 'error');
  }

  function serverPath(id, action) {
    return `/servers/${encodeURIComponent(String(id ?? ''))}${action ? `/${action}` : ''}`;
  }

  function formatRemoteVersion(value) {
    const text = String(value ?? '').trim();
    return /^[vV]\d/.test(text) ? text.slice(1) : text;
  }

  // Dot-separated numbers, an optional "-" pre-release of dot-separated
  // identifiers and an optional "+" build part, which never counts.
  function parseVersion(text) {
    const match = /^(\d+(?:\.\d+)*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z.-]*)?$/.exec(formatRemoteVersion(text));
    if (!match) return null;
    return {
      numbers: match[1].split('.').map(Number),
      pre: match[2] ? match[2].split('.') : [],
    };
  }

  function compareVersions(a, b) {
    const length = Math.max(a.numbers.length, b.numbers.length);
    for (let i = 0; i < length; i += 1) {
      const diff = (a.numbers[i] || 0) - (b.numbers[i] || 0);
      if (diff !== 0) return diff < 0 ? -1 : 1;
    }
    if (!a.pre.length || !b.pre.length) {
      if (a.pre.length === b.pre.length) return 0;
      return a.pre.length ? -1 : 1;
    }
    const count = Math.max(a.pre.length, b.pre.length);
    for (let i = 0; i < count; i += 1) {
      const x = a.pre[i];
      const y = b.pre[i];
      if (x === undefined) return -1;
      if (y === undefined) return 1;
      const xNumeric = /^\d+$/.test(x);
      const yNumeric = /^\d+$/.test(y);
      if (xNumeric && yNumeric) {
        const diff = Number(x) - Number(y);
        if (diff !== 0) return diff < 0 ? -1 : 1;
      } else if (xNumeric !== yNumeric) {
        return xNumeric ? -1 : 1;
      } else if (x !== y) {
        return x < y ? -1 : 1;
      }
    }
    return 0;
  }

  function versionFreshness(version, latest) {
    const mine = parseVersion(version);
    const newest = parseVersion(latest);
    if (!mine || !newest) return 'unknown';
    return compareVersions(mine, newest) >= 0 ? 'latest' : 'outdated';
  }

  function serverAddressText(server) {
    if (server.address_hidden) return '****';
    if (server.tavix_id) return `Tavix ID: ${server.tavix_id}`;
    return String(server.address ?? '');
  }

  // A button with an icon and a visible label.
  function labelledButton(className, iconName, label, onClick) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = className;
    const text = document.createElement('span');
    text.textContent = label;
    button.append(icon(iconName), text);
    button.addEventListener('click', onClick);
    return button;
  }

  function actionButton(action, id, label, iconName, extraClass) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = `icon-button row-action${extraClass ? ` ${extraClass}` : ''}`;
    button.setAttribute('data-action', action);
    button.setAttribute('data-server-id', id);
    button.setAttribute('aria-label', label);
    button.setAttribute('data-tooltip', label);
    button.append(icon(iconName));
    return button;
  }

  function versionElement(server) {
    const status = server.status || {};
    const version = formatRemoteVersion(status.version);
    const el = document.createElement('span');
    el.className = 'server-version';
    if (!version) {
      el.textContent = '--';
      el.setAttribute('data-tooltip', '尚未获取远端版本');
      return el;
    }
    const latest = formatRemoteVersion(state.dashboard && state.dashboard.latest_version);
    const freshness = versionFreshness(version, latest);
    el.textContent = version;
    el.classList.add(`is-${freshness}`);
    let tip = `远端版本 ${version}`;
    if (freshness === 'latest') tip += ' · 当前为最新版';
    else if (freshness === 'outdated') tip += ` · 有新版本可用（最新 ${latest}）`;
    else tip += ' · 暂未获取最新版本信息';
    el.setAttribute('data-tooltip', tip);
    return el;
  }

  function metricCell(status, key) {
    const td = document.createElement('td');
    td.className = 'col-metric';
    const raw = status[key];
    const value = raw === null || raw === undefined || raw === '' ? NaN : Number(raw);
    if (!Number.isFinite(value)) {
      td.textContent = '--';
      return td;
    }
    const clamped = Math.min(100, Math.max(0, value));
    const box = document.createElement('div');
    box.className = 'metric';
    const text = document.createElement('span');
    text.className = 'metric-value';
    text.textContent = clamped > 0 && clamped < 0.1 ? '<0.1%' : `${formatNumber(clamped)}%`;
    const bar = document.createElement('span');
    bar.className = 'metric-bar';
    const fill = document.createElement('span');
    fill.className = 'metric-fill';
    if (clamped >= METRIC_HIGH) fill.classList.add('high');
    else if (clamped >= METRIC_WARN) fill.classList.add('warn');
    fill.style.width = `${clamped}%`;
    bar.append(fill);
    box.append(text, bar);
    if (status.metrics_cached) {
      box.classList.add('is-cached');
      let tip = '资源指标来自上次采集';
      // The zero time (year 1) stands for "never observed".
      const observed = Date.parse(status.metrics_observed_at || '');
      if (Number.isFinite(observed) && observed > 0) {
        tip += ` · ${new Date(observed).toLocaleString('zh-CN', { hour12: false })}`;
      }
      box.setAttribute('data-tooltip', tip);
    }
    td.append(box);
    return td;
  }

  function createServerRow(server) {
    const id = String(server.id ?? '');
    const name = String(server.name ?? '');
    const status = server.status || {};
    const row = document.createElement('tr');
    row.className = 'server-row';
    row.setAttribute('data-server-id', id);
    row.setAttribute('data-favorite', server.favorite ? 'true' : 'false');
    if (server.favorite) row.classList.add('is-favorite');
    if (server.active) row.classList.add('is-active');
    if (status.message) row.title = String(status.message);

    const cell = (className) => {
      const td = document.createElement('td');
      td.className = className;
      row.append(td);
      return td;
    };

    const drag = cell('col-drag');
    const handle = document.createElement('button');
    handle.type = 'button';
    handle.className = 'drag-handle';
    handle.draggable = true;
    handle.setAttribute('data-tooltip', '拖动排序');
    handle.setAttribute('aria-label', `拖动排序：${name}`);
    handle.append(icon('grip-vertical'));
    drag.append(handle);

    const nameCell = cell('col-name');
    const titleLine = document.createElement('div');
    titleLine.className = 'server-title';
    const star = document.createElement('button');
    star.type = 'button';
    star.className = `favorite-toggle${server.favorite ? ' is-on' : ''}`;
    star.setAttribute('data-action', 'favorite');
    star.setAttribute('data-server-id', id);
    const starLabel = server.favorite ? '取消收藏' : '加入收藏';
    star.setAttribute('data-tooltip', starLabel);
    star.setAttribute('aria-label', starLabel);
    star.setAttribute('aria-pressed', server.favorite ? 'true' : 'false');
    star.append(icon('star'));
    const title = document.createElement('span');
    title.className = 'server-name';
    title.textContent = name;
    titleLine.append(star, title, versionElement(server));
    const address = document.createElement('div');
    address.className = 'server-address';
    address.textContent = serverAddressText(server);
    if (server.address_hidden) address.classList.add('is-masked');
    nameCell.append(titleLine, address);

    const stateWord = serverState(server) || 'unknown';
    const known = Object.prototype.hasOwnProperty.call(STATUS_LABELS, stateWord);
    const pill = document.createElement('span');
    pill.className = `status-pill is-${known ? stateWord : 'warning'}`;
    pill.textContent = known ? STATUS_LABELS[stateWord] : stateWord;
    if (status.message) pill.title = String(status.message);
    cell('col-status').append(pill);

    const ping = cell('col-ping');
    const pingValue = document.createElement('div');
    pingValue.className = 'ping-value';
    const pingMs = Number(status.ping_ms);
    const latency = status.latency_ms === null || status.latency_ms === undefined ? NaN : Number(status.latency_ms);
    if (pingMs > 0) {
      pingValue.textContent = `${pingMs} ms`;
    } else if (Number.isFinite(latency) && latency >= 0) {
      pingValue.textContent = `${latency} ms`;
      pingValue.classList.add('is-fallback');
      pingValue.setAttribute('data-tooltip', 'Ping 不可用，暂显示 HTTP 往返延时');
    } else {
      pingValue.textContent = '--';
    }
    ping.append(pingValue, createRouteStatus(server));

    METRIC_KEYS.forEach((key) => row.append(metricCell(status, key)));

    const interval = cell('col-interval');
    const intervalText = document.createElement('span');
    intervalText.textContent = formatInterval(server.check_interval_seconds);
    intervalText.setAttribute('data-tooltip', server.background_metrics ? '已启用后台信息检测' : '自动检测已关闭；可手动刷新');
    interval.append(intervalText);

    const actions = cell('col-actions');
    const box = document.createElement('div');
    box.className = 'row-actions';
    const connect = document.createElement('button');
    connect.type = 'button';
    connect.className = `button compact${server.active ? ' is-connected' : ' primary'}`;
    connect.setAttribute('data-action', 'connect');
    connect.setAttribute('data-server-id', id);
    connect.textContent = server.active ? '切换到此连接' : '连接';
    box.append(
      actionButton('toggle-address', id, server.address_hidden ? '显示地址' : '隐藏地址', server.address_hidden ? 'eye' : 'eye-off'),
      connect,
      actionButton('terminal', id, '打开终端', 'square-terminal'),
      actionButton('refresh', id, '清除旧资料并刷新全部资料', 'refresh-cw'),
      actionButton('edit', id, '编辑 Tavix', 'pencil'),
      actionButton('delete', id, '删除 Tavix', 'trash-2', 'is-danger'),
    );
    actions.append(box);
    return row;
  }

  function rowActionButton(id, action) {
    const row = Array.from(document.querySelectorAll('#server-table-body tr[data-server-id]'))
      .find((el) => el.getAttribute('data-server-id') === id);
    return row ? row.querySelector(`[data-action="${action}"]`) : null;
  }

  function handleTableAction(action, id, button) {
    const server = serverByID(id);
    if (!server) return;
    switch (action) {
      case 'toggle-address':
        updateServer(server, { address_hidden: !server.address_hidden });
        break;
      case 'favorite':
        updateServer(server, { favorite: !server.favorite }, '已更新收藏状态。');
        break;
      case 'connect':
        connectServer(server, 'desktop');
        break;
      case 'terminal':
        connectServer(server, 'terminal');
        break;
      case 'open-browser':
        openServerInBrowser(server);
        break;
      case 'edit':
        openServerModal(server);
        break;
      case 'clone':
        openServerModal(server, { clone: true });
        break;
      case 'delete':
        deleteServer(server);
        break;
      case 'refresh':
        refreshServer(server, button || rowActionButton(id, 'refresh'));
        break;
      default:
        break;
    }
  }

  // The update body repeats every stored setting, so a quick edit changes
  // only what the overrides name; an empty proxy password keeps the saved one.
  function serverUpdatePayload(server, overrides = {}) {
    const route = normalizeRoutePolicy(server.route || server.policy, 'direct');
    return {
      name: String(server.name ?? ''),
      address: String(server.address ?? ''),
      tavix_id: String(server.tavix_id ?? ''),
      admin_path: String(server.admin_path ?? ''),
      username: String(server.username ?? ''),
      save_password: Boolean(server.save_password),
      background_metrics: Boolean(server.background_metrics),
      favorite: Boolean(server.favorite),
      note: String(server.note ?? ''),
      address_hidden: Boolean(server.address_hidden),
      check_interval_seconds: Number(server.check_interval_seconds) || 0,
      tls_origin: String(server.tls_origin ?? ''),
      tls_fingerprint: String(server.tls_fingerprint ?? ''),
      ...routeRequestFields(route),
      ...overrides,
    };
  }

  function putServerUpdate(server, changes) {
    return apiWithTLSTrust(serverPath(server.id), { method: 'PUT', body: serverUpdatePayload(server, changes) });
  }

  async function updateServer(server, changes, successText) {
    try {
      await putServerUpdate(server, changes);
      if (successText) toast(successText);
      loadDashboard({ silent: true });
      return true;
    } catch (error) {
      toast(friendlyError(error), 'error');
      return false;
    }
  }

  async function deleteServer(server) {
    const name = String(server.name ?? '');
    const confirmed = await confirmDialog(
      '删除 Tavix',
      `确定要删除“${name}”吗？已保存的 Windows 凭据也会一并移除。`,
      '删除',
      true,
    );
    if (!confirmed) return;
    try {
      await api(serverPath(server.id), { method: 'DELETE' });
    } catch (error) {
      toast(friendlyError(error), 'error');
      return;
    }
    if (state.sessions.has(server.id)) removeSessionLocal(server.id);
    toast(`已删除“${name}”。`);
    loadDashboard();
  }

  async function refreshServer(server, button) {
    const name = String(server.name ?? '');
    setBusy(button, true, '');
    try {
      const status = (await api(serverPath(server.id, 'refresh'), { method: 'POST' })) || {};
      if (status.state !== 'online') {
        toast(status.message || `未能刷新「${name}」。`, 'error');
      } else if (status.authenticated) {
        toast(`已清除旧资料并重新获取「${name}」的连接、CPU、内存及硬盘信息。`);
      } else {
        toast(`已清除旧资料并重新连接「${name}」；${status.message || '未能读取系统资料。'}`, 'error');
      }
    } catch (error) {
      toast(friendlyError(error), 'error');
    } finally {
      setBusy(button, false);
      loadDashboard({ silent: true });
    }
  }

  function openServerContextMenu(server, event) {
    openContextMenu([
      { action: 'connect', label: '连接', icon: 'monitor' },
      { action: 'terminal', label: '终端', icon: 'square-terminal' },
      { action: 'open-browser', label: '从浏览器打开', icon: 'external-link' },
      { action: 'edit', label: '编辑', icon: 'pencil' },
      { action: 'clone', label: '新建克隆', icon: 'copy' },
      { action: 'refresh', label: '刷新', icon: 'refresh-cw' },
      {
        action: 'toggle-address',
        label: server.address_hidden ? '显示地址' : '隐藏地址',
        icon: server.address_hidden ? 'eye' : 'eye-off',
      },
      { separator: true },
      { action: 'delete', label: '删除', icon: 'trash-2', danger: true },
    ], event, { kind: 'server', id: server.id });
  }

  function closeServerContextMenu() {
    closeContextMenu();
  }

  function onServerRowDoubleClick(event) {
    const target = event.target;
    if (target.closest('button, a, input, select, textarea, [contenteditable="true"]')) return;
    const row = target.closest('tr[data-server-id]');
    const server = row ? serverByID(row.getAttribute('data-server-id')) : null;
    if (server) connectServer(server, 'desktop');
  }

  // Drag-and-drop ordering: only the handle starts a drag, and a server moves
  // only within its own favourite group.
  function clearDropMarks(except) {
    document.querySelectorAll('#server-table-body tr.drop-before, #server-table-body tr.drop-after').forEach((row) => {
      if (row !== except) row.classList.remove('drop-before', 'drop-after');
    });
  }

  function dropTargetRow(event) {
    if (!state.draggingServerId) return null;
    const row = event.target.closest && event.target.closest('#server-table-body tr[data-server-id]');
    if (!row || row.getAttribute('data-server-id') === state.draggingServerId) return null;
    const dragged = serverByID(state.draggingServerId);
    const target = serverByID(row.getAttribute('data-server-id'));
    if (!dragged || !target || Boolean(dragged.favorite) !== Boolean(target.favorite)) return null;
    return row;
  }

  function finishServerDrag() {
    const body = $('server-table-body');
    body.classList.remove('is-dragging');
    body.querySelectorAll('tr.is-dragging').forEach((row) => row.classList.remove('is-dragging'));
    clearDropMarks(null);
    state.draggingServerId = '';
  }

  function bindServerDrag() {
    const body = $('server-table-body');
    body.addEventListener('dragstart', (event) => {
      const handle = event.target.closest && event.target.closest('.drag-handle');
      const row = handle && handle.closest('tr[data-server-id]');
      if (!row) {
        event.preventDefault();
        return;
      }
      closeContextMenu();
      state.draggingServerId = row.getAttribute('data-server-id');
      row.classList.add('is-dragging');
      body.classList.add('is-dragging');
      if (event.dataTransfer) {
        event.dataTransfer.effectAllowed = 'move';
        try {
          event.dataTransfer.setData('text/plain', state.draggingServerId);
          event.dataTransfer.setDragImage(row, 24, 24);
        } catch (_) {
          // The drag still works without a custom image.
        }
      }
    });
    body.addEventListener('dragover', (event) => {
      if (!state.draggingServerId) return;
      const row = dropTargetRow(event);
      clearDropMarks(row);
      if (!row) {
        if (event.dataTransfer) event.dataTransfer.dropEffect = 'none';
        return;
      }
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
      const rect = row.getBoundingClientRect();
      const after = event.clientY > rect.top + rect.height / 2;
      row.classList.toggle('drop-before', !after);
      row.classList.toggle('drop-after', after);
    });
    body.addEventListener('drop', (event) => {
      const row = dropTargetRow(event);
      const draggedId = state.draggingServerId;
      if (!row) {
        finishServerDrag();
        return;
      }
      event.preventDefault();
      const rect = row.getBoundingClientRect();
      const after = event.clientY > rect.top + rect.height / 2;
      const targetId = row.getAttribute('data-server-id');
      finishServerDrag();
      reorderServers(draggedId, targetId, after);
    });
    body.addEventListener('dragend', finishServerDrag);
    $('server-table-scroll').addEventListener('dragleave', (event) => {
      if (!event.relatedTarget || !$('server-table-body').contains(event.relatedTarget)) clearDropMarks(null);
    });
  }

  async function reorderServers(draggedId, targetId, after) {
    if (!state.dashboard) return;
    const previous = dashboardServers().slice();
    const dragged = previous.find((server) => server.id === draggedId);
    if (!dragged) return;
    const list = previous.filter((server) => server.id !== draggedId);
    let index = list.findIndex((server) => server.id === targetId);
    if (index < 0) return;
    if (after) index += 1;
    list.splice(index, 0, dragged);
    const ordered = groupServers(list);
    state.dashboard.servers = ordered;
    renderDashboard();
    try {
      await api('/servers/order', { method: 'PUT', body: { server_ids: ordered.map((server) => server.id) } });
    } catch (error) {
      if (state.dashboard) state.dashboard.servers = previous;
      renderDashboard();
      toast(friendlyError(error), 'error');
      loadDashboard({ silent: true });
    }
  }

  function updateAddressVisibilityButton() {
    const button = $('address-visibility-button');
    if (!button) return;
    const servers = dashboardServers();
    const allHidden = servers.length > 0 && servers.every((server) => server.address_hidden);
    const label = allHidden ? '显示全部地址' : '隐藏全部地址';
    if (!button.classList.contains('is-busy')) {
      button.disabled = servers.length === 0;
      replaceIcon(button, allHidden ? 'eye' : 'eye-off');
    }
    button.setAttribute('aria-pressed', allHidden ? 'true' : 'false');
    button.classList.toggle('is-on', allHidden);
    button.setAttribute('aria-label', label);
    button.setAttribute('data-tooltip', label);
  }

  async function refreshAllServers() {
    if (!state.unlocked) return;
    const button = $('refresh-button');
    setBusy(button, true, '刷新中');
    try {
      await api('/servers/refresh-all', { method: 'POST' });
    } catch (error) {
      toast(friendlyError(error), 'error');
    } finally {
      setBusy(button, false);
    }
    await loadDashboard({ silent: true });
  }

  async function toggleAllAddressVisibility() {
    const servers = dashboardServers();
    if (!servers.length) return;
    const hide = servers.some((server) => !server.address_hidden);
    const button = $('address-visibility-button');
    setBusy(button, true, '');
    try {
      // One after another: each update may stop for a certificate question.
      for (const server of servers) {
        if (Boolean(server.address_hidden) === hide) continue;
        await putServerUpdate(server, { address_hidden: hide });
      }
      toast(hide ? '已隐藏全部 Tavix 地址。' : '已显示全部 Tavix 地址。');
    } catch (error) {
      toast(friendlyError(error), 'error');
    } finally {
      setBusy(button, false);
      updateAddressVisibilityButton();
      loadDashboard({ silent: true });
    }
  }

  function normalizeExternalURL(text) {
    const raw = String(text ?? '').trim();
    if (!raw || raw.includes('#')) return '';
    let url;
    try {
      url = new URL(raw);
    } catch (_) {
      return '';
    }
    if ((url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname) return '';
    if (url.username || url.password) return '';
    return url.href;
  }

  function serverManagementURL(server) {
    let base;
    try {
      base = new URL(String(server && server.base_url ? server.base_url : '').trim());
    } catch (_) {
      return '';
    }
    if ((base.protocol !== 'http:' && base.protocol !== 'https:') || !base.hostname) return '';
    let path = String(server.admin_path ?? '').trim();
    if (!path || path === '/') path = DEFAULT_ADMIN_PATH;
    if (!path.startsWith('/')) path = `/${path}`;
    path = path.replace(/\/+$/, '') || DEFAULT_ADMIN_PATH;
    if (path.startsWith('//') || path.includes('?') || path.includes('#')) return '';
    const query = String(server.entry_query ?? '').trim().replace(/^\?/, '');
    return normalizeExternalURL(`${base.origin}${path}${query ? `?${query}` : ''}`);
  }

  // A session URL lets its holder in once: the frame used the one it was
  // given, so the browser gets a fresh one from the launcher's live session.
  async function freshSessionURL(session) {
    try {
      const reply = await api(serverPath(session.id, 'connect'), { method: 'POST', body: {} });
      return normalizeExternalURL(reply && reply.url);
    } catch (_) {
      return '';
    }
  }

  async function openServerInBrowser(server) {
    if (!server) return;
    let url = '';
    const session = state.sessions.get(server.id);
    if (session && session.connected && !session.pending && !session.failed) url = await freshSessionURL(session);
    if (!url) url = serverManagementURL(server);
    if (!url && server.tavix_id) {
      try {
        const reply = await api(serverPath(server.id, 'management-url'), { method: 'POST' });
        url = normalizeExternalURL(reply && reply.url);
      } catch (error) {
        toast(error && error.code === 'resolve_failed'
          ? '无法解析 Tavix ID 管理入口，请检查该 ID 是否在线，以及当前网络连接。'
          : friendlyError(error), 'error');
        return;
      }
    }
    if (!url) {
      toast('该 Tavix 尚未解析出可用的管理入口地址。', 'error');
      return;
    }
    if (!openExternalURL(url)) toast('无法调用系统默认浏览器。', 'error');
  }

  function openExternalURL(url) {
    const webview = window.chrome && window.chrome.webview;
    try {
      if (webview && typeof webview.postMessage === 'function') {
        webview.postMessage(`${HOST_OPEN_EXTERNAL_PREFIX}${url}`);
      } else {
        window.open(url, '_blank', 'noopener,noreferrer');
      }
      return true;
    } catch (_) {
      return false;
    }
  }

  // ---------------------------------------------------------------------------
  // Server editor, certificate dialog and connect flow
  // ---------------------------------------------------------------------------

  const CHECK_INTERVAL_CHOICES = [
    [0, '关闭'], [10, '10 秒'], [30, '30 秒'], [60, '1 分钟'], [300, '5 分钟'], [900, '15 分钟'], [3600, '1 小时'],
  ];
  const DEFAULT_CHECK_INTERVAL = 30;
  const TLS_QUESTION_CODES = ['tls_certificate_unknown', 'tls_certificate_mismatch'];
  const PASSWORD_PROMPT_CODES = ['credential_rejected', 'login_rejected', 'password_required'];

  function readConnectionTarget(text) {
    const trimmed = String(text ?? '').trim();
    if (!trimmed) return null;
    const lower = trimmed.toLowerCase();
    if (!/[:/.\s]/.test(trimmed) && lower !== 'localhost' && TAVIX_ID_PATTERN.test(lower)) {
      return { address: '', tavix_id: lower };
    }
    return { address: trimmed, tavix_id: '' };
  }

  function serverModalHTML(editing) {
    const intervals = CHECK_INTERVAL_CHOICES
      .map(([value, label]) => `<option value="${value}">${label}</option>`).join('');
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

  function openServerModal(server, options = {}) {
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
        loadDashboard();
      } finally {
        setBusy(saveButton, false);
      }
    });
    return modal;
  }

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

  async function apiWithTLSTrust(path, options = {}) {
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

  function connectServer(server, surface = 'desktop') {
    if (!server || !server.id) return Promise.resolve(false);
    const id = server.id;
    const session = state.sessions.get(id);
    const pending = state.pendingConnects.get(id);
    if (session) {
      if (surface === 'terminal') {
        if (pending) return openSurfaceAfter(id, pending, 'terminal');
        openTerminalSession(session, true, true);
        return Promise.resolve(true);
      }
      if (session.failed && !pending) return connectWithPassword(server, '', undefined, 'desktop');
      if (session.desktop) activateTab(id);
      else openDesktopSession(session, true, false);
      return pending || Promise.resolve(true);
    }
    if (pending) {
      return surface === 'terminal' ? openSurfaceAfter(id, pending, 'terminal') : pending;
    }
    if (state.sessions.size >= MAX_TABS) {
      toast(FRIENDLY_ERRORS.session_capacity, 'error');
      return Promise.resolve(false);
    }
    if (!server.has_saved_password) {
      openPasswordPrompt(server, '', undefined, surface);
      return Promise.resolve(false);
    }
    return connectWithPassword(server, '', undefined, surface);
  }

  // After another caller's connect ends, opens the chosen surface; it takes
  // the focus only when the user has not gone elsewhere meanwhile.
  function openSurfaceAfter(id, task, surface) {
    const navigation = state.navigationRevision;
    return task.then((connected) => {
      const session = state.sessions.get(id);
      if (!connected || !session || session.failed) return connected;
      const stay = navigation === state.navigationRevision;
      if (surface === 'terminal') openTerminalSession(session, stay, stay);
      else openDesktopSession(session, stay, false);
      return connected;
    }, () => false);
  }

  function connectWithPassword(server, password, remember, surface = 'desktop') {
    const id = server.id;
    const running = state.pendingConnects.get(id);
    if (running) return openSurfaceAfter(id, running, surface);

    let session = null;
    if (surface === 'desktop') {
      session = ensurePendingDesktopSession(server);
      session.connectionRevision = (Number(session.connectionRevision) || 0) + 1;
      prepareDesktopSessionForConnection(session);
      openDesktopSession(session, true, false);
    } else {
      const existing = state.sessions.get(id);
      if (existing) existing.connectionRevision = (Number(existing.connectionRevision) || 0) + 1;
    }
    const existing = state.sessions.get(id);
    const revision = existing ? existing.connectionRevision : 0;
    const navigation = state.navigationRevision;
    const task = runConnect(server, password, remember, surface, session, revision, navigation)
      .catch((error) => {
        console.warn('connect failed', error);
        return false;
      })
      .finally(() => {
        if (state.pendingConnects.get(id) === task) state.pendingConnects.delete(id);
      });
    state.pendingConnects.set(id, task);
    return task;
  }

  async function runConnect(server, password, remember, surface, session, revision, navigation) {
    const id = server.id;
    const name = String(server.name ?? '');
    // A reply counts only for the attempt that asked for it.
    const current = () => {
      const live = state.sessions.get(id);
      if (session) return live === session && live.connectionRevision === revision;
      return !live || live.connectionRevision === revision;
    };

    const cleanup = state.connectionCleanupTasks.get(id);
    if (cleanup) await cleanup.catch(() => false);
    if (!current()) return false;
    if (session) setRemoteLoadingStep(session, 'authenticate', `正在验证并连接 ${name}`);

    let reply;
    try {
      reply = await apiWithTLSTrust(serverPath(id, 'connect'), { method: 'POST', body: { password: password || '' } });
    } catch (error) {
      if (!current()) return false;
      if (session) showRemoteConnectionFailure(session, error);
      if (error && PASSWORD_PROMPT_CODES.includes(error.code)) {
        if (state.closeModal) state.closeModal();
        const rememberDefault = remember !== undefined ? remember : Boolean(server.has_saved_password || server.save_password);
        openPasswordPrompt(server, friendlyError(error), rememberDefault, surface);
      } else if (!session) {
        toast(friendlyError(error), 'error');
      }
      return false;
    }
    if (!current()) return false;

    const live = getOrCreateSession(server, reply && typeof reply === 'object' ? reply : {});
    live.connectionRevision = revision;
    const stay = navigation === state.navigationRevision;
    if (surface === 'terminal') {
      openTerminalSession(live, stay, stay);
      if (live.desktop) openDesktopSession(live, false, false);
    } else {
      setRemoteLoadingStep(live, 'proxy', `正在准备 ${name} 的工作区`);
      openDesktopSession(live, stay, false);
    }
    toast(`已连接到“${live.name || name}”。`);
    loadDashboard({ silent: true });
    return true;
  }

  function openPasswordPrompt(server, initialError, rememberDefault, surface = 'desktop') {
    const remember = rememberDefault !== undefined ? Boolean(rememberDefault) : Boolean(server.has_saved_password);
    const { modal, close } = openModal(`
      <div class="modal modal-compact password-prompt" role="dialog" aria-modal="true" aria-labelledby="password-prompt-title">
        <header class="modal-header">
          <div class="modal-heading">
            <h2 id="password-prompt-title" class="modal-title">连接 Tavix</h2>
            <p class="modal-subtitle prompt-server-name"></p>
          </div>
          <button type="button" class="icon-button modal-close" data-modal-close data-tooltip="关闭" aria-label="关闭">${iconHTML('x')}</button>
        </header>
        <form id="password-prompt-form" class="modal-body prompt-form">
          <dl class="prompt-summary">
            <div><dt>账户</dt><dd class="prompt-user"></dd></div>
            <div><dt>地址</dt><dd class="prompt-target"></dd></div>
          </dl>
          <label class="field" for="prompt-password">
            <span class="field-label">账户密码</span>
            <input id="prompt-password" type="password" required autocomplete="current-password">
          </label>
          <label class="check-row" for="prompt-remember">
            <input id="prompt-remember" type="checkbox">
            <span><span class="check-title">在 Windows 凭据管理器中记住此密码</span><small class="check-help">只保存登录凭据；后台信息检测仍需另行启用。</small></span>
          </label>
          <p class="form-error" role="alert" hidden></p>
        </form>
        <footer class="modal-footer">
          <button type="button" class="button" data-modal-close>取消</button>
          <button type="submit" form="password-prompt-form" class="button primary">${iconHTML('log-in')}<span>连接</span></button>
        </footer>
      </div>`);
    modal.querySelector('.prompt-server-name').textContent = String(server.name ?? '');
    modal.querySelector('.prompt-user').textContent = String(server.username || 'admin');
    modal.querySelector('.prompt-target').textContent = server.tavix_id
      ? `Tavix ID: ${server.tavix_id}`
      : String(server.address ?? '');
    const input = modal.querySelector('#prompt-password');
    const box = modal.querySelector('#prompt-remember');
    const errorLine = modal.querySelector('.form-error');
    const submit = modal.querySelector('button[type="submit"]');
    box.checked = remember;
    window.requestAnimationFrame(() => {
      if (modal.isConnected) input.focus();
    });
    if (initialError) {
      errorLine.textContent = initialError;
      errorLine.hidden = false;
    }

    modal.querySelector('#password-prompt-form').addEventListener('submit', async (event) => {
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
      connectWithPassword(server, password, rememberIt, surface);
    });
    return modal;
  }

  // ---------------------------------------------------------------------------
  // Workspace tabs: session objects, tabs and frames, loading and resume
  // ---------------------------------------------------------------------------

  const REMOTE_CONNECTION_STEPS = [
    ['prepare', '检查本机会话状态'],
    ['authenticate', '验证并登录远程 Tavix'],
    ['proxy', '建立远程安全访问会话'],
    ['workspace', '加载远程工作区'],
  ];
  const REMOTE_STEP_IDS = REMOTE_CONNECTION_STEPS.map(([id]) => id);
  const REMOTE_STEP_WORDS = { complete: '完成', active: '进行中', pending: '等待', failed: '失败' };
  const REMOTE_RESUME_FALLBACK_MS = 2200;
  const REMOTE_RESUME_REQUEST = 'tavix-resume-repaint-request';
  const REMOTE_RESUME_READY = 'tavix-resume-repaint-ready';
  const REMOTE_WORKSPACE_READY = 'tavix-workspace-ready';
  const REMOTE_WORKSPACE_ACTIVITY = 'tavix-workspace-activity';
  const REMOTE_LOADING_FADE_MS = 900;
  const REMOTE_LOADING_REMOVE_MS = REMOTE_LOADING_FADE_MS + 500;
  const REMOTE_LOADING_FINISH_DELAY_MS = 420;
  const REMOTE_RESUME_FADE_MS = 600;
  const REMOTE_TITLE_FADE_MS = 260;

  function textOf(value) {
    return typeof value === 'string' ? value : '';
  }

  function newSession(server, fields) {
    return {
      id: server.id,
      server,
      name: String(server.name ?? ''),
      url: '',
      backendTabID: '',
      clientStateResetURL: '',
      clientStateResetKey: '',
      clientStateResetKeyApplied: '',
      clientStateResetTask: null,
      desktop: null,
      pending: false,
      connected: false,
      failed: false,
      errorMessage: '',
      connectionRevision: 0,
      ...fields,
    };
  }

  function ensurePendingDesktopSession(server) {
    const existing = state.sessions.get(server.id);
    if (existing) {
      existing.server = server;
      return existing;
    }
    const session = newSession(server, { pending: true });
    state.sessions.set(server.id, session);
    updateSessionUI();
    return session;
  }

  function getOrCreateSession(server, reply) {
    const existing = state.sessions.get(server.id);
    if (existing) {
      existing.server = server;
      if (textOf(reply.name)) existing.name = reply.name;
      if (textOf(reply.url)) existing.url = reply.url;
      if (textOf(reply.tab_id)) existing.backendTabID = reply.tab_id;
      if (typeof reply.client_state_reset_url === 'string') existing.clientStateResetURL = reply.client_state_reset_url;
      if (typeof reply.client_state_reset_key === 'string') existing.clientStateResetKey = reply.client_state_reset_key;
      existing.pending = false;
      existing.connected = true;
      existing.failed = false;
      existing.errorMessage = '';
      clearFailureLook(existing);
      return existing;
    }
    const session = newSession(server, {
      name: textOf(reply.name) || String(server.name ?? ''),
      url: textOf(reply.url),
      backendTabID: textOf(reply.tab_id),
      clientStateResetURL: textOf(reply.client_state_reset_url),
      clientStateResetKey: textOf(reply.client_state_reset_key),
      connected: true,
    });
    state.sessions.set(server.id, session);
    updateSessionUI();
    return session;
  }

  function isRegistered(session) {
    return state.sessions.get(session.id) === session;
  }

  // ----- Tab and frame container -----

  function ensureDesktopSurface(session) {
    if (session.desktop) return session.desktop;
    const tab = document.createElement('div');
    tab.className = 'remote-tab';
    tab.setAttribute('role', 'tab');
    tab.setAttribute('aria-selected', 'false');
    tab.setAttribute('data-session-id', session.id);
    const main = document.createElement('button');
    main.type = 'button';
    main.className = 'remote-tab-main';
    const tabIcon = document.createElement('span');
    tabIcon.className = 'remote-tab-icon';
    const label = document.createElement('span');
    label.className = 'tab-label';
    main.append(tabIcon, label);
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'remote-tab-close';
    close.append(icon('x'));
    tab.append(main, close);
    main.addEventListener('click', () => activateTab(session.id));
    close.addEventListener('click', (event) => {
      event.stopPropagation();
      closeTab(session.id);
    });
    $('remote-tabs').append(tab);

    const frameWrap = document.createElement('div');
    frameWrap.className = 'remote-frame-wrap';
    frameWrap.setAttribute('data-session-id', session.id);
    $('remote-frames').append(frameWrap);

    session.desktop = {
      tab,
      main,
      tabIcon,
      close,
      frame: null,
      frameURL: '',
      frameWrap,
      loading: null,
      loadingState: null,
      resumeLoader: null,
      inactiveSince: Math.max(1, performance.now()),
    };
    updateTabLook(session);
    createRemoteLoading(session);
    setRemoteLoadingStep(session, 'prepare');
    refreshIcons();
    return session.desktop;
  }

  function updateTabLook(session) {
    const desktop = session.desktop;
    if (!desktop) return;
    const name = session.name;
    desktop.main.querySelector('.tab-label').textContent = name;
    desktop.tab.classList.toggle('is-failed', session.failed);
    desktop.tab.classList.toggle('is-pending', session.pending);
    replaceIcon(desktop.tabIcon, session.failed ? 'circle-alert' : 'monitor');
    if (session.failed) {
      desktop.tab.setAttribute('aria-label', `${name}，连接失败`);
      desktop.tab.title = `${name}：连接失败`;
    } else {
      desktop.tab.setAttribute('aria-label', name);
      desktop.tab.removeAttribute('title');
    }
    let closeText = '断开并关闭';
    if (session.failed) closeText = '关闭失败标签';
    else if (session.pending) closeText = '取消连接';
    desktop.close.setAttribute('data-tooltip', closeText);
    desktop.close.setAttribute('aria-label', `${closeText} ${name}`);
    refreshIcons();
  }

  function clearFailureLook(session) {
    if (!session.desktop) return;
    updateTabLook(session);
  }

  // ----- Loading panel -----

  function createRemoteLoading(session) {
    const desktop = session.desktop;
    if (!desktop) return null;
    removeRemoteLoading(session);
    const element = document.createElement('div');
    element.className = 'remote-loading';
    element.setAttribute('role', 'status');
    element.setAttribute('aria-live', 'polite');
    const card = document.createElement('div');
    card.className = 'remote-loading-card';
    const mark = document.createElement('span');
    mark.className = 'remote-loading-mark';
    mark.append(icon('monitor'));
    const title = document.createElement('h2');
    title.className = 'remote-loading-title';
    title.textContent = `${session.pending ? '正在连接' : '正在加载'} ${session.name}`;
    const errorText = document.createElement('p');
    errorText.className = 'remote-loading-error';
    errorText.setAttribute('role', 'alert');
    errorText.hidden = true;
    const actions = document.createElement('div');
    actions.className = 'remote-loading-actions';
    actions.hidden = true;
    const retry = labelledButton('button primary', 'rotate-cw', '重新连接', () => reconnectSession(session.id));
    const closeButton = labelledButton('button', 'x', '关闭标签', () => closeTab(session.id));
    actions.append(retry, closeButton);

    const list = document.createElement('ol');
    list.className = 'remote-steps';
    list.setAttribute('aria-label', '连接进度');
    const stepElements = new Map();
    REMOTE_CONNECTION_STEPS.forEach(([id, text]) => {
      const item = document.createElement('li');
      item.className = 'remote-step';
      item.setAttribute('data-step', id);
      const marker = document.createElement('span');
      marker.className = 'remote-step-marker';
      const labelEl = document.createElement('span');
      labelEl.className = 'remote-step-label';
      labelEl.textContent = text;
      const word = document.createElement('span');
      word.className = 'remote-step-state';
      item.append(marker, labelEl, word);
      list.append(item);
      stepElements.set(id, { item, marker, word, state: '' });
    });
    card.append(mark, title, errorText, actions, list);
    element.append(card);
    desktop.frameWrap.append(element);

    const loadingState = {
      element, mark, title, errorText, actions, stepElements, activeStep: '', finished: false, removeTimer: 0,
    };
    desktop.loading = element;
    desktop.loadingState = loadingState;
    REMOTE_STEP_IDS.forEach((id) => setStepState(loadingState, id, 'pending'));
    refreshIcons();
    return loadingState;
  }

  function setStepState(loadingState, id, stepState) {
    const step = loadingState.stepElements.get(id);
    if (!step || step.state === stepState) return;
    step.state = stepState;
    step.item.setAttribute('data-state', stepState);
    step.word.textContent = REMOTE_STEP_WORDS[stepState];
    if (stepState === 'complete') step.marker.replaceChildren(icon('check'));
    else if (stepState === 'failed') step.marker.replaceChildren(icon('circle-alert'));
    else if (stepState === 'active') {
      const ring = document.createElement('span');
      ring.className = 'remote-step-ring';
      step.marker.replaceChildren(ring);
    } else step.marker.replaceChildren();
  }

  function setLoadingTitle(loadingState, text) {
    const title = loadingState.title;
    if (title.textContent === text) return;
    title.textContent = text;
    title.classList.remove('is-entering');
    // Restart the short fade-in for the new text.
    void title.offsetWidth;
    title.classList.add('is-entering');
    window.setTimeout(() => title.classList.remove('is-entering'), REMOTE_TITLE_FADE_MS);
  }

  function setRemoteLoadingStep(session, step, title) {
    const desktop = session.desktop;
    if (!desktop) return;
    const index = REMOTE_STEP_IDS.indexOf(step);
    if (index < 0) return;
    const loadingState = desktop.loadingState || createRemoteLoading(session);
    if (loadingState.removeTimer) window.clearTimeout(loadingState.removeTimer);
    loadingState.removeTimer = 0;
    loadingState.finished = false;
    loadingState.activeStep = step;
    loadingState.element.classList.remove('is-failed', 'is-finished', 'is-fading');
    loadingState.element.setAttribute('role', 'status');
    loadingState.mark.classList.remove('is-success', 'is-failed');
    loadingState.errorText.hidden = true;
    loadingState.actions.hidden = true;
    REMOTE_STEP_IDS.forEach((id, i) => {
      setStepState(loadingState, id, i < index ? 'complete' : (i === index ? 'active' : 'pending'));
    });
    if (title) setLoadingTitle(loadingState, title);
    refreshIcons();
  }

  function removeRemoteLoading(session) {
    const desktop = session.desktop;
    if (!desktop || !desktop.loadingState) return;
    const loadingState = desktop.loadingState;
    if (loadingState.removeTimer) window.clearTimeout(loadingState.removeTimer);
    loadingState.removeTimer = 0;
    loadingState.element.remove();
    desktop.loading = null;
    desktop.loadingState = null;
  }

  function finishRemoteLoading(session) {
    const desktop = session.desktop;
    const loadingState = desktop && desktop.loadingState;
    if (!loadingState || loadingState.finished || session.failed) return;
    loadingState.finished = true;
    REMOTE_STEP_IDS.forEach((id) => setStepState(loadingState, id, 'complete'));
    setLoadingTitle(loadingState, '连接成功');
    loadingState.mark.classList.add('is-success');
    loadingState.element.classList.add('is-finished');
    refreshIcons();
    loadingState.removeTimer = window.setTimeout(() => {
      loadingState.element.classList.add('is-fading');
      loadingState.removeTimer = window.setTimeout(() => {
        loadingState.removeTimer = 0;
        if (desktop.loadingState === loadingState) removeRemoteLoading(session);
      }, REMOTE_LOADING_REMOVE_MS);
    }, REMOTE_LOADING_FINISH_DELAY_MS);
  }

  function showRemoteConnectionFailure(session, error, failedStep) {
    session.failed = true;
    session.pending = false;
    session.connected = false;
    session.errorMessage = friendlyError(error);
    const desktop = session.desktop;
    if (!desktop) {
      updateSessionUI();
      return;
    }
    removeResumeLoader(session);
    if (desktop.frame) {
      desktop.frame.remove();
      desktop.frame = null;
      desktop.frameURL = '';
    }
    const previous = desktop.loadingState;
    const activeStep = previous && !previous.finished ? previous.activeStep : '';
    const loadingState = previous && !previous.finished ? previous : createRemoteLoading(session);
    if (loadingState.removeTimer) window.clearTimeout(loadingState.removeTimer);
    loadingState.removeTimer = 0;
    let step = 'authenticate';
    if (REMOTE_STEP_IDS.includes(failedStep)) step = failedStep;
    else if (REMOTE_STEP_IDS.includes(activeStep)) step = activeStep;
    const index = REMOTE_STEP_IDS.indexOf(step);
    REMOTE_STEP_IDS.forEach((id, i) => {
      setStepState(loadingState, id, i < index ? 'complete' : (i === index ? 'failed' : 'pending'));
    });
    loadingState.activeStep = step;
    loadingState.finished = false;
    loadingState.element.classList.remove('is-finished', 'is-fading');
    loadingState.element.classList.add('is-failed');
    loadingState.element.setAttribute('role', 'alert');
    loadingState.mark.classList.remove('is-success');
    loadingState.mark.classList.add('is-failed');
    loadingState.mark.replaceChildren(icon('circle-alert'));
    setLoadingTitle(loadingState, '连接失败');
    loadingState.errorText.textContent = session.errorMessage;
    loadingState.errorText.hidden = false;
    loadingState.actions.hidden = false;
    updateTabLook(session);
    refreshIcons();
  }

  function prepareDesktopSessionForConnection(session) {
    session.pending = true;
    session.connected = false;
    session.failed = false;
    session.errorMessage = '';
    const desktop = session.desktop;
    if (!desktop) return;
    removeResumeLoader(session);
    if (desktop.frame) {
      desktop.frame.remove();
      desktop.frame = null;
      desktop.frameURL = '';
    }
    createRemoteLoading(session);
    setRemoteLoadingStep(session, 'prepare', `正在连接 ${session.name}`);
    updateTabLook(session);
  }

  // ----- Frames -----

  function openDesktopSession(session, activate, forceReload) {
    ensureDesktopSurface(session);
    updateTabLook(session);
    if (!session.pending) hydrateDesktopFrame(session, forceReload);
    if (activate) activateTab(session.id);
  }

  async function hydrateDesktopFrame(session, forceReload) {
    const desktop = session.desktop;
    if (!desktop) return;
    if (session.url) {
      if (!forceReload && desktop.frame && desktop.frameURL === session.url) return;
      setRemoteLoadingStep(session, 'workspace', `正在连接 ${session.name}`);
      try {
        await resetRemoteClientState(session);
      } catch (error) {
        if (isRegistered(session) && !session.failed) showRemoteConnectionFailure(session, error, 'workspace');
        return;
      }
      if (!isRegistered(session) || session.pending || session.failed || !session.url) return;
    }
    hydrateDesktopFrameNow(session, forceReload);
  }

  function hydrateDesktopFrameNow(session, forceReload) {
    const desktop = ensureDesktopSurface(session);
    updateTabLook(session);
    if (!session.url) {
      showRemoteConnectionFailure(session, new Error('未能获取远程工作区地址，请重新连接。'), 'proxy');
      return;
    }
    if (desktop.frame) {
      if (!forceReload && desktop.frameURL === session.url) return;
      desktop.frame.remove();
      desktop.frame = null;
      desktop.frameURL = '';
      removeResumeLoader(session);
      createRemoteLoading(session);
    }
    setRemoteLoadingStep(session, 'workspace', `正在加载 ${session.name}`);
    const frame = document.createElement('iframe');
    frame.className = 'remote-frame';
    frame.title = `${session.name} 远程工作区`;
    frame.referrerPolicy = 'no-referrer';
    frame.setAttribute('allow', 'clipboard-read; clipboard-write; fullscreen');
    if (state.view === 'remote' && state.activeSessionId === session.id) frame.classList.add('is-active');
    frame.addEventListener('error', () => {
      if (desktop.frame === frame && isRegistered(session)) {
        showRemoteConnectionFailure(session, new Error('远程工作区载入失败，请检查 Tavix 状态后重新连接。'), 'workspace');
      }
    }, { once: true });
    desktop.frame = frame;
    // The URL lets the frame in once; a reload asks the launcher for a new one.
    desktop.frameURL = session.url;
    desktop.frameWrap.prepend(frame);
    frame.src = session.url;
  }

  // Loads the shown workspace anew through a fresh session URL.
  async function reloadDesktopFrame(session) {
    const server = serverByID(session.id) || session.server;
    let reply;
    try {
      reply = await apiWithTLSTrust(serverPath(session.id, 'connect'), { method: 'POST', body: { password: '' } });
    } catch (error) {
      toast(friendlyError(error), 'error');
      return;
    }
    if (!isRegistered(session) || session.pending || session.failed) return;
    getOrCreateSession(server, reply && typeof reply === 'object' ? reply : {});
    hydrateDesktopFrame(session, true);
  }

  function resetRemoteClientState(session) {
    const url = String(session.clientStateResetURL ?? '').trim();
    const key = String(session.clientStateResetKey ?? '').trim();
    if (!url || !key || key === session.clientStateResetKeyApplied) return Promise.resolve();
    if (session.clientStateResetTask && session.clientStateResetTask.key === key) {
      return session.clientStateResetTask.promise;
    }
    const promise = (async () => {
      let response;
      try {
        response = await fetch(url, {
          method: 'POST',
          mode: 'cors',
          credentials: 'include',
          cache: 'no-store',
          headers: { Accept: 'text/plain' },
        });
      } catch (_) {
        throw new Error('Unable to reset remote client state.');
      }
      if (response.status < 200 || response.status > 299) {
        throw new Error(`Unable to reset remote client state: HTTP ${response.status}.`);
      }
      try {
        await response.text();
      } catch (_) {
        // The answer has no body worth reading.
      }
      session.clientStateResetKeyApplied = key;
    })();
    const task = { key, promise };
    session.clientStateResetTask = task;
    const done = () => {
      if (session.clientStateResetTask === task) session.clientStateResetTask = null;
    };
    promise.then(done, done);
    return promise;
  }

  function handleRemoteWorkspaceMessage(event) {
    const data = event.data;
    if (!data || typeof data !== 'object') return;
    const type = data.type;
    if (type !== REMOTE_WORKSPACE_READY && type !== REMOTE_RESUME_READY && type !== REMOTE_WORKSPACE_ACTIVITY) return;
    // Only a session frame may speak; anything else in or around the page is ignored.
    const session = Array.from(state.sessions.values()).find((candidate) => candidate.desktop
      && candidate.desktop.frame && candidate.desktop.frame.contentWindow === event.source);
    if (!session) return;
    // Input inside the frame never reaches this page's listeners; the frame
    // reports it instead, and that counts as the user being here.
    if (type === REMOTE_WORKSPACE_ACTIVITY) {
      pingActivity(false);
      return;
    }
    pingActivity(false);
    if (type === REMOTE_WORKSPACE_READY) finishRemoteLoading(session);
    else finishRemoteResumeLoader(session, typeof data.requestId === 'string' ? data.requestId : '');
  }

  // ----- Resume loader -----

  function createResumeLoader(desktop) {
    const element = document.createElement('div');
    element.className = 'remote-resume';
    element.setAttribute('role', 'status');
    element.setAttribute('aria-label', '正在恢复远程桌面');
    element.hidden = true;
    element.innerHTML = `
      <div class="resume-boot" aria-hidden="true">
        <div class="resume-wordmark">
          <span class="resume-word is-light">TAVIX</span>
          <span class="resume-word is-heavy">REMOTE<span class="resume-accent"></span></span>
          <span class="resume-word is-light">DESKTOP</span>
        </div>
        <div class="resume-trough"><span class="resume-box"></span><span class="resume-box"></span><span class="resume-box"></span></div>
        <p class="resume-text">正在恢复桌面...</p>
      </div>`;
    desktop.frameWrap.append(element);
    return { element, visible: false, requestID: '', finishing: false, fallbackTimer: 0, fadeTimer: 0 };
  }

  function showRemoteResumeLoader(session) {
    if (document.visibilityState !== 'visible') return;
    if (state.view !== 'remote' || state.activeSessionId !== session.id) return;
    if (!session.connected || session.pending || session.failed) return;
    const desktop = session.desktop;
    if (!desktop || !desktop.frame || desktop.loadingState) return;
    if (!desktop.resumeLoader) desktop.resumeLoader = createResumeLoader(desktop);
    const loader = desktop.resumeLoader;
    if (loader.visible) return;
    if (loader.fadeTimer) window.clearTimeout(loader.fadeTimer);
    loader.fadeTimer = 0;
    loader.finishing = false;
    state.resumeRequestSequence += 1;
    loader.requestID = `resume-${state.resumeRequestSequence}`;
    loader.visible = true;
    loader.element.hidden = false;
    loader.element.classList.remove('is-leaving');
    try {
      desktop.frame.contentWindow.postMessage({ type: REMOTE_RESUME_REQUEST, requestId: loader.requestID }, '*');
    } catch (_) {
      // A frame that cannot be reached is covered by the fallback timer.
    }
    const requestID = loader.requestID;
    loader.fallbackTimer = window.setTimeout(() => finishRemoteResumeLoader(session, requestID), REMOTE_RESUME_FALLBACK_MS);
  }

  function finishRemoteResumeLoader(session, requestID) {
    const loader = session.desktop && session.desktop.resumeLoader;
    if (!loader || !loader.visible || loader.finishing || requestID !== loader.requestID) return;
    hideResumeLoader(loader, true);
  }

  function hideResumeLoader(loader, fade) {
    if (loader.fallbackTimer) window.clearTimeout(loader.fallbackTimer);
    loader.fallbackTimer = 0;
    loader.requestID = '';
    loader.visible = false;
    if (loader.fadeTimer) window.clearTimeout(loader.fadeTimer);
    loader.fadeTimer = 0;
    if (!fade) {
      loader.finishing = false;
      loader.element.classList.remove('is-leaving');
      loader.element.hidden = true;
      return;
    }
    loader.finishing = true;
    loader.element.classList.add('is-leaving');
    loader.fadeTimer = window.setTimeout(() => {
      loader.fadeTimer = 0;
      loader.finishing = false;
      loader.element.classList.remove('is-leaving');
      if (!loader.visible) loader.element.hidden = true;
    }, REMOTE_RESUME_FADE_MS);
  }

  function removeResumeLoader(session) {
    const desktop = session.desktop;
    if (!desktop || !desktop.resumeLoader) return;
    hideResumeLoader(desktop.resumeLoader, false);
    desktop.resumeLoader.element.remove();
    desktop.resumeLoader = null;
  }

  function markActiveDesktopHidden() {
    const session = state.activeSessionId ? state.sessions.get(state.activeSessionId) : null;
    if (session && session.desktop) markDesktopInactive(session);
  }

  function markDesktopInactive(session) {
    const desktop = session && session.desktop;
    if (!desktop) return;
    if (!desktop.inactiveSince) desktop.inactiveSince = Math.max(1, performance.now());
    if (desktop.resumeLoader && (desktop.resumeLoader.visible || desktop.resumeLoader.finishing)) {
      hideResumeLoader(desktop.resumeLoader, false);
    }
  }

  function markAllDesktopsInactive() {
    desktopSessions().forEach(markDesktopInactive);
  }

  // Coming back to a desktop that was out of sight (window hidden or
  // unfocused): cover it until the remote page has painted again.
  function resumeActiveDesktop() {
    if (!state.unlocked || state.view !== 'remote') return;
    const session = state.activeSessionId ? state.sessions.get(state.activeSessionId) : null;
    if (!session || !session.desktop || !session.desktop.inactiveSince) return;
    session.desktop.inactiveSince = 0;
    showRemoteResumeLoader(session);
  }

  // ----- Tabs -----

  function desktopTabOrder() {
    return Array.from(document.querySelectorAll('#remote-tabs [data-session-id]'))
      .map((tab) => state.sessions.get(tab.getAttribute('data-session-id')))
      .filter((session) => session && session.desktop);
  }

  function activateTab(id) {
    const session = state.sessions.get(id);
    if (!session || !session.desktop) {
      activateView('dashboard');
      return;
    }
    closeContextMenu();
    if (state.view !== 'remote' || state.activeSessionId !== id) markActiveDesktopHidden();
    state.navigationRevision += 1;
    state.view = 'remote';
    state.activeSessionId = id;
    showSection('remote');
    markTopTab('');
    desktopSessions().forEach((other) => {
      const active = other === session;
      const desktop = other.desktop;
      desktop.tab.classList.toggle('is-active', active);
      desktop.tab.setAttribute('aria-selected', active ? 'true' : 'false');
      desktop.frameWrap.classList.toggle('is-active', active);
      if (desktop.frame) desktop.frame.classList.toggle('is-active', active);
    });
    session.desktop.inactiveSince = 0;
    updateSessionUI();
    pingActivity(true);
    showRemoteResumeLoader(session);
  }

  function removeSessionLocal(id) {
    callOptional('TavixTerminal', 'remove', id);
    const session = state.sessions.get(id);
    if (!session) {
      updateSessionUI();
      return;
    }
    const desktop = session.desktop;
    if (desktop) {
      removeResumeLoader(session);
      removeRemoteLoading(session);
      desktop.tab.remove();
      desktop.frameWrap.remove();
    }
    state.sessions.delete(id);
    const wasActive = state.activeSessionId === id;
    if (state.view === 'terminal') {
      if (terminalCount() === 0) activateView('dashboard');
    } else if (wasActive) {
      state.activeSessionId = '';
      const remaining = desktopTabOrder();
      if (remaining.length) activateTab(remaining[remaining.length - 1].id);
      else if (terminalCount() > 0) activateView('terminal');
      else activateView('dashboard');
    }
    updateSessionUI();
  }

  function disconnectSession(id, options = {}) {
    const session = state.sessions.get(id);
    if (!session) {
      callOptional('TavixTerminal', 'remove', id);
      return Promise.resolve(true);
    }
    const ask = options.request !== false && !session.failed;
    const pending = state.pendingConnects.get(id);
    const previous = state.connectionCleanupTasks.get(id);
    state.pendingConnects.delete(id);
    if (!options.preserveSession) removeSessionLocal(id);
    const task = (async () => {
      // A connect still on its way may yet open a remote session; it is
      // closed after it, never before.
      if (previous) await previous.catch(() => false);
      if (pending) await pending.catch(() => false);
      if (!ask) return true;
      try {
        await api(serverPath(id, 'disconnect'), { method: 'POST' });
        return true;
      } catch (error) {
        if (!(error && error.code === 'locked') && !options.silent) toast(friendlyError(error), 'error');
        return false;
      }
    })();
    state.connectionCleanupTasks.set(id, task);
    task.then(() => {
      if (state.connectionCleanupTasks.get(id) === task) state.connectionCleanupTasks.delete(id);
      if (options.refresh !== false) loadDashboard({ silent: true });
    });
    return task;
  }

  function closeTab(id) {
    return disconnectSession(id);
  }

  function reconnectSession(id) {
    const session = state.sessions.get(id);
    if (!session) return Promise.resolve(false);
    const server = serverByID(id) || session.server;
    // Replies of the attempt being replaced no longer count.
    session.connectionRevision = (Number(session.connectionRevision) || 0) + 1;
    disconnectSession(id, { silent: true, refresh: false, preserveSession: true });
    return connectWithPassword(server, '', undefined, 'desktop');
  }

  function openTabContextMenu(session, event) {
    const items = [];
    if (!session.failed) items.push({ action: 'tab-refresh', label: '刷新页面', icon: 'rotate-cw' });
    items.push(
      { action: 'tab-open-browser', label: '从浏览器打开', icon: 'external-link' },
      { action: 'tab-reconnect', label: '重新连接', icon: 'refresh-ccw' },
      { separator: true },
      { action: 'tab-close', label: '关闭连接', icon: 'x', danger: true },
    );
    openContextMenu(items, event, { kind: 'tab', id: session.id });
  }

  function handleTabMenuAction(action, id) {
    const session = state.sessions.get(id);
    if (!session) return;
    if (action === 'tab-refresh') {
      if (session.desktop && !session.pending && !session.failed && session.url) reloadDesktopFrame(session);
    } else if (action === 'tab-open-browser') {
      openServerInBrowser(serverByID(id) || session.server);
    } else if (action === 'tab-reconnect') {
      reconnectSession(id);
    } else if (action === 'tab-close') {
      closeTab(id);
    }
  }

  function openTerminalSession(session, activate, focus) {
    const open = optionalMember('TavixTerminal', 'open');
    if (!open) {
      toast('终端组件尚未加载，请重新打开管理器。', 'error');
      return false;
    }
    try {
      open(session.server, Boolean(focus));
    } catch (error) {
      toast(friendlyError(error), 'error');
      return false;
    }
    if (activate) activateView('terminal');
    updateSessionUI();
    return true;
  }

  function terminalSessionCount() {
    return terminalCount();
  }

  // ----- Terminal shortcut help -----

  const TERMINAL_SHORTCUT_GROUPS = [
    ['终端操作', [
      [['Ctrl', 'Shift', 'C'], '复制选中文字'],
      [['Ctrl', 'Shift', 'X'], '剪切选中文字'],
      [['Ctrl', 'Shift', 'V'], '粘贴剪贴板内容'],
      [['Ctrl', 'Shift', 'A'], '全选终端内容'],
      [['Ctrl', 'Shift', 'K'], '清空当前显示'],
    ]],
    ['Shell 常用键', [
      [['Ctrl', 'C'], '中断当前命令'],
      [['Ctrl', 'L'], '清屏（Shell 原生）'],
      [['Ctrl', 'R'], '搜索命令历史'],
      [['Tab'], '补全命令或路径'],
      [['↑', '↓'], '浏览历史命令', ' / '],
      [['Ctrl', 'D'], '结束输入或退出 Shell'],
    ]],
  ];

  function openTerminalShortcutHelp() {
    const { modal } = openModal(`
      <div class="modal modal-compact shortcut-modal" role="dialog" aria-modal="true" aria-labelledby="shortcut-title">
        <header class="modal-header">
          <div class="modal-heading">
            <h2 id="shortcut-title" class="modal-title">终端快捷键</h2>
            <p class="modal-subtitle">Tavix 终端与 SSH 终端通用</p>
          </div>
        </header>
        <div class="modal-body shortcut-body"></div>
        <footer class="modal-footer">
          <button type="button" class="button primary" data-modal-close>知道了</button>
        </footer>
      </div>`);
    const body = modal.querySelector('.shortcut-body');
    TERMINAL_SHORTCUT_GROUPS.forEach(([title, rows]) => {
      const group = document.createElement('section');
      group.className = 'shortcut-group';
      const heading = document.createElement('h3');
      heading.className = 'shortcut-group-title';
      heading.textContent = title;
      const list = document.createElement('dl');
      list.className = 'shortcut-list';
      rows.forEach(([keys, text, joiner = '+']) => {
        const row = document.createElement('div');
        row.className = 'shortcut-row';
        const dt = document.createElement('dt');
        keys.forEach((key, index) => {
          if (index > 0) {
            const sep = document.createElement('span');
            sep.className = 'shortcut-joiner';
            sep.textContent = joiner;
            dt.append(sep);
          }
          const kbd = document.createElement('kbd');
          kbd.textContent = key;
          dt.append(kbd);
        });
        const dd = document.createElement('dd');
        dd.textContent = text;
        row.append(dt, dd);
        list.append(row);
      });
      group.append(heading, list);
      body.append(group);
    });
    const note = document.createElement('p');
    note.className = 'note shortcut-note';
    note.textContent = '终端操作快捷键仅在终端获得焦点时生效。';
    body.append(note);
    window.requestAnimationFrame(() => {
      const button = modal.querySelector('[data-modal-close]');
      if (button) button.focus();
    });
  }

  // ---------------------------------------------------------------------------
  // Backup dialogs (not built yet)
  // ---------------------------------------------------------------------------

  function openConfigExport() {
    notReady();
  }

  function openConfigImport() {
    notReady();
  }

  // ---------------------------------------------------------------------------
  // Start
  // ---------------------------------------------------------------------------

  function bindEvents() {
    document.addEventListener('keydown', handleKeyboardShortcuts);
    document.addEventListener('contextmenu', onDocumentContextMenu);
    document.addEventListener('visibilitychange', onVisibilityChange);
    window.addEventListener('focus', onWindowFocus);
    window.addEventListener('blur', onWindowBlur);
    window.addEventListener('message', handleRemoteWorkspaceMessage);
    window.addEventListener(SSH_SIDEBAR_EVENT, renderSidebarContext);

    ['pointerdown', 'keydown', 'wheel', 'scroll'].forEach((type) => {
      window.addEventListener(type, () => pingActivity(false), { capture: true, passive: true });
    });
    document.addEventListener('focusin', () => window.setTimeout(checkTerminalFocus, 0));
    document.addEventListener('focusout', () => window.setTimeout(checkTerminalFocus, 0));
    document.addEventListener('pointerdown', (event) => {
      reportTerminalFocus(isInTerminalSurface(event.target));
      const root = $('context-menu-root');
      if (contextMenuOpen() && !root.contains(event.target)) closeContextMenu();
    }, true);
    window.addEventListener('resize', () => {
      closeContextMenu();
      scheduleAutoPageSizeUpdate();
    });
    window.addEventListener('scroll', (event) => {
      if (!$('context-menu-root').contains(event.target)) closeContextMenu();
    }, true);

    $('lock-screen').addEventListener('click', handleLockScreenClick);
    $('lock-button').addEventListener('click', () => lockLauncher());
    $('sidebar-toggle').addEventListener('click', toggleSidebar);
    $('settings-button').addEventListener('click', () => openSettings());
    $('about-button').addEventListener('click', () => openAbout());
    $('dashboard-tab').addEventListener('click', () => activateView('dashboard'));
    $('ssh-overview-tab').addEventListener('click', () => activateView('ssh'));
    $('terminal-tab').addEventListener('click', () => activateView('terminal'));
    $('ssh-terminal-tab').addEventListener('click', () => activateView('ssh-terminal'));

    $('tavix-side-nav').addEventListener('click', (event) => {
      const button = event.target.closest('[data-filter]');
      if (button) chooseTavixFilter(button.getAttribute('data-filter'));
    });
    $('ssh-side-nav').addEventListener('click', (event) => {
      const button = event.target.closest('[data-filter]');
      if (button) chooseSSHFilter(button.getAttribute('data-filter'));
    });
    $('server-search').addEventListener('input', onSearchInput);
    $('page-size').addEventListener('change', (event) => choosePageSize(event.target.value));
    $('pagination-buttons').addEventListener('click', (event) => {
      const button = event.target.closest('[data-page]');
      if (!button || button.disabled) return;
      const page = Number(button.getAttribute('data-page'));
      if (!Number.isFinite(page) || page === state.page) return;
      state.page = page;
      renderDashboard();
    });
    $('server-table-body').addEventListener('click', (event) => {
      const button = event.target.closest('[data-action][data-server-id]');
      if (button) handleTableAction(button.getAttribute('data-action'), button.getAttribute('data-server-id'), button);
    });
    $('server-table-body').addEventListener('dblclick', onServerRowDoubleClick);
    bindServerDrag();
    $('refresh-button').addEventListener('click', () => {
      if (state.unlocked) refreshAllServers();
    });
    $('address-visibility-button').addEventListener('click', () => toggleAllAddressVisibility());
    $('add-server-button').addEventListener('click', () => openServerModal(null));
    $('empty-add-button').addEventListener('click', () => openServerModal(null));

    const menu = $('context-menu-root');
    menu.addEventListener('click', onContextMenuClick);
    menu.addEventListener('keydown', onContextMenuKeyDown);

    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => scheduleAutoPageSizeUpdate()).observe($('server-table-scroll'));
    }
  }

  function restoreSidebar() {
    applySidebarState(storageGet(SIDEBAR_STORAGE_KEY) === '1');
  }

  function showStatusFailure(error) {
    setText('lock-subtitle', '未能连接本机管理器服务');
    const panel = $('lock-panel');
    const box = document.createElement('div');
    box.className = 'lock-failure';
    const text = document.createElement('p');
    text.className = 'form-error';
    text.textContent = friendlyError(error);
    const retry = labelledButton('button primary', 'rotate-cw', '重新尝试', () => window.location.reload());
    box.append(text, retry);
    panel.replaceChildren(box);
    refreshIcons();
  }

  async function boot() {
    restoreSidebar();
    restorePageSize();
    bindEvents();
    refreshIcons();
    updateSessionUI();

    let status;
    try {
      status = await api('/status');
    } catch (error) {
      showStatusFailure(error);
      return;
    }
    state.status = status && typeof status === 'object' ? status : {};
    const version = state.status.version ? String(state.status.version) : '';
    setText('lock-foot', version ? `Tavix 管理器 v${version}` : 'Tavix 管理器');
    setText('launcher-version', version ? `版本 ${version}` : '');

    if (state.status.unlocked === true) {
      showWorkspace();
      loadDashboard();
    } else {
      showLockScreen();
    }
  }

  window.TavixHost = Object.freeze({
    api,
    toast,
    friendlyError,
    setBusy,
    refreshIcons,
    serverByID,
    connectServer: (server, surface = 'desktop') => connectServer(server, surface),
    disconnectSession: (id, options) => disconnectSession(id, options),
    activateView,
    navigationRevision: () => state.navigationRevision,
    loadDashboard: (options) => loadDashboard(options),
    openModal,
    openTerminalShortcutHelp: () => openTerminalShortcutHelp(),
    confirmDialog,
    updateSessionUI,
    normalizeRoutePolicy,
    routeRequestFields,
    effectiveRouteLabel,
    createRouteStatus,
    proxyFieldsetHTML,
    setProxyFieldsetValues,
    setProxyFieldsetEnabled,
    bindProxyFieldset,
    readProxyFieldset,
    focusLockPIN: () => scheduleLockPINFocus(),
  });

  boot();
}());
