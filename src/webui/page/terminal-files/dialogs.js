// Dialogs of the files panel, built on the page's one modal. Every remote
// name, path and message goes in as text.
import { h } from '../core/dom.js';
import { host } from './host.js';

function heading(title, description) {
  return h('header', { className: 'modal-header' }, h('div', { className: 'modal-heading' },
    h('h2', { className: 'modal-title' }, title),
    description ? h('p', { className: 'modal-subtitle' }, description) : null));
}

function fieldControl(field) {
  const common = {
    name: field.name,
    required: Boolean(field.required),
    maxlength: field.maxLength || null,
    placeholder: field.placeholder || null,
    pattern: field.pattern || null,
    title: field.title || null,
    min: field.min ?? null,
    max: field.max ?? null,
    step: field.step ?? null,
    inputmode: field.inputMode || null,
    spellcheck: 'false',
  };
  if (field.kind === 'select') {
    const select = h('select', { name: field.name, required: Boolean(field.required) },
      (field.options || []).map(([value, label]) => h('option', { value }, label)));
    select.value = String(field.value ?? '');
    return select;
  }
  if (field.kind === 'textarea') {
    const area = h('textarea', { ...common, rows: field.rows || 4, className: field.className || null });
    area.value = String(field.value ?? '');
    return area;
  }
  if (field.kind === 'checkbox') return h('input', { type: 'checkbox', name: field.name, checked: Boolean(field.value) });
  return h('input', { ...common, type: field.kind === 'number' ? 'number' : 'text', value: String(field.value ?? '') });
}

// Fields: { name, label, kind: text | number | select | checkbox | textarea,
// value, placeholder, required, maxLength, pattern, min, max, step, options,
// rows, hint }; { kind: 'custom', name, render } draws its own row, whose
// control of that name gives the value; { kind: 'static', node } is only
// shown. Answers the values by name (check boxes as booleans), or null when
// closed.
export function openForm({ title, description, submitLabel = '确定', fields, className, extra, onOpen }) {
  return new Promise((resolve) => {
    let answered = false;
    const controls = [];
    const rows = fields.map((field) => {
      if (field.kind === 'static') return field.node;
      if (field.kind === 'custom') {
        const row = field.render();
        controls.push([field, row.querySelector(`[name="${CSS.escape(field.name)}"]`)]);
        return row;
      }
      const control = fieldControl(field);
      controls.push([field, control]);
      if (field.kind === 'checkbox') {
        return h('label', { className: 'check-inline tf-form-check' }, control, h('span', null, field.label));
      }
      return h('label', { className: 'field' }, h('span', { className: 'field-label' }, field.label), control,
        field.hint ? h('span', { className: 'field-help' }, field.hint) : null);
    });
    const form = h('form', { className: `modal tf-form ${className || 'modal-compact'}`, role: 'dialog', 'aria-modal': 'true' },
      heading(title, description),
      h('div', { className: 'modal-body tf-form-body' }, extra || null, rows),
      h('footer', { className: 'modal-footer' },
        h('button', { type: 'button', className: 'button', 'data-modal-close': true }, '取消'),
        h('button', { type: 'submit', className: 'button primary', 'data-form-submit': true }, submitLabel)));
    const { close } = host().openModal(form, { onClose: () => { if (!answered) resolve(null); } });
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      if (!form.reportValidity()) return;
      const values = {};
      for (const [field, control] of controls) {
        if (!control) continue;
        values[field.name] = control.type === 'checkbox' ? control.checked : control.value;
      }
      answered = true;
      resolve(values);
      close();
    });
    window.requestAnimationFrame(() => {
      const first = controls.find(([, control]) => control && control.type !== 'checkbox');
      if (first) {
        first[1].focus();
        if (typeof first[1].select === 'function') first[1].select();
      }
      if (onOpen) onOpen(form);
    });
  });
}

function choiceButton(action, label, className, choose) {
  return h('button', { type: 'button', className, 'data-conflict': action, onclick: () => choose(action) }, label);
}

// The choice for an upload whose name exists at the target: "skip", "keep",
// "replace" or "cancel", and whether later conflicts take the same choice.
export function conflictDialog(name, isDir) {
  return new Promise((resolve) => {
    let answered = false;
    const all = h('input', { type: 'checkbox', name: 'apply_all' });
    const choose = (action) => {
      answered = true;
      resolve({ action, applyAll: all.checked });
      close();
    };
    const replace = h('button', {
      type: 'button',
      className: 'button danger',
      'data-conflict': 'replace',
      disabled: isDir,
      title: isDir ? '同名目录不能直接替换' : null,
      onclick: () => choose('replace'),
    }, '替换');
    const dialog = h('div', { className: 'modal modal-compact tf-conflict', role: 'alertdialog', 'aria-modal': 'true' },
      heading('目标位置已有同名项目', '选择本次上传的处理方式。'),
      h('div', { className: 'modal-body tf-form-body' },
        h('p', { className: 'confirm-message' }, '目标目录中已存在：', h('strong', { className: 'tf-conflict-name' }, name)),
        h('p', { className: 'field-help' }, isDir ? '同名目录不能直接替换，可以跳过或保留两者。' : '替换会覆盖目标位置中的同名文件。'),
        h('label', { className: 'check-inline' }, all, h('span', null, '后续同名项目按相同方式处理'))),
      h('footer', { className: 'modal-footer' },
        choiceButton('cancel', '取消', 'button', choose),
        choiceButton('skip', '跳过', 'button', choose),
        choiceButton('keep', '保留两者', 'button primary', choose),
        replace));
    const { close } = host().openModal(dialog, {
      onClose: () => {
        if (!answered) resolve({ action: 'cancel', applyAll: false });
      },
    });
  });
}

// A dialog of label and value rows.
export function infoDialog(title, description, rows) {
  const list = h('dl', { className: 'tf-info' }, rows.flatMap(([label, value]) => [
    h('dt', null, label), h('dd', null, String(value ?? '')),
  ]));
  host().openModal(h('div', { className: 'modal modal-compact', role: 'dialog', 'aria-modal': 'true' },
    heading(title, description),
    h('div', { className: 'modal-body' }, list),
    h('footer', { className: 'modal-footer' },
      h('button', { type: 'button', className: 'button primary', 'data-modal-close': true }, '关闭'))));
}
