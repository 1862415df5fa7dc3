// Numbers of the terminal view that need no page: the reconnect back-off and
// the side panel's width range.

export const MAX_RECONNECT_DELAY = 10000;
const FIRST_RECONNECT_DELAY = 1000;

// 1, 2, 4, 8, 10, 10 … seconds for the attempts 0, 1, 2, …
export function reconnectDelay(attempt) {
  const step = Math.min(Math.max(0, Math.floor(Number(attempt) || 0)), 4);
  return Math.min(MAX_RECONNECT_DELAY, FIRST_RECONNECT_DELAY * 2 ** step);
}

export const SIDEPANEL_DEFAULT = { width: 360, min: 300 };
export const SIDEPANEL_NARROW = { width: 320, min: 280 };
const NARROW_WINDOW = 1020;

export function sidePanelDefaults(windowWidth) {
  return windowWidth <= NARROW_WINDOW ? SIDEPANEL_NARROW : SIDEPANEL_DEFAULT;
}

// The side panel may take at most 60 % of its session's panel; on a narrow
// one the minimum gives way to that.
export function sidePanelRange(paneWidth, styleMin) {
  const max = Math.max(1, Math.floor((Number(paneWidth) || 0) * 0.6));
  return { min: Math.min(styleMin, max), max };
}

export function clampWidth(width, range) {
  const value = Number(width);
  if (!Number.isFinite(value)) return range.max;
  return Math.min(range.max, Math.max(range.min, value));
}

// A stored width: whole positive pixels, anything else counts as none.
export function parseStoredWidth(text) {
  if (typeof text !== 'string' || !/^\d+$/.test(text.trim())) return null;
  const value = Number(text.trim());
  return value > 0 ? value : null;
}
