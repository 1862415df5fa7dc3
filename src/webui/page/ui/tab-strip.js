// The top tab strip holds more tabs than a small window shows. It scrolls
// sideways; a mouse wheel without a sideways axis scrolls it too, and the
// selected tab is brought into sight whenever the selection moves.
import { $ } from '../core/dom.js';

export function revealActiveTab() {
  const strip = $('tab-strip');
  const active = strip && strip.querySelector('.is-active[role="tab"]');
  if (active) active.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

function onStripWheel(event) {
  const strip = event.currentTarget;
  if (strip.scrollWidth <= strip.clientWidth) return;
  if (Math.abs(event.deltaX) >= Math.abs(event.deltaY)) return;
  const lineHeight = 16;
  const step = event.deltaMode === WheelEvent.DOM_DELTA_LINE ? event.deltaY * lineHeight : event.deltaY;
  const before = strip.scrollLeft;
  strip.scrollLeft += step;
  // Only a strip that moved keeps the wheel; at its ends the page gets it.
  if (strip.scrollLeft !== before) event.preventDefault();
}

export function bindTabStrip() {
  const strip = $('tab-strip');
  if (strip) strip.addEventListener('wheel', onStripWheel, { passive: false });
}
