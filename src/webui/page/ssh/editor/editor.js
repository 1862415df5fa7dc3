// The entry editor (new, edit, clone) with its connection test, and the
// test of a saved entry from the list.
import { h, icon, iconHTML } from '../../core/dom.js';
import { api, friendlyError, host, refreshIcons, toast } from '../../terminal/host.js';
import { workspace } from '../hub.js';
import { entryPath, state } from '../state.js';
import { confirmUnknownHostKey } from './dialogs.js';
import {
  DEFAULT_SSH_PORT, bastionCandidates, bastionLabel, buildEntryInput, hostKeySubject, initialRouteMode,
} from './input.js';

const PROXY_PREFIX = 'ssh-proxy';
const SAVED_HINT = '已保存，留空则保留';

function editorHTML(proxyFields) {
  return `
    <div class="modal ssh-editor-modal" role="dialog" aria-modal="true" aria-labelledby="ssh-editor-title">
      <header class="modal-header">
        <div class="modal-heading">
          <h2 id="ssh-editor-title" class="modal-title"></h2>
          <p id="ssh-editor-subtitle" class="modal-subtitle"></p>
        </div>
        <button type="button" class="icon-button modal-close" data-modal-close data-tooltip="关闭" aria-label="关闭">${iconHTML('x')}</button>
      </header>
      <form id="ssh-editor-form" class="modal-body ssh-editor-form">
        <div class="form-grid">
          <label class="field" for="ssh-name">
            <span class="field-label">名称</span>
            <input id="ssh-name" type="text" maxlength="64" required autocomplete="off" placeholder="例如：生产服务器">
          </label>
          <label class="field" for="ssh-route-mode">
            <span class="field-label">连接代理</span>
            <select id="ssh-route-mode">
              <option value="direct">直连</option>
              <option value="inherit">跟随管理器</option>
              <option value="proxy">HTTP / SOCKS5 代理</option>
              <option value="bastion">经跳板机</option>
            </select>
          </label>
          <label class="field" for="ssh-host">
            <span class="field-label">主机</span>
            <input id="ssh-host" type="text" required autocomplete="off" autocapitalize="off" spellcheck="false" placeholder="例如：server.example.com">
          </label>
          <label class="field" for="ssh-port">
            <span class="field-label">端口</span>
            <input id="ssh-port" type="number" min="1" max="65535" placeholder="22">
          </label>
          <label class="field" for="ssh-username">
            <span class="field-label">用户名</span>
            <input id="ssh-username" type="text" required autocomplete="off" autocapitalize="off" spellcheck="false" placeholder="root">
          </label>
          <label class="field" for="ssh-auth-type">
            <span class="field-label">认证方式</span>
            <select id="ssh-auth-type">
              <option value="password">密码</option>
              <option value="private_key">SSH 私钥</option>
            </select>
          </label>
          <div class="field span-2" data-auth="password">
            <label class="field-label" for="ssh-password">密码 <span class="field-hint" id="ssh-password-hint"></span></label>
            <div class="password-wrap">
              <input id="ssh-password" type="password" autocomplete="new-password">
              <button type="button" class="icon-button password-toggle" data-reveal="ssh-password" data-tooltip="显示内容" aria-label="显示内容" aria-pressed="false">${iconHTML('eye')}</button>
            </div>
          </div>
          <div class="field span-2" data-auth="private_key">
            <label class="field-label" for="ssh-private-key">SSH 私钥 <span class="field-hint" id="ssh-key-hint"></span></label>
            <div class="password-wrap">
              <textarea id="ssh-private-key" class="ssh-key-input is-masked" rows="4" spellcheck="false" autocomplete="off" placeholder="-----BEGIN OPENSSH PRIVATE KEY-----"></textarea>
              <button type="button" class="icon-button password-toggle" data-reveal="ssh-private-key" data-tooltip="显示内容" aria-label="显示内容" aria-pressed="false">${iconHTML('eye')}</button>
            </div>
          </div>
          <div class="field span-2" data-auth="private_key">
            <label class="field-label" for="ssh-passphrase">私钥口令（可选）</label>
            <div class="password-wrap">
              <input id="ssh-passphrase" type="password" autocomplete="new-password">
              <button type="button" class="icon-button password-toggle" data-reveal="ssh-passphrase" data-tooltip="显示内容" aria-label="显示内容" aria-pressed="false">${iconHTML('eye')}</button>
            </div>
          </div>
          ${proxyFields}
          <div class="field span-2 ssh-bastion-panel" id="ssh-bastion-panel" hidden>
            <label class="field-label" for="ssh-bastion">跳板机</label>
            <select id="ssh-bastion"></select>
            <p class="field-help" id="ssh-bastion-help"></p>
          </div>
          <label class="field span-2" for="ssh-note">
            <span class="field-label">备注</span>
            <textarea id="ssh-note" rows="3" maxlength="1024" placeholder="最多 1024 个字符"></textarea>
          </label>
          <div class="span-2 ssh-checks">
            <label class="check-inline" for="ssh-favorite"><input id="ssh-favorite" type="checkbox"><span>收藏并置顶</span></label>
            <label class="check-inline" for="ssh-save-secret"><input id="ssh-save-secret" type="checkbox"><span>保存凭据</span></label>
          </div>
        </div>
      </form>
      <div class="server-result" id="ssh-editor-result" role="status" hidden><span class="server-result-icon"></span><div class="server-result-text ssh-result-actions"></div></div>
      <footer class="modal-footer">
        <button type="button" class="button" id="ssh-test-button">${iconHTML('plug-zap')}<span>连接测试</span></button>
        <span class="footer-spacer"></span>
        <button type="button" class="button" data-modal-close>取消</button>
        <button type="submit" form="ssh-editor-form" class="button primary" id="ssh-save-button">${iconHTML('save')}<span>保存</span></button>
      </footer>
    </div>`;
}

