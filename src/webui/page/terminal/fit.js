// Fitting the emulator to its surface.

export function refit(session) {
  if (!session || session.manualClose || !session.fit || !session.pane || session.pane.hidden) return;
  try {
    session.fit.fit();
  } catch (_) {
    // A surface without size (hidden view) is fitted when shown.
  }
}
