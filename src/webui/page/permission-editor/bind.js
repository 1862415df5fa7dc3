// Keeps a mode field's input, its "rwx" reading and its matrix in step.
import { matrixOfTyped, modeFromMatrix, rwxText } from './mode.js';

function showMatrix(editor, digits) {
  editor.querySelectorAll('.permission-check').forEach((box) => {
    const digit = digits[Number(box.getAttribute('data-permission-class'))] || 0;
    box.checked = Boolean(digit & Number(box.getAttribute('data-permission-bit')));
  });
}

function matrixDigits(editor) {
  const digits = [0, 0, 0];
  editor.querySelectorAll('.permission-check').forEach((box) => {
    if (box.checked) digits[Number(box.getAttribute('data-permission-class'))] += Number(box.getAttribute('data-permission-bit'));
  });
  return digits;
}

function bindOne(editor, input) {
  const reading = editor.querySelector('[data-permission-rwx]');
  const fromInput = () => {
    const digits = matrixOfTyped(input.value);
    if (!digits) return;
    showMatrix(editor, digits);
    if (reading) reading.textContent = rwxText(input.value);
  };
  input.addEventListener('input', fromInput);
  editor.querySelectorAll('.permission-check').forEach((box) => {
    box.addEventListener('change', () => {
      input.value = modeFromMatrix(input.value, matrixDigits(editor));
      fromInput();
    });
  });
  fromInput();
}

export function bind(form, fields) {
  if (!form) return;
  for (const field of fields || []) {
    if (!field || field.type !== 'permissions') continue;
    const name = String(field.name ?? '');
    const editor = Array.from(form.querySelectorAll('[data-permission-editor]'))
      .find((element) => element.getAttribute('data-permission-editor') === name);
    const input = editor ? editor.querySelector('.permission-input') : null;
    if (input) bindOne(editor, input);
  }
}
