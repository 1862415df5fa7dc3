// The panels over a workspace frame: the connection steps while a desktop
// loads or fails, and the cover shown while a resumed desktop repaints.
import { icon, labelledButton } from '../core/dom.js';
import { refreshIcons } from '../core/icons.js';
import { views } from '../core/views.js';

const REMOTE_CONNECTION_STEPS = [
  ['prepare', '检查本机会话状态'],
  ['authenticate', '验证并登录远程 Tavix'],
  ['proxy', '建立远程安全访问会话'],
  ['workspace', '加载远程工作区'],
];

export const REMOTE_STEP_IDS = REMOTE_CONNECTION_STEPS.map(([id]) => id);
const REMOTE_STEP_WORDS = { complete: '完成', active: '进行中', pending: '等待', failed: '失败' };
const REMOTE_LOADING_FADE_MS = 900;
const REMOTE_LOADING_REMOVE_MS = REMOTE_LOADING_FADE_MS + 500;
const REMOTE_LOADING_FINISH_DELAY_MS = 420;
const REMOTE_RESUME_FADE_MS = 600;
const REMOTE_TITLE_FADE_MS = 260;

// ----- Loading panel -----

export function createRemoteLoading(session) {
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
  const retry = labelledButton('button primary', 'rotate-cw', '重新连接', () => views.reconnectSession(session.id));
  const closeButton = labelledButton('button', 'x', '关闭标签', () => views.closeTab(session.id));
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

export function setStepState(loadingState, id, stepState) {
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

export function setLoadingTitle(loadingState, text) {
  const title = loadingState.title;
  if (title.textContent === text) return;
  title.textContent = text;
  title.classList.remove('is-entering');
  // Restart the short fade-in for the new text.
  void title.offsetWidth;
  title.classList.add('is-entering');
  window.setTimeout(() => title.classList.remove('is-entering'), REMOTE_TITLE_FADE_MS);
}

export function setRemoteLoadingStep(session, step, title) {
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

export function removeRemoteLoading(session) {
  const desktop = session.desktop;
  if (!desktop || !desktop.loadingState) return;
  const loadingState = desktop.loadingState;
  if (loadingState.removeTimer) window.clearTimeout(loadingState.removeTimer);
  loadingState.removeTimer = 0;
  loadingState.element.remove();
  desktop.loading = null;
  desktop.loadingState = null;
}

export function finishRemoteLoading(session) {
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

// ----- Resume loader -----

export function createResumeLoader(desktop) {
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

export function hideResumeLoader(loader, fade) {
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
