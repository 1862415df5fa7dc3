// Puts the focus into the lock screen's PIN field when the page has one.
import { HOST, callOptional } from '../page/core/host-contract.js';

export default function focusLockPIN() {
  try {
    callOptional(HOST, 'focusLockPIN');
  } catch (_) {}
}
