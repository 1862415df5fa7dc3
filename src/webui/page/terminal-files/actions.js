// What the files panel does with remote items: create, rename, delete, the
// panel clipboard, archives, the text editor, properties, permissions,
// downloads and uploads.
import { h } from '../core/dom.js';
import { clickDownload } from './controls.js';
import { conflictDialog, infoDialog, openForm } from './dialogs.js';
import { filesCall, filesPath, host, toastError } from './host.js';
import { loadDirectory, refresh, selectedEntries } from './listing.js';
import {
  defaultArchiveName, formatBytes, isArchive, joinPath, lastElement, permissionDigits, platformOf, specialBits,
  withoutArchiveEnding,
} from './paths.js';
import { contextOf, currentDir, filesState, viewOf } from './state.js';
import { finishFile, sendFile } from './upload.js';

const NAME_FIELD = { required: true, maxLength: 255 };

// Base64 of the UTF-8 bytes of a text.
function utf8Base64(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

// The items an action is about: the selection, else the given row.
export function targetsOf(session, entry) {
  const files = filesState(session);
  const chosen = selectedEntries(files);
  if (chosen.length) return chosen;
  return entry ? [entry] : [];
}

export async function createItem(session, kind) {
  const files = filesState(session);
  const dir = kind === 'mkdir';
  const values = await openForm({
    title: dir ? '新建目录' : '新建文件',
    submitLabel: '创建',
    fields: [{
      name: 'name', label: dir ? '目录名称' : '文件名称', placeholder: dir ? '新目录名称' : '新文件名称', ...NAME_FIELD,
    }],
  });
  if (!values) return;
  const name = values.name.trim();
  if (!name) return;
  try {
    await filesCall(session, kind, { method: 'POST', body: { path: joinPath(currentDir(files), name) } });
    host().toast(dir ? '目录已创建' : '文件已创建');
    await refresh(session);
  } catch (error) {
    toastError(error);
  }
}

export async function renameItem(session, entry) {
  const values = await openForm({
    title: '重命名',
    fields: [{ name: 'name', label: '新名称', value: String(entry.name ?? ''), ...NAME_FIELD }],
  });
  if (!values) return;
  const name = values.name.trim();
  if (!name || name === entry.name) return;
  try {
    await filesCall(session, 'rename', { method: 'POST', body: { path: entry.path, new_name: name } });
    host().toast('已重命名');
    await refresh(session);
  } catch (error) {
    toastError(error);
  }
}

export async function deleteItems(session, entries) {
  if (!entries.length) return;
  const files = filesState(session);
  const message = entries.length > 1
    ? `确定删除选中的 ${entries.length} 项？此操作不可恢复。`
    : `确定删除“${entries[0].name}”？此操作不可恢复。`;
  const ok = await host().confirmDialog('删除文件', message, '删除', true);
  if (!ok) return;
  try {
    await filesCall(session, 'delete', { method: 'POST', body: { paths: entries.map((entry) => entry.path) } });
    files.selected = [];
    host().toast(entries.length > 1 ? `已删除 ${entries.length} 项` : '已删除');
    await refresh(session, false);
  } catch (error) {
    toastError(error);
  }
}

export function putInClipboard(session, entries, op) {
  if (!entries.length) return;
  const files = filesState(session);
  files.clipboard = entries.map((entry) => entry.path);
  files.clipboardOp = op;
  host().toast(`${op === 'cut' ? '已剪切' : '已复制'} ${entries.length} 项，可在目标目录粘贴`);
}

export async function paste(session) {
  const files = filesState(session);
  if (!files.clipboard.length) {
    host().toast('剪贴板为空', 'error');
    return;
  }
  const move = files.clipboardOp === 'cut';
  const paths = files.clipboard.slice();
  try {
    await filesCall(session, move ? 'move' : 'copy', { method: 'POST', body: { paths, dest_dir: currentDir(files) } });
    host().toast(`${move ? '已移动' : '已复制'} ${paths.length} 项`);
    if (move) {
      files.clipboard = [];
      files.clipboardOp = '';
    }
    await refresh(session);
  } catch (error) {
    toastError(error);
  }
}

export async function copyFullPaths(entries) {
  const text = entries.map((entry) => entry.path).join('\n');
  try {
    await navigator.clipboard.writeText(text);
    host().toast(entries.length > 1 ? `已复制 ${entries.length} 个路径` : '已复制完整路径');
  } catch (error) {
    host().toast(`无法写入剪贴板：${error && error.message ? error.message : String(error)}`, 'error');
  }
}

export async function compressItems(session, entries) {
  if (!entries.length) return;
  const files = filesState(session);
  const values = await openForm({
    title: '压缩',
    description: `将 ${entries.length} 项压缩到当前目录。`,
    fields: [
      {
        name: 'name', label: '压缩包名称', required: true, placeholder: '自动添加扩展名',
        value: defaultArchiveName(entries.map((e) => e.name)),
      },
      {
        name: 'format', label: '格式', kind: 'select', value: 'zip',
        options: [['zip', 'ZIP (.zip)'], ['tar.gz', 'TAR.GZ (.tar.gz)']],
      },
    ],
  });
  if (!values) return;
  const name = values.name.trim();
  if (!name) return;
  try {
    const answer = (await filesCall(session, 'compress', {
      method: 'POST',
      body: { paths: entries.map((entry) => entry.path), dest_dir: currentDir(files), name, format: values.format },
    })) || {};
    host().toast(`已创建压缩包：${lastElement(answer.path) || name}`);
    await refresh(session);
  } catch (error) {
    toastError(error);
  }
}

export async function extractItem(session, entry) {
  const files = filesState(session);
  const base = withoutArchiveEnding(entry.name);
  const values = await openForm({
    title: `解压 ${entry.name}`,
    fields: [{ name: 'dest', label: '解压到', required: true, value: joinPath(currentDir(files), base || '解压文件') }],
  });
  if (!values) return;
  const dest = values.dest.trim();
  if (!dest) return;
  try {
    const answer = (await filesCall(session, 'extract', { method: 'POST', body: { path: entry.path, dest_dir: dest } })) || {};
    host().toast(`已解压到：${answer.path || dest}`);
    await refresh(session);
  } catch (error) {
    toastError(error);
  }
}

export async function editText(session, entry) {
  let answer;
  try {
    answer = (await filesCall(session, 'read', { query: { path: entry.path } })) || {};
  } catch (error) {
    toastError(error);
    return;
  }
  const path = String(answer.path || entry.path || '');
  const area = h('textarea', { className: 'tf-editor', rows: 18, spellcheck: 'false', name: 'content' });
  area.value = typeof answer.content === 'string' ? answer.content : '';
  const wrap = h('input', { type: 'checkbox', checked: true });
  wrap.addEventListener('change', () => area.classList.toggle('is-nowrap', !wrap.checked));
  const save = h('button', { type: 'submit', className: 'button primary' }, '保存');
  const form = h('form', { className: 'modal modal-wide tf-editor-modal', role: 'dialog', 'aria-modal': 'true' },
    h('header', { className: 'modal-header' }, h('div', { className: 'modal-heading' },
      h('h2', { className: 'modal-title' }, '编辑文件'),
      h('p', { className: 'modal-subtitle tf-editor-path' }, `${path} · ${formatBytes(answer.size ?? entry.size)}`)),
    h('label', { className: 'check-inline' }, wrap, h('span', null, '自动换行'))),
    h('div', { className: 'modal-body' }, area),
    h('footer', { className: 'modal-footer' },
      h('button', { type: 'button', className: 'button', 'data-modal-close': true }, '取消'), save));
  const { close } = host().openModal(form);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    host().setBusy(save, true, '保存中');
    try {
      await filesCall(session, 'write', { method: 'POST', body: { path, content: utf8Base64(area.value), b64: true } });
      close();
      host().toast('文件已保存');
      await refresh(session);
    } catch (error) {
      host().setBusy(save, false);
      toastError(error);
    }
  });
}