function setBusy(button, busy, label) {
  host().setBusy(button, busy, label);
}

function bindReveal(modal) {
  modal.querySelectorAll('[data-reveal]').forEach((button) => {
    const field = modal.querySelector(`#${button.getAttribute('data-reveal')}`);
    button.addEventListener('click', () => {
      const textarea = field.tagName === 'TEXTAREA';
      const show = textarea ? field.classList.contains('is-masked') : field.type === 'password';
      if (textarea) field.classList.toggle('is-masked', !show);
      else field.type = show ? 'text' : 'password';
      const label = show ? '隐藏内容' : '显示内容';
      button.setAttribute('aria-label', label);
      button.setAttribute('data-tooltip', label);
      button.setAttribute('aria-pressed', show ? 'true' : 'false');
      button.classList.toggle('is-on', show);
      button.replaceChildren(icon(show ? 'eye-off' : 'eye'));
      refreshIcons();
    });
  });
}

function showEditorResult(editor, ok, content) {
  const { result } = editor;
  result.hidden = false;
  result.classList.toggle('is-success', ok);
  result.classList.toggle('is-error', !ok);
  result.setAttribute('role', ok ? 'status' : 'alert');
  result.querySelector('.server-result-icon').replaceChildren(icon(ok ? 'circle-check' : 'circle-alert'));
  result.querySelector('.server-result-text').replaceChildren(...content);
  refreshIcons();
}

function hideEditorResult(editor) {
  editor.result.hidden = true;
  editor.result.querySelector('.server-result-text').replaceChildren();
}

// Building: the texts and values of the entry edited or cloned, or of a new
// one; yields the entry's route.
function fillEntryForm(editor) {
  const { entry, editing, field, services, modal } = editor;
  const savedSecret = Boolean(editing && editing.has_saved_secret);
  field('ssh-editor-title').textContent = editing ? '编辑 SSH' : '新增 SSH';
  field('ssh-editor-subtitle').textContent = editing
    ? '凭据留空表示保留当前已保存的密码或私钥。'
    : '凭据可以选择保存到本机加密凭据库。';
  field('ssh-password-hint').textContent = savedSecret ? SAVED_HINT : '无密码登录可留空';
  field('ssh-key-hint').textContent = savedSecret ? SAVED_HINT : '粘贴 OpenSSH 私钥内容';
  field('ssh-name').value = entry ? String(entry.name ?? '') : '';
  field('ssh-host').value = entry ? String(entry.host ?? '') : '';
  field('ssh-port').value = String(entry && Number(entry.port) > 0 ? Number(entry.port) : DEFAULT_SSH_PORT);
  field('ssh-username').value = entry ? String(entry.username ?? '') : '';
  field('ssh-auth-type').value = entry && entry.auth_type === 'private_key' ? 'private_key' : 'password';
  field('ssh-note').value = entry ? String(entry.note ?? '') : '';
  field('ssh-favorite').checked = Boolean(entry && entry.favorite);
  field('ssh-save-secret').checked = editing ? Boolean(editing.save_secret) : true;

  const route = services.normalizeRoutePolicy(entry && (entry.route || entry.policy), 'direct');
  field('ssh-route-mode').value = initialRouteMode(entry);
  services.setProxyFieldsetValues(modal, PROXY_PREFIX, route.mode === 'proxy' ? route.proxy : null);
  return route;
}

