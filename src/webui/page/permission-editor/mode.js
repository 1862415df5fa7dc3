// Unix permission modes as the page writes them: three octal digits, or four
// when a leading digit holds the set-user-id, set-group-id and sticky bits.

export const CLASSES = Object.freeze([
  Object.freeze({ key: 'owner', label: '所有者', hint: '文件所有者' }),
  Object.freeze({ key: 'group', label: '用户组', hint: '所属用户组' }),
  Object.freeze({ key: 'others', label: '其他用户', hint: '其他用户' }),
]);

export const BITS = Object.freeze([
  Object.freeze({ value: 4, label: '读取', letter: 'r' }),
  Object.freeze({ value: 2, label: '写入', letter: 'w' }),
  Object.freeze({ value: 1, label: '执行', letter: 'x' }),
]);

const OCTAL_MODE = /^[0-7]{3,4}$/;
const RWX_TEXT = /^[rwxsStT-]{9}$/;

export function isOctalMode(text) {
  return OCTAL_MODE.test(String(text ?? ''));
}

// "drwxr-sr-x" and the like: the special bits only show as letters in the
// execute places, so they are dropped rather than guessed.
function fromRwx(text) {
  let digits = '';
  for (let at = 0; at < 9; at += 3) {
    const [read, write, exec] = text.slice(at, at + 3);
    digits += String((read === 'r' ? 4 : 0) + (write === 'w' ? 2 : 0) + ('xst'.includes(exec) ? 1 : 0));
  }
  return digits;
}

export function normalizeMode(value, fallback = '755') {
  if (typeof value === 'number' && Number.isFinite(value) && value >= 0) {
    return Math.floor(value).toString(8).padStart(3, '0').slice(-4);
  }
  let text = String(value ?? '').trim();
  const prefixed = /^0o([0-7]{3,4})$/i.exec(text);
  if (prefixed) text = prefixed[1];
  if (isOctalMode(text)) return text.length === 4 && text[0] === '0' ? text.slice(1) : text;
  const tail = text.slice(-9);
  if (RWX_TEXT.test(tail)) return fromRwx(tail);
  return fallback;
}

// The matrix bits of a mode text: one number 0-7 per class.
export function classDigits(mode) {
  return Array.from(String(mode).slice(-3), Number);
}

export function rwxText(value) {
  return classDigits(normalizeMode(value, '755'))
    .map((digit) => BITS.map((bit) => (digit & bit.value ? bit.letter : '-')).join(''))
    .join('');
}

// The matrix a typed text asks for, or null while the text is no mode yet
// (the matrix then stays as it was).
export function matrixOfTyped(text) {
  return isOctalMode(text) ? classDigits(text) : null;
}

// The value after a check box changed: a typed special digit stays in front
// of the three digits the boxes now show.
export function modeFromMatrix(current, digits) {
  const special = isOctalMode(current) && String(current).length === 4 ? String(current)[0] : '';
  return `${special}${digits.join('')}`;
}
