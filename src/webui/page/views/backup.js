// Configuration backup export and import (not built yet).
import { toast } from '../ui/toast.js';

const NOT_READY_TEXT = '该功能尚未提供。';

function notReady() {
  toast(NOT_READY_TEXT, 'error');
}

export function openConfigExport() {
  notReady();
}

export function openConfigImport() {
  notReady();
}
