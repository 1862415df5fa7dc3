// Entry of the page script "permission-editor.js": the Unix permission mode
// field of the SSH file panel's dialog. It shares no module state with the
// other scripts; they find it through the host contract and treat it as
// optional.
import { PERMISSION_EDITOR, publish } from './core/host-contract.js';
import { bind } from './permission-editor/bind.js';
import { renderField } from './permission-editor/field.js';
import { normalizeMode } from './permission-editor/mode.js';

publish(PERMISSION_EDITOR, {
  normalizeMode: (value, fallback = '755') => normalizeMode(value, fallback),
  renderField: (field) => renderField(field || {}),
  bind: (form, fields) => bind(form, fields),
});