export async function showProperties(session, entry) {
  let stat;
  try {
    stat = (await filesCall(session, 'stat', { query: { path: entry.path } })) || {};
  } catch (error) {
    toastError(error);
    return;
  }
  const isDir = Boolean(stat.is_dir ?? entry.is_dir);
  const rows = [
    ['名称', stat.name ?? entry.name],
    ['类型', isDir ? '文件夹' : '文件'],
    ['完整路径', stat.path ?? entry.path],
  ];
  if (stat.is_symlink) {
    rows.push(['链接类型', stat.link_broken ? '软链接（目标不存在）' : '软链接'], ['链接目标', stat.link_target ?? '']);
  }
  if (isDir) {
    const counts = `${Number(stat.file_count) || 0} 个文件，${Number(stat.dir_count) || 0} 个文件夹`;
    rows.push(['总大小', formatBytes(stat.size)], ['包含', counts]);
  } else {
    rows.push(['大小', formatBytes(stat.size)]);
  }
  rows.push(['修改时间', stat.mod_time || '-'], ['权限', `${stat.mode ?? ''}（${stat.perm ?? ''}）`]);
  if (stat.owner) rows.push(['所有者', stat.owner]);
  infoDialog('属性', '远程文件信息', rows);
}

export async function editPermissions(session, entry) {
  let stat;
  try {
    stat = (await filesCall(session, 'stat', { query: { path: entry.path } })) || {};
  } catch (error) {
    toastError(error);
    return;
  }
  const files = filesState(session);
  const windowsLike = platformOf(String(stat.platform ?? '') || files.platform) === 'windows';
  const windows = String(stat.platform ?? '') === 'windows';
  let users = [];
  if (!windowsLike) {
    try {
      const answer = (await filesCall(session, 'users')) || {};
      users = Array.isArray(answer.users) ? answer.users.map(String) : [];
    } catch (_) {
      users = [];
    }
  }
  const owner = String(stat.owner ?? '');
  if (owner && !users.includes(owner)) users.push(owner);
  const isDir = Boolean(stat.is_dir ?? entry.is_dir);
  const fields = [{
    name: 'mode', label: '权限模式', required: true, value: permissionDigits(stat), pattern: '[0-7]{3}', maxLength: 3,
    title: '三位八进制数字，例如 755',
  }];
  if (!windows) {
    const options = [['', '（不修改所有者）'], ...users.map((u) => [u, u])];
    fields.push({ name: 'owner', label: '所有者', kind: 'select', value: '', options });
  }
  if (isDir) fields.push({ name: 'recursive', label: '应用到子目录', kind: 'checkbox', value: false });
  const values = await openForm({
    title: '设置权限',
    description: windows ? 'Windows 远端仅只读属性生效。' : '权限使用八进制模式，例如 755。',
    fields,
  });
  if (!values) return;
  const digits = values.mode.trim().padStart(3, '0');
  const special = windows ? 0 : specialBits(stat);
  const ownerChoice = values.owner || '';
  try {
    // A changed permission never drops the item's set-user-id, set-group-id
    // or sticky bit: they lead the mode when the item has any. A recursive
    // change spreads only the nine permission bits, so that no file below
    // picks them up, and the directory gets its own back afterwards.
    const recursive = Boolean(values.recursive);
    const own = special ? `${special}${digits}` : digits;
    await filesCall(session, 'chmod', {
      method: 'POST', body: { path: entry.path, mode: recursive ? digits : own, owner: ownerChoice, recursive },
    });
    if (recursive && special) {
      await filesCall(session, 'chmod', { method: 'POST', body: { path: entry.path, mode: own, owner: '', recursive: false } });
    }
    host().toast('权限已修改');
    await refresh(session);
  } catch (error) {
    toastError(error);
  }
}

