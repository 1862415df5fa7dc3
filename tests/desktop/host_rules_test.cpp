// The host's rules apart from the web view: page messages, links for the
// default browser, the debug port and Ctrl+Shift+A.
#include <gtest/gtest.h>

#include "desktop/debug_port.h"
#include "desktop/external_url.h"
#include "desktop/host_message.h"
#include "desktop/page_scripts.h"
#include "desktop/select_all_shortcut.h"

namespace tavix::desktop {
namespace {

// Checks the host's decisions as plain function calls, mostly from tables of input and expected
// result. The parsers for messages, links and the debug port keep nothing between calls, so their
// rows can stand in any order. SelectAllShortcut remembers a held key, so its tests depend on the
// sequence of events. The page scripts are only searched for expected text and are not run.
TEST(HostMessages, FocusMessagesAreComparedWholeAndLinksKeepTheirText) {
  struct Case {
    const char* text;
    HostMessageKind kind;
    const char* url;
  };
  // A focus message must match to the last character, so a trailing blank is enough to have it
  // ignored. For open-external only the prefix is matched, with case, and the rest is passed on
  // unjudged, even when it is empty.
  const Case cases[] = {
      {"tavix:terminal-focus:1", HostMessageKind::TerminalFocusOn, ""},
      {"tavix:terminal-focus:0", HostMessageKind::TerminalFocusOff, ""},
      {"tavix:terminal-focus:1 ", HostMessageKind::Ignored, ""},
      {"tavix:terminal-focus:2", HostMessageKind::Ignored, ""},
      {"tavix:terminal-focus:", HostMessageKind::Ignored, ""},
      {"tavix:open-external:https://example.com/a", HostMessageKind::OpenExternal, "https://example.com/a"},
      {"tavix:open-external:", HostMessageKind::OpenExternal, ""},
      {"TAVIX:open-external:https://example.com/", HostMessageKind::Ignored, ""},
      {"", HostMessageKind::Ignored, ""},
  };
  for (const auto& c : cases) {
    const auto m = parseHostMessage(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    EXPECT_EQ(m.url, c.url) << c.text;
  }
}

TEST(ExternalLinks, OnlyHttpAndHttpsWithAHostLeave) {
  struct Case {
    const char* text;
    const char* result;  // nullptr: refused with error
    const char* error;
  };
  // Blanks around the link are trimmed and the scheme comes back in lower case, while the host and
  // path keep their case. The scheme is judged before the host: the mailto link has no host
  // either, yet it gets the scheme error.
  const Case cases[] = {
      {"https://example.com/path?q=1", "https://example.com/path?q=1", nullptr},
      {"  http://example.com:8080/  ", "http://example.com:8080/", nullptr},
      {"HTTPS://Example.com/A", "https://Example.com/A", nullptr},
      {"javascript:alert(1)", nullptr, "external URL scheme must be http or https"},
      {"file:///etc/passwd", nullptr, "external URL scheme must be http or https"},
      {"mailto:a@example.com", nullptr, "external URL scheme must be http or https"},
      {"http://", nullptr, "external URL must include a host"},
      {"https:///path", nullptr, "external URL must include a host"},
      {"", nullptr, "parse external URL: "},
      {"not a url", nullptr, "parse external URL: "},
  };
  for (const auto& c : cases) {
    auto r = validateExternalURL(c.text);
    if (c.result) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r) << c.text;
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      // The parse errors may therefore go on with any detail.
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.text << ": " << r.error().message();
    }
  }
}

TEST(DebugPort, OnlyAnIntegerFromOneTo65535) {
  struct Case {
    std::optional<std::string_view> value;
    DebugPortState state;
    std::uint16_t port;
  };
  // Blank counts as unset, not as invalid, and blanks around a number are dropped. Otherwise the
  // whole value must be a plain decimal number: extra text, a hex prefix and leading zeros are
  // refused even where a port could be read from them. Unset and Invalid both give port 0, so only
  // the state tells them apart.
  const Case cases[] = {
      {std::nullopt, DebugPortState::Unset, 0}, {"", DebugPortState::Unset, 0},
      {"  ", DebugPortState::Unset, 0},         {"9222", DebugPortState::Valid, 9222},
      {" 1 ", DebugPortState::Valid, 1},        {"65535", DebugPortState::Valid, 65535},
      {"0", DebugPortState::Invalid, 0},        {"65536", DebugPortState::Invalid, 0},
      {"-1", DebugPortState::Invalid, 0},       {"9222 --inspect", DebugPortState::Invalid, 0},
      {"0x10", DebugPortState::Invalid, 0},     {"0009222", DebugPortState::Invalid, 0},
  };
  for (const auto& c : cases) {
    const auto p = parseDebugPort(c.value);
    EXPECT_EQ(p.state, c.state) << (c.value ? *c.value : "unset");
    EXPECT_EQ(p.port, c.port) << (c.value ? *c.value : "unset");
  }
}

TEST(SelectAllShortcut, HeldKeySelectsOnceAndItsKeyUpIsSwallowed) {
  // The flags are, in order, key down, the A key, Ctrl, Shift and Alt, as the rows of the next
  // test show.
  const KeyEvent down{true, true, true, true, false};
  const KeyEvent up{false, true, true, true, false};
  SelectAllShortcut s;
  EXPECT_EQ(s.onKey(down, true), KeyDecision::SelectAll);
  // Auto-repeat sends more key-downs while the key is held. They must neither select again nor
  // reach the page.
  for (int repeat = 0; repeat < 5; ++repeat) EXPECT_EQ(s.onKey(down, true), KeyDecision::Swallow);
  // Shift let go before A: the A key-up still belongs to the shortcut.
  EXPECT_EQ(s.onKey({false, true, true, false, false}, true), KeyDecision::Swallow);
  // The key-up before this one ended the hold, so a second one no longer belongs to the shortcut,
  // and the next press selects again.
  EXPECT_EQ(s.onKey(up, true), KeyDecision::PassOn);
  EXPECT_EQ(s.onKey(down, true), KeyDecision::SelectAll);
}

// Each row misses one condition of the shortcut. The key must not be recorded as held either, or
// its later key-up would be swallowed although the page saw the key-down.
TEST(SelectAllShortcut, OtherKeysAndPlacesPassOn) {
  struct Case {
    const char* name;
    KeyEvent key;
    bool terminalFocused;
  };
  const Case cases[] = {
      {"outside a terminal", {true, true, true, true, false}, false},
      {"ctrl+a", {true, true, true, false, false}, true},
      {"shift+a", {true, true, false, true, false}, true},
      {"with alt", {true, true, true, true, true}, true},
      {"another key", {true, false, true, true, false}, true},
      {"a key-up never pressed", {false, true, true, true, false}, true},
  };
  for (const auto& c : cases) {
    SelectAllShortcut s;
    EXPECT_EQ(s.onKey(c.key, c.terminalFocused), KeyDecision::PassOn) << c.name;
    EXPECT_FALSE(s.keyDown()) << c.name;
  }
  // The terminal lost the focus while the key was held: its key-up reaches
  // the page again.
  SelectAllShortcut s;
  EXPECT_EQ(s.onKey({true, true, true, true, false}, true), KeyDecision::SelectAll);
  // Forgets the press just taken; otherwise its key-up would still be swallowed.
  s.reset();
  EXPECT_EQ(s.onKey({false, true, true, true, false}, false), KeyDecision::PassOn);
}

TEST(PageScripts, TheHostBridgeNamesTheLauncherOriginOnly) {
  // The origin ends after the port: a path is cut off, and an address without one comes back
  // unchanged.
  EXPECT_EQ(originOf("http://app.tavix.localhost:19788/"), "http://app.tavix.localhost:19788");
  EXPECT_EQ(originOf("http://app.tavix.localhost:1"), "http://app.tavix.localhost:1");
  // The quote in this address would end the string literal early if it were not escaped; the
  // expected text has a backslash before it.
  const std::string bridge = hostBridgeScript("http://app.tavix.localhost:5/\"</script>");
  // The origin is a JavaScript string literal, whatever it holds.
  EXPECT_NE(bridge.find(R"("http://app.tavix.localhost:5/\"</script>")"), std::string::npos) << bridge;
  // The bridge compares a message's source with its own window, which tells the page's own
  // messages from those of other frames.
  EXPECT_NE(bridge.find("event.source !== window"), std::string::npos);
  EXPECT_NE(serviceWorkerGuardScript("tavix.localhost").find("\"tavix.localhost\""), std::string::npos);
}

}  // namespace
}  // namespace tavix::desktop
