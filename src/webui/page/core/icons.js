// Icons are placeholders with a data-lucide name until the icon library
// draws them as SVG.
import { icon } from './dom.js';

const ICON_STROKE_WIDTH = 1.9;

// Draws every element that still waits for its icon. Drawn icons are SVG
// elements and keep their data-lucide attribute, so they are skipped.
export function refreshIcons() {
  const library = window.lucide;
  if (!library || typeof library.createElement !== 'function' || !library.icons) return;
  document.querySelectorAll('[data-lucide]').forEach((el) => {
    if (el.namespaceURI === 'http://www.w3.org/2000/svg') return;
    const name = el.getAttribute('data-lucide') || '';
    const key = name.replace(/(^|[-_\s])([a-z0-9])/gi, (_, __, ch) => ch.toUpperCase());
    const node = library.icons[key];
    if (!node) return;
    const [tag, attrs, children] = node;
    const extraClass = el.getAttribute('class') || '';
    const svg = library.createElement([tag, {
      ...attrs,
      'stroke-width': ICON_STROKE_WIDTH,
      'data-lucide': name,
      'aria-hidden': 'true',
      focusable: 'false',
      class: `lucide lucide-${name}${extraClass ? ` ${extraClass}` : ''}`,
    }, children]);
    if (el.parentNode) el.parentNode.replaceChild(svg, el);
  });
}

export function replaceIcon(container, name) {
  if (!container) return;
  const current = container.querySelector('[data-lucide]');
  if (current && current.getAttribute('data-lucide') === name) return;
  container.replaceChildren(icon(name));
}
