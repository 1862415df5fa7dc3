// Route policies (inherit, direct, proxy, bastion) as the launcher accepts
// them, and how a route is described to the user. Pure, tested without a page.

const ROUTE_MODES = ['inherit', 'direct', 'proxy', 'bastion'];
export const DEFAULT_PROXY_PORT = 8080;
export const SOCKS5_PROXY_PORT = 1080;

export function normalizeProxyConfig(proxy) {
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

export function normalizeRoutePolicy(route, fallback = 'direct') {
  const source = route && typeof route === 'object' ? route : {};
  const given = typeof source.mode === 'string' ? source.mode.trim().toLowerCase() : '';
  const mode = ROUTE_MODES.includes(given) ? given : fallback;
  if (mode === 'proxy') return { mode, proxy: normalizeProxyConfig(source.proxy) };
  if (mode === 'bastion') return { mode, bastion_entry_id: String(source.bastion_entry_id ?? '').trim() };
  return { mode };
}

export function routeRequestFields(route, password = '', saveFlag) {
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

export function effectiveRouteLabel(route, effective, options = {}) {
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

export function routeStatusTitle(route, effective) {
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
