// Uploads to the remote file service: each file in parts of 8 MiB, then the
// finish call, which may answer that the name exists at the target and ask
// what to do about it.
import { filesCall, filesPath } from './host.js';
import { MAX_FINISH_ROUNDS, PART_SIZE, partCount } from './paths.js';

function base64Of(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result || '');
      const comma = text.indexOf(',');
      resolve(comma >= 0 ? text.slice(comma + 1) : '');
    };
    reader.onerror = () => reject(reader.error || new Error('无法读取本地文件'));
    reader.readAsDataURL(blob);
  });
}

// The error of a refused form post. The launcher answers JSON; with
// `textAsMessage`, a reply that is not JSON is itself the message.
export async function replyError(response, { textAsMessage = false } = {}) {
  let payload = null;
  let text = '';
  try {
    text = await response.text();
    payload = text ? JSON.parse(text) : null;
  } catch (_) {
    payload = null;
  }
  const object = payload && typeof payload === 'object' ? payload : {};
  const fallback = textAsMessage && payload === null && text.trim() ? text.trim() : `上传失败，HTTP ${response.status}`;
  const message = (typeof object.error === 'string' && object.error)
    || (typeof object.message === 'string' && object.message)
    || fallback;
  const error = new Error(message);
  error.code = typeof object.code === 'string' && object.code ? object.code : 'request_failed';
  error.status = response.status;
  if (object.detail !== undefined) error.detail = object.detail;
  return error;
}

// A form posted straight with the page's cookies (the launcher's API helper
// speaks JSON); answers the parsed reply, null when it is not JSON.
export async function postForm(url, form, options = {}) {
  let response;
  try {
    response = await fetch(url, {
      method: 'POST',
      body: form,
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { Accept: 'application/json' },
    });
  } catch (_) {
    throw new Error('本机管理器服务暂时无法连接。');
  }
  if (!response.ok) throw await replyError(response, options);
  try {
    return await response.json();
  } catch (_) {
    return null;
  }
}

// One part of an upload.
async function sendPart(session, fields) {
  const form = new FormData();
  for (const [key, value] of Object.entries(fields)) {
    if (value !== undefined) form.append(key, value);
  }
  const payload = await postForm(`/api${filesPath(session, 'upload')}`, form);
  const data = payload && typeof payload === 'object' ? payload : {};
  const inner = data.data && typeof data.data === 'object' ? data.data : {};
  return String(inner.upload_id || data.upload_id || '');
}

// Sends every part of one file; answers the upload id.
export async function sendFile(session, file, dir, rootID, onPart) {
  const total = partCount(file.size);
  let uploadID = '';
  for (let part = 0; part < total; part++) {
    onPart(part + 1, total);
    const data = await base64Of(file.slice(part * PART_SIZE, Math.min(file.size, (part + 1) * PART_SIZE)));
    const fields = {
      upload_id: uploadID,
      dir,
      name: file.name,
      part_no: String(part),
      parts_total: String(total),
      total_size: String(file.size),
      b64: '1',
      data,
    };
    if (rootID) fields.root_id = rootID;
    uploadID = (await sendPart(session, fields)) || uploadID;
  }
  if (!uploadID) throw new Error('远端未返回上传任务编号');
  return uploadID;
}

// The finish loop of one sent file. `choose(name, isDir)` asks the user and
// answers { action, applyAll }; `policy.all` is the batch's apply-to-all
// action. Answers "uploaded", "skipped" or "cancelled".
export async function finishFile(session, uploadID, rootID, policy, choose) {
  let action = '';
  for (let round = 0; round < MAX_FINISH_ROUNDS; round++) {
    const body = { upload_id: uploadID, action };
    if (rootID) body.root_id = rootID;
    const answer = (await filesCall(session, 'upload/finish', { method: 'POST', body })) || {};
    if (!answer.conflict) {
      if (action === 'cancel') return 'cancelled';
      return answer.skipped || action === 'skip' ? 'skipped' : 'uploaded';
    }
    const isDir = Boolean(answer.is_dir);
    let choice;
    if (policy.all && !(policy.all === 'replace' && isDir)) {
      choice = policy.all;
    } else {
      const picked = await choose(String(answer.name ?? ''), isDir);
      choice = picked && picked.action ? picked.action : 'cancel';
      if (choice !== 'cancel' && picked.applyAll) policy.all = choice;
    }
    if (choice === 'cancel' || choice === 'skip') {
      const end = { upload_id: uploadID, action: choice };
      if (rootID) end.root_id = rootID;
      await filesCall(session, 'upload/finish', { method: 'POST', body: end });
      return choice === 'cancel' ? 'cancelled' : 'skipped';
    }
    action = choice;
  }
  throw new Error('上传冲突处理次数过多，请稍后重试');
}