// Building: the entries that may serve as this one's bastion.
function fillBastionChoice(editor, route) {
  const { editing, field } = editor;
  const bastionSelect = field('ssh-bastion');
  const candidates = bastionCandidates(state.entries, editing ? editing.id : '');
  bastionSelect.replaceChildren(
    h('option', { value: '' }, '请选择跳板机'),
    ...candidates.map((one) => h('option', { value: one.id }, bastionLabel(one))),
  );
  if (route.mode === 'bastion') bastionSelect.value = route.bastion_entry_id;
  const help = '仅可选择其他“直连”且已保存凭据的 SSH 条目。只支持单跳，代理与跳板机不能同时使用。';
  field('ssh-bastion-help').textContent = candidates.length
    ? help : `${help}暂无可用的直连跳板机。请先新增一个 SSH 条目，选择“直连”、保存凭据，再返回这里配置。`;
}

// Binding: the fields of the chosen authentication and route show.
function bindEntryChoices(editor) {
  const { field, services, modal } = editor;
  const authSelect = field('ssh-auth-type');
  const routeSelect = field('ssh-route-mode');
  const bastionSelect = field('ssh-bastion');
  function syncFields() {
    const auth = authSelect.value;
    modal.querySelectorAll('[data-auth]').forEach((el) => { el.hidden = el.getAttribute('data-auth') !== auth; });
    const mode = routeSelect.value;
    services.setProxyFieldsetEnabled(modal, PROXY_PREFIX, mode === 'proxy');
    field('ssh-bastion-panel').hidden = mode !== 'bastion';
    bastionSelect.required = mode === 'bastion';
    bastionSelect.disabled = mode !== 'bastion';
  }
  authSelect.addEventListener('change', syncFields);
  routeSelect.addEventListener('change', syncFields);
  syncFields();
}

// A clone carries the source's secrets: they are fetched at once, and a
// test or save waits for them.
function loadEntryCloneSecrets(editor) {
  const { entry, field, modal } = editor;
  return api(entryPath(entry.id, '/clone-source')).then((secrets) => {
    const value = secrets && typeof secrets === 'object' ? secrets : {};
    field('ssh-password').value = String(value.password ?? '');
    field('ssh-private-key').value = String(value.private_key ?? '');
    field('ssh-passphrase').value = String(value.passphrase ?? '');
    const proxyPassword = modal.querySelector(`[data-proxy-panel="${PROXY_PREFIX}"] [data-proxy-field="password"]`);
    if (proxyPassword) proxyPassword.value = String(value.proxy_password ?? '');
  }).catch((error) => showEditorResult(editor, false, [friendlyError(error)]));
}

function readEntryInput(editor, acceptFingerprint = '') {
  const { field, services, modal, editing, cloning, entry } = editor;
  return buildEntryInput({
    name: field('ssh-name').value,
    host: field('ssh-host').value,
    port: field('ssh-port').value,
    username: field('ssh-username').value,
    authType: field('ssh-auth-type').value,
    saveSecret: field('ssh-save-secret').checked,
    favorite: field('ssh-favorite').checked,
    note: field('ssh-note').value,
    password: field('ssh-password').value,
    privateKey: field('ssh-private-key').value,
    passphrase: field('ssh-passphrase').value,
    routeMode: field('ssh-route-mode').value,
    proxy: services.readProxyFieldset(modal, PROXY_PREFIX),
    bastionID: field('ssh-bastion').value,
  }, { editing, cloneSource: cloning ? entry : null, acceptFingerprint });
}