export function downloadItems(session, entries) {
  const files = filesState(session);
  for (const entry of entries) {
    clickDownload(`/api${filesPath(session, 'download', { path: entry.path, root_id: files.rootID })}`, entry.path);
  }
}

export function openItem(session, entry) {
  if (entry.is_dir) return loadDirectory(session, entry.path);
  if (isArchive(entry.name)) return extractItem(session, entry);
  return editText(session, entry);
}

export function navigateTerminal(session, path) {
  const context = contextOf(session);
  if (typeof context.navigate === 'function' && path) context.navigate(path);
}

function setProgress(session, text) {
  const files = filesState(session);
  files.uploadProgress = text;
  const view = viewOf(session);
  if (view) {
    view.progress.textContent = text;
    view.progress.hidden = !text;
  }
}

function countText(skipped) {
  return skipped ? `，跳过 ${skipped} 个` : '';
}

// One batch at a time per panel; the target is the directory shown when the
// batch starts, whatever the user browses to meanwhile.
export async function uploadFiles(session, fileList) {
  const files = filesState(session);
  const list = Array.from(fileList || []);
  if (!list.length || files.uploadBusy) return;
  const dir = currentDir(files);
  const rootID = files.rootID;
  files.uploadBusy = true;
  let uploaded = 0;
  let skipped = 0;
  let cancelled = false;
  const policy = { all: '' };
  try {
    for (const file of list) {
      const onPart = (i, n) => setProgress(session, `正在上传 ${file.name} ${i}/${n}`);
      const uploadID = await sendFile(session, file, dir, rootID, onPart);
      const outcome = await finishFile(session, uploadID, rootID, policy, conflictDialog);
      if (outcome === 'cancelled') {
        cancelled = true;
        break;
      }
      if (outcome === 'skipped') skipped += 1;
      else uploaded += 1;
    }
    if (!cancelled) host().toast(`已上传 ${uploaded} 个文件${countText(skipped)}`);
    else if (uploaded || skipped) host().toast(`上传已取消，已完成 ${uploaded} 个文件${countText(skipped)}`);
    else host().toast('上传已取消');
  } catch (error) {
    toastError(error);
  } finally {
    files.uploadBusy = false;
    setProgress(session, '');
  }
  if ((uploaded || skipped) && currentDir(files) === dir) await refresh(session);
}
