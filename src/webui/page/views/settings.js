// The settings dialog: preferences, the manager proxy, storage figures and
// cleanup, and the PIN change.
import { api } from '../core/api.js';
import { icon, iconHTML, optionsHTML } from '../core/dom.js';
import { friendlyError } from '../core/errors.js';
import { formatByteSize, formatCount } from '../core/format.js';
import { SSH, callOptional } from '../core/host-contract.js';
import { refreshIcons } from '../core/icons.js';
import { setDashboardPreferences, state } from '../core/state.js';
import { views } from '../core/views.js';
import {
  bindProxyFieldset, proxyFieldsetHTML, readProxyFieldset, setProxyFieldsetEnabled, setProxyFieldsetValues,
} from '../forms/proxy-fieldset.js';
import { normalizeRoutePolicy, routeRequestFields } from '../forms/route-rules.js';
import { setBusy } from '../ui/busy.js';
import { openModal } from '../ui/modal.js';
import { toast } from '../ui/toast.js';

const CLEANUP_ARM_MS = 4000;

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

function settingsHTML() {
  const autoLockOptions = optionsHTML(AUTO_LOCK_CHOICES);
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

export function openSettings() {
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
    views.lockLauncher();
  });
  modal.querySelector('#config-export-button').addEventListener('click', () => views.openConfigExport());
  modal.querySelector('#config-import-button').addEventListener('click', () => views.openConfigImport());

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
    setDashboardPreferences(saved);
    views.loadDashboard({ silent: true });
    callOptional(SSH, 'reload');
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
