// Keyboard moves inside a menu, shared by the page's menus: the index of
// the item a key goes to from `index` among `count` items, or -1.
export function menuKeyTarget(key, index, count) {
  if (!count) return -1;
  if (key === 'ArrowDown') return (index + 1) % count;
  if (key === 'ArrowUp') return index <= 0 ? count - 1 : index - 1;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return -1;
}
