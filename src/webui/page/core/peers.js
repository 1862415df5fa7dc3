// The other page scripts (terminal, SSH, file manager, permission editor),
// reached through their globals. Their members are optional: a script that
// failed to load must not take the shell down with it.

export function optionalMember(globalName, member) {
  const owner = window[globalName];
  if (!owner || typeof owner[member] !== 'function') return null;
  return owner[member].bind(owner);
}

export function callOptional(globalName, member, ...args) {
  const fn = optionalMember(globalName, member);
  if (!fn) return undefined;
  try {
    return fn(...args);
  } catch (error) {
    console.warn(`${globalName}.${member} failed`, error);
    return undefined;
  }
}

function countOf(globalName, member) {
  const value = Number(callOptional(globalName, member));
  return Number.isFinite(value) && value > 0 ? value : 0;
}

export function terminalCount() {
  return countOf('TavixTerminal', 'count');
}

export function sshShellCount() {
  return countOf('TavixSSH', 'shellCount');
}
