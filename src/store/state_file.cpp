#include "store/state_file.h"

#include <exception>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "model/route.h"
#include "model/urlparse.h"
#include "model/validate.h"
#include "store/errors.h"

namespace tavix::store {
namespace {

using base::Error;
using base::fail;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Servers pinned before origins were stored get the origin their https
// address implies. A fingerprint without an https address can never be
// checked against anything and would make the whole file invalid, so it is
// dropped (the user is asked to trust the certificate again on next connect).
void pinOrigins(model::State& state, base::Logger& log) {
  for (auto& server : state.servers) {
    if (base::isBlank(server.tlsFingerprint) || !base::isBlank(server.tlsOrigin)) continue;
    auto url = model::ParseUrl(base::trimSpace(server.baseUrl));
    if (url && url->scheme == "https" && !url->host.empty()) {
      server.tlsOrigin = "https://" + url->host;
      continue;
    }
    log.logf("cleared pinned TLS fingerprint of desktop %s: it has no HTTPS server address",
             base::quote(server.id).c_str());
    server.tlsFingerprint.clear();
  }
}

void migrate(model::State& state, int64_t readVersion, base::Logger& log) {
  if (readVersion < 6) {
    state.preferences.route = model::DefaultRoutePolicy();
    for (auto& server : state.servers) server.route = model::NormalizeRouteWithDefault(server.route);
    for (auto& entry : state.sshEntries) entry.route = model::NormalizeRouteWithDefault(entry.route);
  }
  if (readVersion < 7) pinOrigins(state, log);
  if (readVersion < 3) state.preferences.closeToTray = true;
}

}  // namespace

base::Result<model::State> decodeState(std::string_view bytes, base::Logger& log) {
  // The JSON library skips a byte-order mark; the file form has none, and a
  // file that starts with one was not written by us.
  if (base::startsWith(bytes, kUtf8Bom))
    return fail(Error::msg("decode launcher state: invalid character 'ï' looking for beginning of value"));
  auto json = base::parseJson(bytes);
  if (!json) return fail(Error::wrap("decode launcher state: ", json.error()));
  model::State state;
  if (auto st = base::fromJson(*json, state); !st) return fail(Error::wrap("decode launcher state: ", st.error()));

  const int64_t readVersion = state.version;
  if (readVersion > model::kStateVersion)
    return fail(Error::of(ErrNewerState, "version " + std::to_string(readVersion)));
  state.version = model::kStateVersion;
  if (state.preferences.autoLockMinutes == 0) state.preferences.autoLockMinutes = model::kDefaultAutoLockMinutes;
  migrate(state, readVersion, log);

  model::State normalized = model::normalizeState(std::move(state));
  if (auto st = model::validateState(normalized); !st)
    return fail(Error::wrap("validate launcher state: ", st.error()));
  return normalized;
}

base::Result<model::State> readStateFile(Env& env, const std::string& path, base::Logger& log) {
  auto bytes = env.readFile(path);
  if (!bytes) return fail(bytes.error());
  return decodeState(*bytes, log);
}

base::Result<std::string> encodeState(const model::State& state) {
  try {
    // Written straight out: the same text as the indented tree, without
    // building a tree of every record first.
    std::string out;
    // Under a kilobyte a server and its figures: one buffer, no regrowth.
    out.reserve(4096 + 1024 * (state.servers.size() + state.sshEntries.size() + state.metricsCache.size()));
    base::JsonWriter writer(out, 2);
    writer.value(state);
    return out;
  } catch (const std::exception& e) {
    return base::failMsg(std::string("encode launcher state: ") + e.what());
  }
}

}  // namespace tavix::store
