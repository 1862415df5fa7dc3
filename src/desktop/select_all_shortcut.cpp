#include "desktop/select_all_shortcut.h"

namespace tavix::desktop {

KeyDecision SelectAllShortcut::onKey(const KeyEvent& key, bool terminalFocused) {
  // System keys (with Alt) always reach their target.
  if (!key.isA || !terminalFocused || key.alt) return KeyDecision::PassOn;
  if (key.press) {
    if (!key.ctrl || !key.shift) return KeyDecision::PassOn;
    if (keyDown_) return KeyDecision::Swallow;  // auto-repeat
    keyDown_ = true;
    return KeyDecision::SelectAll;
  }
  if (!keyDown_) return KeyDecision::PassOn;
  keyDown_ = false;
  return KeyDecision::Swallow;
}

}  // namespace tavix::desktop
