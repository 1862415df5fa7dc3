// The panel's operations on remote items: make directory, upload, download,
// rename, delete, and permissions and owner.
import { h } from '../../core/dom.js';
import { PERMISSION_EDITOR, peer } from '../../core/host-contract.js';
import { clickDownload } from '../../terminal-files/controls.js';
import { openForm } from '../../terminal-files/dialogs.js';
import { host, toastError } from '../../terminal-files/host.js';
import { postForm } from '../../terminal-files/upload.js';
import { reload } from './listing.js';
import {
  displayName, downloadURL, filesPath, initialMode, permissionsBody, uploadURL,
} from './rules.js';
import { entryIDOf, filesOf, viewOf } from './state.js';

const NAME_LIMIT = 255;

function post(shell, operation, body) {
  return host().api(filesPath(entryIDOf(shell), operation), { method: 'POST', body });
}

export async function makeDirectory(shell) {
  const values = await openForm({
    title: '新建远程目录',
    submitLabel: '创建',
    fields: [{ name: 'name', label: '目录名称', required: true, maxLength: NAME_LIMIT, placeholder: '例如：releases' }],
  });
  const name = values ? values.name.trim() : '';
  if (!name) return;
  try {
    await post(shell, 'mkdir', { path: filesOf(shell).path, name });
    host().toast('远程目录已创建');
    await reload(shell);
  } catch (error) {
    toastError(error);
  }
}

export function downloadFile(shell, file) {
  clickDownload(downloadURL(entryIDOf(shell), file.path), file.path);
}

export async function renameFile(shell, file) {
  const current = displayName(file.path);
  const values = await openForm({
    title: '重命名远程项目',
    submitLabel: '重命名',
    fields: [{ name: 'name', label: '新名称', value: current, required: true, maxLength: NAME_LIMIT }],
  });
  const name = values ? values.name.trim() : '';
  if (!name || name === current) return;
  try {
    await post(shell, 'rename', { path: file.path, name });
    host().toast('已重命名');
    await reload(shell);
  } catch (error) {
    toastError(error);
  }
}

export async function deleteFile(shell, file) {
  const directory = Boolean(file.is_dir);
  const ok = await host().confirmDialog(directory ? '删除远程目录' : '删除远程文件',
    `确定删除“${displayName(file.path)}”吗？此操作不可恢复。`, '删除', true);
  if (!ok) return;
  try {
    await post(shell, 'delete', { path: file.path, directory });
    host().toast('远程项目已删除');
    await reload(shell);
  } catch (error) {
    toastError(error);
  }
}

function setProgress(shell, text) {
  const view = viewOf(shell);
  if (!view) return;
  view.progress.textContent = text;
  view.progress.hidden = !text;
}

// One batch per shell; the files go to the directory shown when it starts,
// one request each, and the first failure ends the batch.
export async function uploadFiles(shell, chosen) {
  const files = filesOf(shell);
  const list = Array.from(chosen || []);
  if (!list.length || files.uploadBusy) return;
  files.uploadBusy = true;
  const directory = files.path;
  const entryID = entryIDOf(shell);
  let done = false;
  try {
    for (const [index, file] of list.entries()) {
      setProgress(shell, `正在上传 ${file.name} ${index + 1}/${list.length}`);
      const form = new FormData();
      form.append('file', file, file.name);
      await postForm(uploadURL(entryID, directory, file.name), form, { textAsMessage: true });
    }
    done = true;
    host().toast(`已上传 ${list.length} 个文件`);
  } catch (error) {
    toastError(error);
  } finally {
    files.uploadBusy = false;
    setProgress(shell, '');
  }
  if (done) await reload(shell);
}

function section(title) {
  return { kind: 'static', node: h('h3', { className: 'ssh-files-section' }, title) };
}

function note(text) {
  return { kind: 'static', node: h('p', { className: 'field-help' }, text) };
}

// The editor's field drawn from its own (escaped) markup, bound at once.
function modeField(editor, value) {
  const field = {
    kind: 'custom', type: 'permissions', name: 'mode', label: '权限模式', value, pattern: '[0-7]{3,4}', required: true, maxlength: 4,
  };
  field.render = () => {
    const template = document.createElement('template');
    template.innerHTML = editor.renderField(field);
    const wrap = h('div', { className: 'ssh-files-mode' }, template.content);
    editor.bind(wrap, [field]);
    return wrap;
  };
  return field;
}

function idField(name, label, value) {
  return {
    name, label, kind: 'number', required: true, min: 0, max: 4294967295, step: 1, placeholder: '例如 1000',
    value: typeof value === 'number' && Number.isFinite(value) ? String(value) : '',
  };
}

function recursiveField() {
  return {
    kind: 'custom',
    name: 'recursive',
    render: () => h('label', { className: 'check-inline ssh-files-recursive' },
      h('input', { type: 'checkbox', name: 'recursive' }),
      h('span', null, '子目录'),
      h('span', { className: 'field-help' }, '递归应用到所有子目录及文件')),
  };
}

export async function openPermissionsForm(shell, file) {
  const editor = peer(PERMISSION_EDITOR);
  if (!editor || typeof editor.renderField !== 'function') {
    host().toast('权限编辑器加载失败，请重新启动管理器', 'error');
    return;
  }
  const directory = Boolean(file.is_dir);
  const start = initialMode(file, editor.normalizeMode);
  const fields = [
    { kind: 'static', node: h('div', { className: 'ssh-files-target' },
      h('span', { className: 'field-label' }, '应用对象'), h('code', { className: 'ssh-files-target-path' }, String(file.path ?? ''))) },
    modeField(editor, start),
    section('归属'),
    idField('uid', '归属用户 UID', file.uid),
    idField('gid', '归属用户组 GID', file.gid),
    ...(directory ? [section('应用范围'), recursiveField()] : [note('当前操作仅修改这个文件的权限与归属。')]),
  ];
  const values = await openForm({
    title: '权限与归属',
    description: directory ? '设置当前文件夹及可选的子目录内容' : '设置当前远程文件',
    submitLabel: '应用',
    className: 'modal-compact ssh-files-permissions',
    fields,
  });
  if (!values) return;
  const body = permissionsBody(file, values, start, editor.normalizeMode);
  try {
    const answer = (await post(shell, 'permissions', body)) || {};
    host().toast(body.recursive ? `已更新 ${Math.max(1, Number(answer.affected) || 0)} 个项目的权限与归属` : '权限与归属已更新');
    await reload(shell);
  } catch (error) {
    toastError(error);
  }
}
