// The proxy fields shared by the settings dialog, the server editor and the
// other page scripts, and the route badge of a list row.
import { escapeHTML, icon, iconHTML } from '../core/dom.js';
import { refreshIcons } from '../core/icons.js';
import {
  DEFAULT_PROXY_PORT, SOCKS5_PROXY_PORT, effectiveRouteLabel, normalizeProxyConfig, normalizeRoutePolicy,
  routeStatusTitle,
} from './route-rules.js';

export function createRouteStatus(view) {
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

export function proxyFieldsetHTML(prefix) {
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

export function proxyPanel(root, prefix) {
  if (!root) return null;
  return Array.from(root.querySelectorAll('[data-proxy-panel]'))
    .find((el) => el.getAttribute('data-proxy-panel') === prefix) || null;
}

export function proxyControl(panel, field) {
  return panel.querySelector(`[data-proxy-field="${field}"]`);
}

export function setProxyFieldsetValues(root, prefix, proxy) {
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

export function setProxyFieldsetEnabled(root, prefix, enabled) {
  const panel = proxyPanel(root, prefix);
  if (!panel) return;
  panel.classList.toggle('is-hidden', !enabled);
  panel.querySelectorAll('[data-proxy-field], [data-proxy-password-toggle]').forEach((el) => {
    el.disabled = !enabled;
  });
}

export function bindProxyFieldset(root, prefix) {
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

export function readProxyFieldset(root, prefix) {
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
