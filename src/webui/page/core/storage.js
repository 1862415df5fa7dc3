// Choices remembered in local storage; a refusal (private mode, full quota)
// just forgets them.

export function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

export function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (_) {
    // Private mode or a full quota: the choice just is not remembered.
  }
}
