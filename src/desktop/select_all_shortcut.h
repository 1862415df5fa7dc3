// Ctrl+Shift+A inside a focused terminal of the page selects the terminal's
// text once, however long the key repeats; the key never reaches the page
// then (it would select the whole document).
#pragma once

namespace tavix::desktop {

enum class KeyDecision { PassOn, Swallow, SelectAll };

struct KeyEvent {
  bool press = true;  // false for a release
  bool isA = false;   // the A key, whatever the case
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
};

class SelectAllShortcut {
 public:
  KeyDecision onKey(const KeyEvent& key, bool terminalFocused);
  // The terminal lost the focus: a pending key-up is no longer ours.
  void reset() { keyDown_ = false; }
  bool keyDown() const { return keyDown_; }

 private:
  bool keyDown_ = false;
};

}  // namespace tavix::desktop
