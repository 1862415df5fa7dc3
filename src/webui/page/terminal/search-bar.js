// The search bar over the active terminal.
import { h, icon, refreshIcons } from './host.js';
import { SEARCH_DECORATIONS } from './emulator.js';

const OPTIONS = Object.freeze({ caseSensitive: false, regex: false, wholeWord: false, decorations: SEARCH_DECORATIONS });

export function buildSearchBar(session) {
  const field = h('input', {
    type: 'search', className: 'terminal-search-field', placeholder: '查找终端内容', 'aria-label': '查找终端内容',
  });
  const find = (previous) => {
    const term = field.value;
    if (!term || !session.search) return;
    if (previous) session.search.findPrevious(term, OPTIONS);
    else session.search.findNext(term, OPTIONS);
  };
  const close = () => {
    bar.hidden = true;
    field.value = '';
    if (session.search) session.search.clearDecorations();
    if (session.terminal) session.terminal.focus();
  };
  const button = (name, label, onclick) => h('button', {
    type: 'button', className: 'icon-button terminal-search-button', title: label, 'aria-label': label, onclick,
  }, icon(name));
  const bar = h('div', { className: 'terminal-search', role: 'search', hidden: true },
    field,
    button('chevron-up', '上一个匹配', () => find(true)),
    button('chevron-down', '下一个匹配', () => find(false)),
    button('x', '关闭查找', close));
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      find(event.shiftKey);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close();
    }
  });
  field.addEventListener('input', () => {
    if (!field.value && session.search) session.search.clearDecorations();
  });
  session.searchBar = { bar, field, close };
  return bar;
}

export function openSearch(session) {
  if (!session || !session.searchBar) return;
  session.searchBar.bar.hidden = false;
  refreshIcons();
  session.searchBar.field.focus();
  session.searchBar.field.select();
}
