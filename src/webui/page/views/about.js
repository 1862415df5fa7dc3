// The about dialog.
import { state } from '../core/state.js';
import { openModal } from '../ui/modal.js';

export function openAbout() {
  const { modal } = openModal(`
    <div class="modal modal-compact about-modal" role="dialog" aria-modal="true" aria-labelledby="about-title">
      <div class="modal-body about-body">
        <img class="about-icon" src="/icon.png" alt="" width="72" height="72">
        <h2 id="about-title" class="about-title">Tavix</h2>
        <p class="about-version"></p>
      </div>
      <footer class="modal-footer about-footer">
        <button type="button" class="button primary" data-modal-close>关闭</button>
      </footer>
    </div>`);
  const version = state.status && state.status.version ? String(state.status.version) : '';
  modal.querySelector('.about-version').textContent = version ? `Tavix 管理器 v${version}` : 'Tavix 管理器';
  window.requestAnimationFrame(() => {
    const button = modal.querySelector('[data-modal-close]');
    if (button) button.focus();
  });
}
