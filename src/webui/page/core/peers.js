// How many sessions the other page scripts hold, zero while one is absent.
import { SSH, TERMINAL, callOptional } from './host-contract.js';

function countOf(name, member) {
  const value = Number(callOptional(name, member));
  return Number.isFinite(value) && value > 0 ? value : 0;
}

export function terminalCount() {
  return countOf(TERMINAL, 'count');
}

export function sshShellCount() {
  return countOf(SSH, 'shellCount');
}