// The first-seen key of a test: a stored entry (or the bastion of a hop)
// pins it at once; a new entry only repeats the test accepting it.
function showUnknownKey(editor, error) {
  const { editing } = editor;
  const detail = error.detail;
  const fingerprint = String(detail.fingerprint);
  const subject = hostKeySubject(editing || { id: '' }, detail, state.entries);
  const pin = Boolean(subject && subject.id);
  const button = h('button', { type: 'button', className: 'button primary', 'data-test-trust': true },
    h('span', null, pin ? '信任并重新测试' : '确认并继续测试'));
  button.addEventListener('click', async () => {
    if (pin) {
      setBusy(button, true, '保存中');
      try {
        await api(entryPath(subject.id, '/trust-host-key'), { method: 'POST', body: { fingerprint } });
      } catch (trustError) {
        setBusy(button, false);
        showEditorResult(editor, false, [friendlyError(trustError)]);
        return;
      }
      if (subject.id && editing && subject.id === editing.id) editing.host_key_fingerprint = fingerprint;
    }
    // A bastion's key is pinned to the bastion; the repeated test accepts
    // only a key of the entry itself.
    testEntry(editor, detail.role === 'bastion' ? '' : fingerprint);
  });
  showEditorResult(editor, false, [
    h('strong', null, '首次连接到这台主机'),
    h('span', null, '请核对 SHA256 指纹：'),
    h('code', { className: 'ssh-result-fingerprint' }, fingerprint),
    button,
  ]);
}

// Submitting: the connection test of what the form holds.
async function testEntry(editor, acceptFingerprint = '') {
  const { form, testButton } = editor;
  if (!form.reportValidity()) return;
  setBusy(testButton, true, '测试中');
  hideEditorResult(editor);
  try {
    await editor.cloneFetch;
    const answer = (await api('/ssh/entries/test', { method: 'POST', body: readEntryInput(editor, acceptFingerprint) })) || {};
    showEditorResult(editor, true, [
      h('span', null, `连接成功，延迟 ${Number(answer.latency_ms) || 0} ms。`),
      h('span', null, '主机指纹：', h('code', { className: 'ssh-result-fingerprint' }, answer.fingerprint || '-')),
    ]);
  } catch (error) {
    if (error && error.code === 'host_key_unknown' && error.detail && error.detail.fingerprint) showUnknownKey(editor, error);
    else showEditorResult(editor, false, [friendlyError(error)]);
  } finally {
    setBusy(testButton, false);
  }
}

// Submitting: the save.
async function saveEntry(editor) {
  const { form, saveButton, editing } = editor;
  if (!form.reportValidity()) return;
  setBusy(saveButton, true, '保存中');
  try {
    await editor.cloneFetch;
    await api(editing ? entryPath(editing.id) : '/ssh/entries', { method: editing ? 'PUT' : 'POST', body: readEntryInput(editor) });
  } catch (error) {
    setBusy(saveButton, false);
    showEditorResult(editor, false, [friendlyError(error)]);
    return;
  }
  editor.close();
  if (workspace.loadEntries) workspace.loadEntries({ background: true });
  toast(editing ? 'SSH 条目已保存' : 'SSH 条目已新增');
}

// source: the entry edited or cloned, or null for a new one.
export function openEntryEditor(source, options = {}) {
  const entry = source && typeof source === 'object' ? source : null;
  const cloning = Boolean(entry && options.clone);
  const services = host();
  const { modal, close } = services.openModal(editorHTML(services.proxyFieldsetHTML(PROXY_PREFIX)));
  const field = (id) => modal.querySelector(`#${id}`);
  const editor = {
    entry,
    cloning,
    editing: cloning ? null : entry,
    services,
    modal,
    close,
    field,
    form: field('ssh-editor-form'),
    testButton: field('ssh-test-button'),
    saveButton: field('ssh-save-button'),
    result: field('ssh-editor-result'),
    cloneFetch: Promise.resolve(),
  };

  const route = fillEntryForm(editor);
  services.bindProxyFieldset(modal, PROXY_PREFIX);
  fillBastionChoice(editor, route);
  bindEntryChoices(editor);
  bindReveal(modal);
  if (cloning) editor.cloneFetch = loadEntryCloneSecrets(editor);

  editor.testButton.addEventListener('click', () => testEntry(editor));
  editor.form.addEventListener('submit', (event) => {
    event.preventDefault();
    saveEntry(editor);
  });
  window.requestAnimationFrame(() => field('ssh-name').focus());
}

export async function testSavedEntry(entry) {
  toast(`正在测试与“${entry.name ?? ''}”的 SSH 连接。`);
  try {
    const answer = (await api('/ssh/entries/test', { method: 'POST', body: { entry_id: entry.id } })) || {};
    toast(`连接成功，延迟 ${Number(answer.latency_ms) || 0} ms`);
  } catch (error) {
    if (error && error.code === 'host_key_unknown' && error.detail && error.detail.fingerprint) {
      await confirmUnknownHostKey(hostKeySubject(entry, error.detail, state.entries), String(error.detail.fingerprint), { test: true });
      return;
    }
    toast(friendlyError(error), 'error');
  }
}
