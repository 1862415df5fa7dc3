// Route resolution against a real state store, with saved proxy passwords in
// memory and real proxies (tinyproxy) on loopback: a resolved dialer is
// judged by whether it actually reaches a target through the proxy.
#include "gateway/routing/route_resolver.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "gateway/launcher_fixture.h"
#include "gateway/routing/memory_proxy_secrets.h"
#include "model/route.h"
#include "platform/temp_dir.h"
#include "route/proxy_dial.h"
#include "store/host_keys.h"
#include "support/asio_run.h"
#include "support/proxy_peers.h"

namespace tavix::gateway {
namespace {

using namespace std::chrono_literals;
using testing::MemoryProxySecrets;

// Tests also use kServerId and kEntryId as owner keys in MemoryProxySecrets. The launcher's own
// password sits there under the literal "launcher".
constexpr const char* kServerId = "0123456789abcdef0123456789abcdef";
constexpr const char* kEntryId = "11111111111111111111111111111111";
constexpr const char* kBastionId = "22222222222222222222222222222222";
constexpr const char* kProxiedBastionId = "33333333333333333333333333333333";
constexpr const char* kUnsavedBastionId = "44444444444444444444444444444444";
// No test stores an entry under this id, so looking it up as a bastion has to fail.
constexpr const char* kMissingId = "ffffffffffffffffffffffffffffffff";

// Shared by every test: starting tinyproxy takes a moment.
struct Peers {
  testsupport::TinyProxy authProxy{"u", "p"};
  testsupport::TinyProxy openProxy{"", ""};
  // The banner is six bytes long, and dialAndReadBanner reads exactly that many and compares them.
  // Change both together.
  std::unique_ptr<testsupport::ScriptedServer> target = testsupport::startEchoServer("hello\n");
};
// A function-local static is built on the first call and lives until the process exits, so the
// proxies start once. Tests share these objects and must leave them as they found them.
Peers& peers() {
  static Peers p;
  return p;
}

model::RoutePolicy directPolicy() { return model::DefaultRoutePolicy(); }
model::RoutePolicy inherit() { return model::RoutePolicy{"inherit", {}, ""}; }
model::RoutePolicy bastionVia(const std::string& id) { return model::RoutePolicy{"bastion", {}, id}; }
model::RoutePolicy proxyTo(uint16_t port, std::string user, bool save, int64_t revision = 0,
                           std::string host = "127.0.0.1") {
  model::RoutePolicy r;
  r.mode = "proxy";
  r.proxy.scheme = "http";
  r.proxy.host = std::move(host);
  r.proxy.port = port;
  r.proxy.username = std::move(user);
  r.proxy.savePassword = save;
  // The revision is kept only together with a saved password. With save set, 0 becomes 1 and 4
  // stays 4. Without save the result is 0, whatever was passed.
  r.proxy.secretRevision = save ? (revision > 0 ? revision : 1) : 0;
  return r;
}

model::Server serverWith(model::RoutePolicy route) {
  model::Server s;
  s.id = kServerId;
  s.name = "s";
  s.route = std::move(route);
  return s;
}

// saveSecret is about the entry's own SSH credential. Whether the proxy password is saved is a
// separate flag inside route.
model::SSHEntry entryWith(std::string id, model::RoutePolicy route, bool saveSecret = true) {
  model::SSHEntry e;
  e.id = std::move(id);
  // The id was moved from just above, so the name must be built from e.id. For kBastionId it
  // becomes "e2222", which keeps the names of the stored bastions distinct.
  e.name = "e" + e.id.substr(0, 4);
  e.host = "127.0.0.1";
  e.port = 22;
  e.username = "root";
  e.authType = "password";
  e.saveSecret = saveSecret;
  e.route = std::move(route);
  return e;
}

// Both parameters are taken by value so that they live in the coroutine frame. A reference could
// dangle once the coroutine suspends in the dial.
boost::asio::awaitable<std::string> dialAndReadBanner(route::Dialer dialer, std::string network) {
  auto conn = co_await dialer(std::move(network), "127.0.0.1:" + std::to_string(peers().target->port()),
                              route::deadlineIn(10s));
  if (!conn) co_return conn.error().message();
  char banner[6];
  boost::system::error_code ec;
  // The read is synchronous and returns only when all six bytes have arrived or ec is set. A
  // tunnel that opens and then closes early is therefore reported as a read error, not as success.
  boost::asio::read(*conn, boost::asio::buffer(banner), ec);
  if (ec) co_return "read: " + ec.message();
  co_return std::string(banner, 6) == "hello\n" ? "" : "unexpected banner";
}

// Empty text when the dialer reaches the loopback target (whose banner
// proves the tunnel carries its bytes), otherwise what went wrong.
std::string dialTarget(const route::Dialer& dialer, std::string network = "tcp") {
  testsupport::IoRunner runner;
  return runner.run(dialAndReadBanner(dialer, std::move(network)));
}

// googletest builds a new fixture for each test, so the data directory, store and secrets start
// fresh every time. Only the peers carry over from one test to the next.
class RouteResolverTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes googletest skip the test body, so no test runs against a proxy
  // that did not come up.
  void SetUp() override {
    ASSERT_TRUE(peers().authProxy.ready());
    ASSERT_TRUE(peers().openProxy.ready());
    store_ = testing::openTestStore(dir_.sub("data"));
  }

