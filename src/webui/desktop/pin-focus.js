// Puts the focus into the lock screen's PIN field when the page has one.
export default function focusLockPIN() {
  try {
    const host = window.TavixHost;
    if (host && typeof host.focusLockPIN === 'function') host.focusLockPIN();
  } catch (_) {}
}
