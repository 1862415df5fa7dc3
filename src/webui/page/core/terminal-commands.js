// The launcher's saved terminal commands, one list for every terminal. Every
// save announces the saved list with the window event
// "tavix:global-commands-updated" (detail.commands), so the quick-command
// lists of open remote and SSH terminals stay in step.
import { api } from './api.js';

export const GLOBAL_COMMANDS_EVENT = 'tavix:global-commands-updated';

export async function loadGlobalCommands(request = api) {
  const data = await request('/terminal/commands');
  return Array.isArray(data && data.commands) ? data.commands : [];
}

// Saves the whole list; resolves to the list as the launcher saved it.
export async function saveGlobalCommands(commands, request = api, target = globalThis) {
  const data = await request('/terminal/commands', { method: 'PUT', body: { commands } });
  const saved = Array.isArray(data && data.commands) ? data.commands : [];
  if (target && typeof target.dispatchEvent === 'function') {
    target.dispatchEvent(new CustomEvent(GLOBAL_COMMANDS_EVENT, { detail: { commands: saved } }));
  }
  return saved;
}