  // Starts from the current preferences and replaces only the route, because updatePreferences is
  // given the whole record. A failed assertion leaves just this helper: the test is marked as
  // failed but carries on.
  void setLauncherRoute(const model::RoutePolicy& route) {
    model::Preferences prefs = store_->snapshot().preferences;
    prefs.route = route;
    ASSERT_TRUE(store_->updatePreferences(prefs));
  }
  void storeEntry(const model::SSHEntry& e) { ASSERT_TRUE(store_->createSSHEntry(e)) << e.id; }
  // Builds a new resolver from the current members on each call. That matters in
  // ServerRoutesTable, which replaces secrets_ for every case.
  RouteResolver resolver() const { return RouteResolver(store_, secrets_); }

  // Members are destroyed in reverse order, so the fixture lets go of the store before its
  // directory goes away. Keep dir_ declared first.
  tavix::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<MemoryProxySecrets> secrets_ = std::make_shared<MemoryProxySecrets>();
};

// The cases follow the order of precedence. Typed text ends the search, then a proxy that does not
// save its password yields an empty one, and only after that are the secrets consulted. The last
// column pins down that the earlier outcomes never touch the secrets.
TEST_F(RouteResolverTest, ProxyPasswordRules) {
  const model::ProxyConfig saving = proxyTo(1080, "u", true).proxy;
  const model::ProxyConfig unsaved = proxyTo(1080, "u", false).proxy;
  struct Case {
    const char* name;
    // nullopt means nothing was typed, while an empty string is an answer in its own right. The
    // first case has "p" saved and still expects the empty text.
    ExplicitPassword typed;
    model::ProxyConfig proxy;
    bool withStore;
    bool failRead;
    bool saved;
    std::string want;  // the password, or "error: " and the text
    bool readsStore;
  };
  const Case cases[] = {
      {"typed empty text wins over a saved one", std::string(), saving, true, false, true, "", false},
      {"typed text wins", std::string("typed"), saving, true, false, true, "typed", false},
      {"not saving", std::nullopt, unsaved, true, false, true, "", false},
      {"saved", std::nullopt, saving, true, false, true, "p", true},
      {"no store", std::nullopt, saving, false, false, false, "error: saved proxy password is unavailable", false},
      {"missing", std::nullopt, saving, true, false, false, "error: saved proxy password is missing", true},
      {"unreadable", std::nullopt, saving, true, true, true,
       "error: read saved proxy password: unprotect proxy secret: message authentication failed", true},
  };
  for (const Case& c : cases) {
    // A new object per case keeps passwords from leaking between cases and lets the read count be
    // compared with zero.
    auto secrets = std::make_shared<MemoryProxySecrets>();
    if (c.saved) secrets->put(kServerId, "p");
    secrets->failGet = c.failRead;
    // Only the resolver is given the null pointer. The local object stays alive, so its read count
    // can still be checked in the "no store" case.
    RouteResolver r(store_, c.withStore ? secrets : nullptr);
    auto got = r.proxyPassword(kServerId, c.typed, c.proxy);
    // Success and failure are folded into one string, so a single column can hold either the
    // password or the error text.
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.name;
    EXPECT_EQ(secrets->gets() > 0, c.readsStore) << c.name;
  }
}

// The effective route a server gets, whose saved password its dialer uses,
// and whether that dialer really gets through.
TEST_F(RouteResolverTest, ServerRoutesTable) {
  const uint16_t authPort = peers().authProxy.port();
  const uint16_t openPort = peers().openProxy.port();
  struct Case {
    const char* name;
    model::RoutePolicy launcher;
    model::RoutePolicy own;
    ExplicitPassword typed;
    std::map<std::string, std::string> saved;
    // Decides how wantError is read. With an empty mode it is the exact resolution error.
    // Otherwise resolution must succeed, and wantError is a piece of text to find in the dial
    // error.
    std::string wantMode;   // empty: resolution fails
    std::string wantError;  // resolution error, or the dial error's fixed text
  };
  const Case cases[] = {
      {"direct", directPolicy(), directPolicy(), std::nullopt, {}, "direct", ""},
      {"empty mode reads as direct",
       directPolicy(),
       model::RoutePolicy{"", proxyTo(authPort, "u", true).proxy, ""},
       std::nullopt,
       {},
       "direct",
       ""},
      {"inherit takes the launcher proxy and its password",
       proxyTo(authPort, "u", true),
       inherit(),
       std::nullopt,
       {{"launcher", "p"}},
       "proxy",
       ""},
      {"inherit never reads the record's own secret",
       proxyTo(authPort, "u", true),
       inherit(),
       std::nullopt,
       {{kServerId, "p"}},
       "",
       "saved proxy password is missing"},
      {"own proxy with its saved password",
       directPolicy(),
       proxyTo(authPort, "u", true),
       std::nullopt,
       {{kServerId, "p"}, {"launcher", "wrong"}},
       "proxy",
       ""},
      {"own proxy with a stale saved password",
       directPolicy(),
       proxyTo(authPort, "u", true),
       std::nullopt,
       {{kServerId, "wrong"}},
       "proxy",
       "proxy authentication failed"},
      {"typed password without a saved one",
       directPolicy(),
       proxyTo(authPort, "u", true),
       std::string("p"),
       {},
       "proxy",
       ""},
      {"typed password beats the saved one",
       directPolicy(),
       proxyTo(authPort, "u", true),
       std::string("wrong"),
       {{kServerId, "p"}},
       "proxy",
       "proxy authentication failed"},
      {"unsaved password and no user name: no authentication",
       directPolicy(),
       proxyTo(openPort, "", false),
       std::nullopt,
       {},
       "proxy",
       ""},
      {"unsaved password against a proxy that wants one",
       directPolicy(),
       proxyTo(authPort, "u", false),
       std::nullopt,
       {{kServerId, "p"}},
       "proxy",
       "proxy authentication failed"},
      {"servers cannot use a bastion",
       directPolicy(),
       bastionVia(kBastionId),
       std::nullopt,
       {},
       "",
       "invalid connection route: this connection type cannot use a bastion"},
      {"invalid own proxy",
       directPolicy(),
       proxyTo(0, "u", false),
       std::nullopt,
       {},
       "",
       "invalid connection route: proxy port must be between 1 and 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by all cases of this test, so each case overwrites the launcher route
    // left by the one before it.
    setLauncherRoute(c.launcher);
    secrets_ = std::make_shared<MemoryProxySecrets>();
    for (const auto& [owner, pw] : c.saved) secrets_->put(owner, pw);
    const model::Server server = serverWith(c.own);
    // The server is passed in directly and never written to the store. Only the launcher route
    // comes from there.
    auto got = resolver().resolveServer(c.typed, server);
    if (c.wantMode.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
      // The error kind must agree with the text. A bad port counts as an invalid route, whereas a
      // missing saved password does not, since the route itself is well formed.
      EXPECT_EQ(got.error().is(model::ErrInvalidRoute), c.wantError.starts_with("invalid connection route"));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // policy repeats the record's own mode, while effectivePolicy holds what is really used. An
    // empty mode stays empty in the first and becomes "direct" in the second; "inherit" becomes
    // the launcher's "proxy".
    EXPECT_EQ(got->view.policy.mode, c.own.mode);
    EXPECT_EQ(got->view.effectivePolicy.mode, c.wantMode);
    EXPECT_FALSE(got->view.reconnectRequired);
    EXPECT_FALSE(got->bastion);
    // The fingerprint is taken from the effective policy, so a server that inherits gets a
    // different one when the launcher route changes.
    EXPECT_EQ(got->fingerprint, model::RouteFingerprint(got->view.effectivePolicy));
    // Resolving does not try the password out. A wrong one still yields a dialer, and the refusal
    // shows up only when it connects.
    const std::string dialed = dialTarget(got->dialer);
    if (c.wantError.empty()) {
      EXPECT_EQ(dialed, "");
    } else {
      EXPECT_NE(dialed.find(c.wantError), std::string::npos) << dialed;
    }
  }
}

TEST_F(RouteResolverTest, ManagerRouteUsesLauncherSecretAndKeepsStoredPolicy) {
  // Revision 4 differs from the 1 that proxyTo fills in by default, so the check below proves that
  // the stored number is carried through.
  model::RoutePolicy stored = proxyTo(peers().authProxy.port(), "u", true, 4);
  stored.mode = " Proxy ";  // the store normalises; the view shows what it holds
  setLauncherRoute(stored);
  secrets_->put("launcher", "p");
  auto got = resolver().resolveManager(std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->view.policy.mode, store_->snapshot().preferences.route.mode);
  EXPECT_EQ(got->view.effectivePolicy.mode, "proxy");
  EXPECT_EQ(got->view.effectivePolicy.proxy.secretRevision, 4);
  EXPECT_EQ(got->fingerprint, model::RouteFingerprint(got->view.effectivePolicy));
  EXPECT_EQ(dialTarget(got->dialer), "");

  // The password is read once, when the dialer is made: a later change of
  // the saved one does not reach a dialer already handed out.
  secrets_->put("launcher", "wrong");
  EXPECT_EQ(dialTarget(got->dialer), "");
}

TEST_F(RouteResolverTest, ProxyDialerRefusesOtherNetworks) {
  // The password is typed here because nothing has been saved for this owner.
  auto dialer = resolver().dialerForRoute(kServerId, std::string("p"), proxyTo(peers().authProxy.port(), "u", true));
  ASSERT_TRUE(dialer);
  // Making the dialer succeeds whatever the network will be; the refusal comes from the call.
  // "tcp4" is accepted just like "tcp".
  EXPECT_EQ(dialTarget(*dialer, "udp"), "proxy route does not support network \"udp\"");
  EXPECT_EQ(dialTarget(*dialer, "tcp4"), "");
}

// dialerForRoute expects a route that has already been resolved. resolveServer turns an empty mode
// into "direct", but here the same empty mode is an error, so callers must not hand over a stored
// policy unresolved.
TEST_F(RouteResolverTest, DialerForUnresolvedModesFails) {
  for (const char* mode : {"inherit", "", "tunnel"}) {
    auto dialer = resolver().dialerForRoute(kServerId, std::nullopt, model::RoutePolicy{mode, {}, ""});
    ASSERT_FALSE(dialer) << mode;
    EXPECT_TRUE(dialer.error().is(model::ErrInvalidRoute));
    EXPECT_EQ(dialer.error().message(),
              std::string("invalid connection route: effective route \"") + mode + "\" is unsupported");
  }
  // A bastion route dials directly: the SSH client hops through the bastion.
  auto bastion = resolver().dialerForRoute(kEntryId, std::nullopt, bastionVia(kBastionId));
  ASSERT_TRUE(bastion);
  EXPECT_EQ(dialTarget(*bastion), "");
}

TEST_F(RouteResolverTest, BastionRulesTable) {
  // Of the three stored bastions only this one meets both conditions, a direct route and a saved
  // credential. Each of the others breaks exactly one of them.
  storeEntry(entryWith(kBastionId, directPolicy()));
  storeEntry(entryWith(kProxiedBastionId, proxyTo(peers().openProxy.port(), "", false)));
  storeEntry(entryWith(kUnsavedBastionId, directPolicy(), false));
  struct Case {
    const char* name;
    model::RoutePolicy route;
    std::string wantError;
    // Set when the error must be ErrBastionRequired, which covers both a deleted bastion and one
    // never chosen. An entry that names itself fails too, but with a different kind of error.
    bool bastionRequired = false;
  };
  const Case cases[] = {
      {"usable bastion", bastionVia(kBastionId), ""},
      {"bastion on a proxy route", bastionVia(kProxiedBastionId), "SSH bastion must use a direct route"},
      {"bastion without a saved secret", bastionVia(kUnsavedBastionId), "SSH bastion must have a saved credential"},
      {"deleted bastion", bastionVia(kMissingId),
       std::string("SSH bastion entry is required: SSH bastion \"") + kMissingId + "\" was not found", true},
      {"no bastion id", bastionVia(""), "invalid connection route: SSH bastion entry is required", true},
      {"itself", bastionVia(kEntryId), "invalid connection route: an SSH entry cannot use itself as a bastion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry under test is not in the store. The "itself" case still gets its own message and
    // not "was not found", so the self-reference is recognised before any failed lookup is
    // reported.
    auto got = resolver().resolveSSH(std::nullopt, entryWith(kEntryId, c.route));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
      EXPECT_EQ(got.error().is(model::ErrBastionRequired), c.bastionRequired);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->bastion);
    EXPECT_EQ(got->bastion->id, kBastionId);
    EXPECT_EQ(got->view.effectivePolicy.mode, "bastion");
    // For a bastion route the fingerprint takes in the bastion record as well as the policy. The
    // next check makes sure that the record really alters the result, as otherwise a changed
    // bastion would go unnoticed.
    EXPECT_EQ(got->fingerprint, model::RouteFingerprint(got->view.effectivePolicy, &*got->bastion));
    EXPECT_NE(got->fingerprint, model::RouteFingerprint(got->view.effectivePolicy));
    // No SSH hop takes place here. The dialer of a bastion route connects directly, so it reaches
    // the loopback target.
    EXPECT_EQ(dialTarget(got->dialer), "");
  }
}

TEST_F(RouteResolverTest, InheritingSSHEntryUsesLauncherRoute) {
  setLauncherRoute(proxyTo(peers().authProxy.port(), "u", true));
  // The password is saved under "launcher" only. Looking it up under the entry's id would find
  // nothing and the resolution would fail.
  secrets_->put("launcher", "p");
  auto got = resolver().resolveSSH(std::nullopt, entryWith(kEntryId, inherit()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->view.policy.mode, "inherit");
  EXPECT_EQ(got->view.effectivePolicy.mode, "proxy");
  EXPECT_EQ(dialTarget(got->dialer), "");
}

// Testing an edited SSH entry: the saved proxy password goes only to the
// stored entry's own proxy, and only when nothing was typed.
TEST_F(RouteResolverTest, SSHTestRouteTable) {
  const uint16_t authPort = peers().authProxy.port();
  // The host is a name, not an address, so that the first case can change its letter case and
  // still connect.
  const model::SSHEntry stored = entryWith(kEntryId, proxyTo(authPort, "u", true, 2, "localhost"));
  secrets_->put(kEntryId, "p");
  struct Case {
    const char* name;
    std::optional<model::SSHEntry> stored;
    // Plain text here, unlike ExplicitPassword: an empty string means that nothing was typed.
    std::string typed;
    model::RoutePolicy candidate;
    // Drives three checks: whether the secrets were read, whether the effective policy still
    // claims a saved password, and whether its revision is 2 or 0.
    bool readsSaved;
    std::string wantDialError;  // empty: gets through
  };
  // The "other port" case gets through only because the open proxy asks for no password. That the
  // saved one was withheld is shown by the read count, not by the dial.
  const Case cases[] = {
      {"same proxy, host in other letter case", stored, "", proxyTo(authPort, "u", true, 2, "LocalHost"), true, ""},
      {"typed password", stored, "p", proxyTo(authPort, "u", true, 2, "localhost"), false, ""},
      {"typed wrong password", stored, "nope", proxyTo(authPort, "u", true, 2, "localhost"), false,
       "proxy authentication failed"},
      {"other user name", stored, "", proxyTo(authPort, "v", true, 2, "localhost"), false,
       "proxy authentication failed"},
      {"other port", stored, "", proxyTo(peers().openProxy.port(), "u", true, 2, "localhost"), false, ""},
      {"stored entry was direct", entryWith(kEntryId, directPolicy()), "", proxyTo(authPort, "u", true, 2, "localhost"),
       false, "proxy authentication failed"},
      {"new entry", std::nullopt, "", proxyTo(authPort, "u", true, 2, "localhost"), false,
       "proxy authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The secrets object is shared by all cases, so reads are judged by the increase during one
    // case and not by the total.
    const int readsBefore = secrets_->gets();
    auto got = resolver().resolveSSHTestRoute(c.stored, c.typed, entryWith(kEntryId, c.candidate));
    // Even the cases without a usable password must resolve. The candidate asks for a saved
    // password, but the result is turned into a route that does not save one, and the proxy then
    // refuses the dial.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(secrets_->gets() > readsBefore, c.readsSaved);
    EXPECT_EQ(got->view.effectivePolicy.proxy.savePassword, c.readsSaved);
    EXPECT_EQ(got->view.effectivePolicy.proxy.secretRevision, c.readsSaved ? 2 : 0);
    const std::string dialed = dialTarget(got->dialer);
    if (c.wantDialError.empty()) {
      EXPECT_EQ(dialed, "");
    } else {
      EXPECT_NE(dialed.find(c.wantDialError), std::string::npos) << dialed;
    }
  }
}

TEST_F(RouteResolverTest, ServerRouteViewReconnectFlag) {
  const model::Server server = serverWith(directPolicy());
  const std::string current = model::RouteFingerprint(directPolicy());
  // Never dialed, so it does not matter whether anything listens on this port. It only has to
  // differ from the direct route.
  const std::string stale = model::RouteFingerprint(proxyTo(8080, "", false));
  struct Case {
    // Fingerprints of live connections. Blank ones are ignored, and a single one that differs from
    // the current route is enough: {current, stale} asks for a reconnect.
    std::vector<std::string> live;
    bool reconnect;
  };
  const Case cases[] = {
      {{}, false}, {{"", "  "}, false}, {{current}, false}, {{current, stale}, true}, {{"", stale}, true},
  };
  for (const Case& c : cases) {
    const model::RouteView view = resolver().routeViewForServer(server, c.live);
    EXPECT_EQ(view.reconnectRequired, c.reconnect) << c.live.size();
    EXPECT_EQ(view.effectivePolicy.mode, "direct");
  }

  // A stored route that no longer validates shows only the policy.
  const model::RouteView broken = resolver().routeViewForServer(serverWith(bastionVia(kBastionId)), {stale});
  EXPECT_EQ(broken.policy.mode, "bastion");
  EXPECT_EQ(broken.effectivePolicy.mode, "");
  EXPECT_FALSE(broken.reconnectRequired);
}

TEST_F(RouteResolverTest, InheritedRouteViewFollowsLauncherRoute) {
  const model::Server server = serverWith(inherit());
  // Taken before the launcher route changes. The server record stays the same throughout, so the
  // reconnect flag below can only come from the launcher's new route.
  const std::string before = resolver().resolveServer(std::nullopt, server)->fingerprint;
  setLauncherRoute(proxyTo(peers().openProxy.port(), "", false));
  const model::RouteView view = resolver().routeViewForServer(server, {before});
  EXPECT_EQ(view.policy.mode, "inherit");
  EXPECT_EQ(view.effectivePolicy.mode, "proxy");
  EXPECT_TRUE(view.reconnectRequired);
}

TEST_F(RouteResolverTest, SSHRouteViewCountsBastion) {
  model::SSHEntry bastion = entryWith(kBastionId, directPolicy());
  storeEntry(bastion);
  const model::SSHEntry entry = entryWith(kEntryId, bastionVia(kBastionId));
  const std::string withBastion = resolver().resolveSSH(std::nullopt, entry)->fingerprint;
  EXPECT_FALSE(resolver().routeViewForSSH(withBastion, entry).reconnectRequired);
  // An empty fingerprint asks for no reconnect, as with the blank ones in the server view.
  EXPECT_FALSE(resolver().routeViewForSSH("", entry).reconnectRequired);
  // A fingerprint made from the policy alone lacks the bastion record and so counts as a different
  // route.
  EXPECT_TRUE(resolver().routeViewForSSH(model::RouteFingerprint(bastionVia(kBastionId)), entry).reconnectRequired);

  // Trusting another host key on the bastion changes the route.
  ASSERT_TRUE(store::trustSSHHostKey(*store_, kBastionId, "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"));
  EXPECT_TRUE(resolver().routeViewForSSH(withBastion, entry).reconnectRequired);
  // A missing bastion is no reason to fail the view.
  const model::RouteView missing = resolver().routeViewForSSH(withBastion, entryWith(kEntryId, bastionVia(kMissingId)));
  EXPECT_EQ(missing.effectivePolicy.mode, "bastion");
  EXPECT_TRUE(missing.reconnectRequired);
}

TEST(SameProxyTarget, ComparesNormalisedTargets) {
  model::ProxyConfig a{"http", "Proxy.Example", 3128, "u", true, 3};
  // Scheme and host differ from the first config in letter case and surrounding spaces, and the
  // user name in spaces only. The save flag and the revision differ as well, which must not
  // matter: they describe the saved password, not where it is sent.
  model::ProxyConfig b{" HTTP ", " proxy.example ", 3128, " u ", false, 0};
  EXPECT_TRUE(sameProxyTarget(a, b));
  // std::function gives the lambdas, each of its own type, one common element type.
  for (auto change : std::vector<std::function<void(model::ProxyConfig&)>>{
           [](model::ProxyConfig& p) { p.scheme = "socks5"; }, [](model::ProxyConfig& p) { p.port = 3129; },
           [](model::ProxyConfig& p) { p.host = "other.example"; }, [](model::ProxyConfig& p) { p.username = "U"; }}) {
    // Every change starts from a new copy of b, which matches a. Exactly one field is therefore to
    // blame for each mismatch.
    model::ProxyConfig c = b;
    change(c);
    EXPECT_FALSE(sameProxyTarget(a, c));
  }
}

}  // namespace
}  // namespace tavix::gateway
