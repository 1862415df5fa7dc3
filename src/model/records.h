// The records every subsystem passes around: the persisted launcher state,
// the live statuses, the views sent to the page and the secret parts of SSH
// entries and proxies. They are plain values, copied rather than shared; each
// declares its JSON form once (key order, omit-when-empty, embedded views).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace tavix::model {

using base::Time;

// Format version written into every state file.
inline constexpr int64_t kStateVersion = 7;
// Must stay between the two bounds below; DefaultPreferences uses it.
inline constexpr int64_t kDefaultAutoLockMinutes = 15;
inline constexpr int64_t kMinAutoLockMinutes = 1;
// Two hours. The lower bound is 1, so unlike the check interval, 0 is not within the range.
inline constexpr int64_t kMaxAutoLockMinutes = 120;
// Background refresh interval: 0 (off) or within these bounds.
inline constexpr int64_t kMinCheckIntervalSeconds = 10;
inline constexpr int64_t kMaxCheckIntervalSeconds = 3600;
// NormalizeAdminPath returns this for a blank path or a lone "/".
inline constexpr std::string_view kDefaultAdminPath = "/@admin";
// Owner id under which the launcher's own proxy password is kept.
inline constexpr std::string_view kLauncherProxyOwnerId = "launcher";
// Length of the ids of servers and SSH entries (16 random bytes in hex).
inline constexpr size_t kRecordIdLength = 32;

// Route modes.
inline constexpr std::string_view kRouteDirect = "direct";
inline constexpr std::string_view kRouteProxy = "proxy";
inline constexpr std::string_view kRouteBastion = "bastion";
// Compared as plain text with RoutePolicy::mode, and stored in the state file through it, so
// changing one of these words changes the meaning of existing files.
inline constexpr std::string_view kRouteInherit = "inherit";

// Proxy schemes.
inline constexpr std::string_view kProxyHttp = "http";
inline constexpr std::string_view kProxySocks5 = "socks5";

// SSH authentication types.
inline constexpr std::string_view kAuthPassword = "password";
inline constexpr std::string_view kAuthPrivateKey = "private_key";

// Server state words (ServerStatus::state).
inline constexpr std::string_view kServerUnknown = "unknown";
inline constexpr std::string_view kServerOffline = "offline";
inline constexpr std::string_view kServerOnline = "online";
inline constexpr std::string_view kServerError = "error";
inline constexpr std::string_view kServerAuthError = "auth_error";

// SSH state words (SSHStatus::state).
inline constexpr std::string_view kSshConnected = "connected";
inline constexpr std::string_view kSshDisconnected = "disconnected";
// The same text as kServerUnknown; the two sets of words are told apart only by the status type
// that holds them.
inline constexpr std::string_view kSshUnknown = "unknown";

// The cost numbers are stored beside the salt and hash because a hash can only be recomputed with
// the parameters it was made with. Changing defaults elsewhere must not alter an existing record.
struct PinRecord {
  std::string salt;
  std::string hash;
  uint32_t time = 0;
  uint32_t memoryKib = 0;
  uint8_t threads = 0;
  uint32_t keyLength = 0;
  Time createdAt;
};

// Holds no password: that lives in ProxySecret, and only the wish to save it and a revision number
// are kept here.
struct ProxyConfig {
  std::string scheme;
  std::string host;
  int64_t port = 0;
  std::string username;
  bool savePassword = false;
  int64_t secretRevision = 0;

  // Host and port joined by a colon; an IPv6 host goes in square brackets.
  std::string address() const;
  // True only when every member has its default value, so a config with nothing but a port or a
  // secret revision set is not empty. A new member has to be added to this test as well.
  bool isEmpty() const {
    return scheme.empty() && host.empty() && username.empty() && port == 0 && secretRevision == 0 && !savePassword;
  }
};

// The proxy and bastion members exist whatever the mode is, so read the mode first. A
// default-constructed policy has an empty mode, which is none of the route words;
// DefaultRoutePolicy gives a usable one.
struct RoutePolicy {
  std::string mode;
  ProxyConfig proxy;
  std::string bastionEntryId;
};

// The member defaults are zero values, not the launcher's defaults: autoLockMinutes starts at 0,
// outside 1 to 120. Start from DefaultPreferences instead.
struct Preferences {
  int64_t autoLockMinutes = 0;
  bool startMinimized = false;
  bool closeToTray = false;
  RoutePolicy route;
};

// The stored record of one remote instance. It carries no password, only savePassword, so the
// record can be placed in a ServerView without exposing one.
struct Server {
  std::string id;
  std::string name;
  std::string note;
  std::string address;
  // When set, ConnectionTargetKey identifies the target by this ID together with adminPath and
  // entryQuery. When empty, baseUrl, tlsOrigin and tlsFingerprint take the place of the ID.
  std::string tavixId;
  bool addressHidden = false;
  std::string baseUrl;
  std::string adminPath;
  std::string entryQuery;
  std::string username;
  bool savePassword = false;
  bool backgroundMetrics = false;
  bool backgroundCheckSuspended = false;
  bool favorite = false;
  // Starts at 0, which means no background refresh; other values belong between 10 and 3600.
  int64_t checkIntervalSeconds = 0;
  std::string tlsOrigin;
  std::string tlsFingerprint;
  std::string instanceId;
  std::string remoteVersion;
  RoutePolicy route;
  Time createdAt;
  Time updatedAt;
};

// The password, private key and passphrase are not here but in SSHSecret; authType holds one of
// the kAuth words and saveSecret records only the choice to keep them.
struct SSHEntry {
  std::string id;
  std::string name;
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string authType;
  bool saveSecret = false;
  std::string note;
  bool favorite = false;
  std::string hostKeyFingerprint;
  RoutePolicy route;
  Time createdAt;
  Time updatedAt;
};

// The command text is stored under the short key "cmd", not under the member's name.
struct TerminalCommand {
  std::string id;
  std::string name;
  std::string command;
  bool direct = false;
};

// The percentages are optional so that a missing reading is not mistaken for 0 percent; observedAt
// dates the readings as a group.
struct MetricsSnapshot {
  std::optional<double> cpuPercent;
  std::optional<double> memoryPercent;
  std::optional<double> diskPercent;
  Time observedAt;
};

struct SSHSystemInfo {
  std::string osName;
  std::string architecture;
  std::string kernel;
  std::string cpuModel;
  int64_t cpuCores = 0;
  // A plain number, unlike the optional percentages of MetricsSnapshot, so 0 is also what it holds
  // before anything has been collected.
  double cpuPercent = 0;
  uint64_t memoryTotal = 0;
  uint64_t memoryUsed = 0;
  uint64_t diskTotal = 0;
  uint64_t diskUsed = 0;
  Time collectedAt;
  std::string error;
};

// Everything the state file contains. A default-constructed State has version 0; DefaultState
// stamps kStateVersion. The live status types are not part of it, only the two caches of last
// readings.
struct State {
  int64_t version = 0;
  PinRecord pin;
  Preferences preferences;
  std::vector<Server> servers;
  std::vector<SSHEntry> sshEntries;
  std::vector<TerminalCommand> terminalCommands;
  // An ordered map, so walking it gives the entries in key order whatever the order of insertion.
  std::map<std::string, MetricsSnapshot> metricsCache;
  std::map<std::string, SSHSystemInfo> sshSystemCache;

  // Both parts are required: a record with a salt but no hash counts as no PIN.
  bool pinConfigured() const { return !pin.salt.empty() && !pin.hash.empty(); }
};

// A live status, absent from State. Its state is one of the kServer words.
struct ServerStatus {
  std::string serverId;
  std::string state;
  std::string message;
  Time checkedAt;
  int64_t latencyMs = 0;
  int64_t pingMs = 0;
  std::string pingError;
  std::string version;
  std::string hostname;
  std::string osName;
  std::optional<double> cpuPercent;
  std::optional<double> memoryPercent;
  std::optional<double> diskPercent;
  bool metricsCached = false;
  // Separate from checkedAt because the metrics can be older than the check: with metricsCached
  // set, a status checked now may show readings taken earlier.
  Time metricsObservedAt;
  bool authenticated = false;
  bool refreshing = false;
};

// Its state is one of the kSsh words, not the kServer ones, although the members resemble those of
// ServerStatus.
struct SSHStatus {
  std::string state;
  std::string message;
  Time checkedAt;
  int64_t latencyMs = 0;
  std::string fingerprint;
};

// Embedded in both ServerView and SSHView, so a key added to its schema shows up at the top level
// of both.
struct RouteView {
  RoutePolicy policy;
  RoutePolicy effectivePolicy;
  bool reconnectRequired = false;
};

// What the page gets for one server. Whether a password is stored is told by a flag alone; the
// password itself has no member here.
struct ServerView {
  Server server;
  bool hasSavedPassword = false;
  ServerStatus status;
  bool active = false;
  RouteView routeView;
};

// The SSH counterpart of ServerView. The ping result sits in the view itself, whereas for servers
// it is part of ServerStatus.
struct SSHView {
  SSHEntry sshEntry;
  bool hasSavedSecret = false;
  bool active = false;
  SSHStatus status;
  int64_t pingMs = 0;
  std::string pingError;
  // Absent when there is no system information, which leaves the "system" key out.
  std::optional<SSHSystemInfo> system;
  RouteView routeView;
};

// Secret parts: kept only by the secret stores and the backup archive.
struct SSHSecret {
  std::string password;
  std::string privateKey;
  std::string passphrase;
};

// Kept apart from ProxyConfig so that the config can go into states and views without the
// password.
struct ProxySecret {
  std::string password;
};

// A route whose mode is "direct" and whose other fields are empty.
inline RoutePolicy DefaultRoutePolicy() {
  // Setting the mode is enough, because the other members already start empty.
  RoutePolicy r;
  r.mode = std::string(kRouteDirect);
  return r;
}

// Differs from a plain Preferences{} in three ways: auto-lock is 15 minutes, closeToTray is true
// and the route mode is "direct".
inline Preferences DefaultPreferences() {
  Preferences p;
  p.autoLockMinutes = kDefaultAutoLockMinutes;
  p.startMinimized = false;
  p.closeToTray = true;
  p.route = DefaultRoutePolicy();
  return p;
}

// The state of a new data directory.
inline State DefaultState() {
  State s;
  // The PIN and the lists stay empty, so pinConfigured() is false for a new state.
  s.version = kStateVersion;
  s.preferences = DefaultPreferences();
  return s;
}

}  // namespace tavix::model

namespace tavix::base {

template <>
struct JsonSchema<model::PinRecord> {
  using R = model::PinRecord;
  // The order of the tuple is the order of the keys. These strings are the stored format, so
  // renaming one makes existing PIN records unreadable under the new name.
  static constexpr auto fields = std::make_tuple(
      field("salt", &R::salt), field("hash", &R::hash), field("time", &R::time), field("memory_kib", &R::memoryKib),
      field("threads", &R::threads), field("key_length", &R::keyLength), field("created_at", &R::createdAt));
};

template <>
struct JsonSchema<model::ProxyConfig> {
  using R = model::ProxyConfig;
  // Scheme, host and port are written even when empty; only the user name and the secret revision
  // may be left out.
  static constexpr auto fields =
      std::make_tuple(field("scheme", &R::scheme), field("host", &R::host), field("port", &R::port),
                      omitEmpty("username", &R::username), field("save_password", &R::savePassword),
                      omitEmpty("secret_revision", &R::secretRevision));
};

template <>
struct JsonSchema<model::RoutePolicy> {
  using R = model::RoutePolicy;
  // The proxy object is written in every mode, so a direct route still carries a "proxy" key with
  // empty values.
  static constexpr auto fields = std::make_tuple(field("mode", &R::mode), field("proxy", &R::proxy),
                                                 omitEmpty("bastion_entry_id", &R::bastionEntryId));
};

template <>
struct JsonSchema<model::Preferences> {
  using R = model::Preferences;
  static constexpr auto fields =
      std::make_tuple(field("auto_lock_minutes", &R::autoLockMinutes), field("start_minimized", &R::startMinimized),
                      field("close_to_tray", &R::closeToTray), field("route", &R::route));
};

template <>
struct JsonSchema<model::Server> {
  using R = model::Server;
  // Used both for the state file and, through embed, for the page. The optional identity and TLS
  // texts are left out when empty, which reads back as the same empty member.
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("name", &R::name), omitEmpty("note", &R::note), field("address", &R::address),
      omitEmpty("tavix_id", &R::tavixId), field("address_hidden", &R::addressHidden), field("base_url", &R::baseUrl),
      field("admin_path", &R::adminPath), omitEmpty("entry_query", &R::entryQuery), field("username", &R::username),
      field("save_password", &R::savePassword), field("background_metrics", &R::backgroundMetrics),
      omitEmpty("background_check_suspended", &R::backgroundCheckSuspended), field("favorite", &R::favorite),
      field("check_interval_seconds", &R::checkIntervalSeconds), omitEmpty("tls_origin", &R::tlsOrigin),
      omitEmpty("tls_fingerprint", &R::tlsFingerprint), omitEmpty("instance_id", &R::instanceId),
      omitEmpty("remote_version", &R::remoteVersion), field("route", &R::route), field("created_at", &R::createdAt),
      field("updated_at", &R::updatedAt));
};

template <>
struct JsonSchema<model::SSHEntry> {
  using R = model::SSHEntry;
  // Like Server, this schema serves both storage and the view, so a key added here reaches the
  // page too.
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("name", &R::name), field("host", &R::host), field("port", &R::port),
      field("username", &R::username), field("auth_type", &R::authType), field("save_secret", &R::saveSecret),
      omitEmpty("note", &R::note), field("favorite", &R::favorite),
      omitEmpty("host_key_fingerprint", &R::hostKeyFingerprint), field("route", &R::route),
      field("created_at", &R::createdAt), field("updated_at", &R::updatedAt));
};

template <>
struct JsonSchema<model::TerminalCommand> {
  using R = model::TerminalCommand;
  static constexpr auto fields = std::make_tuple(field("id", &R::id), field("name", &R::name),
                                                 field("cmd", &R::command), field("direct", &R::direct));
};

template <>
struct JsonSchema<model::MetricsSnapshot> {
  using R = model::MetricsSnapshot;
  // Plain field rather than omitEmpty, so a percentage without a value keeps its key.
  static constexpr auto fields =
      std::make_tuple(field("cpu_percent", &R::cpuPercent), field("memory_percent", &R::memoryPercent),
                      field("disk_percent", &R::diskPercent), field("observed_at", &R::observedAt));
};

template <>
struct JsonSchema<model::SSHSystemInfo> {
  using R = model::SSHSystemInfo;
  static constexpr auto fields = std::make_tuple(
      omitEmpty("os_name", &R::osName), omitEmpty("architecture", &R::architecture), omitEmpty("kernel", &R::kernel),
      omitEmpty("cpu_model", &R::cpuModel), omitEmpty("cpu_cores", &R::cpuCores),
      omitEmpty("cpu_percent", &R::cpuPercent), omitEmpty("memory_total", &R::memoryTotal),
      omitEmpty("memory_used", &R::memoryUsed), omitEmpty("disk_total", &R::diskTotal),
      omitEmpty("disk_used", &R::diskUsed), field("collected_at", &R::collectedAt), omitEmpty("error", &R::error));
};

template <>
struct JsonSchema<model::State> {
  using R = model::State;
  // "servers" is written even when there are none, while empty SSH entries, commands and caches
  // are left out. A reader of the file must accept their absence.
  static constexpr auto fields =
      std::make_tuple(field("version", &R::version), field("pin", &R::pin), field("preferences", &R::preferences),
                      field("servers", &R::servers), omitEmpty("ssh_entries", &R::sshEntries),
                      omitEmpty("terminal_commands", &R::terminalCommands),
                      omitEmpty("metrics_cache", &R::metricsCache), omitEmpty("ssh_system_cache", &R::sshSystemCache));
};

template <>
struct JsonSchema<model::ServerStatus> {
  using R = model::ServerStatus;
  // "latency_ms" is written even at 0, but "ping_ms" is optional, so the page must handle its
  // absence.
  static constexpr auto fields = std::make_tuple(
      field("server_id", &R::serverId), field("state", &R::state), omitEmpty("message", &R::message),
      field("checked_at", &R::checkedAt), field("latency_ms", &R::latencyMs), omitEmpty("ping_ms", &R::pingMs),
      omitEmpty("ping_error", &R::pingError), omitEmpty("version", &R::version), omitEmpty("hostname", &R::hostname),
      omitEmpty("os_name", &R::osName), field("cpu_percent", &R::cpuPercent),
      field("memory_percent", &R::memoryPercent), field("disk_percent", &R::diskPercent),
      field("metrics_cached", &R::metricsCached), field("metrics_observed_at", &R::metricsObservedAt),
      field("authenticated", &R::authenticated), omitEmpty("refreshing", &R::refreshing));
};

template <>
struct JsonSchema<model::SSHStatus> {
  using R = model::SSHStatus;
  static constexpr auto fields =
      std::make_tuple(field("state", &R::state), omitEmpty("message", &R::message), field("checked_at", &R::checkedAt),
                      field("latency_ms", &R::latencyMs), omitEmpty("fingerprint", &R::fingerprint));
};

template <>
struct JsonSchema<model::RouteView> {
  using R = model::RouteView;
  static constexpr auto fields =
      std::make_tuple(field("policy", &R::policy), field("effective_policy", &R::effectivePolicy),
                      field("reconnect_required", &R::reconnectRequired));
};

template <>
struct JsonSchema<model::ServerView> {
  using R = model::ServerView;
  // embed puts the members' keys at the top level: "id" and "name" stand next to
  // "has_saved_password" and "policy", while the status stays nested under "status". A new key in
  // Server must therefore not repeat one used here or in RouteView.
  static constexpr auto fields =
      std::make_tuple(embed(&R::server), field("has_saved_password", &R::hasSavedPassword), field("status", &R::status),
                      field("active", &R::active), embed(&R::routeView));
};

template <>
struct JsonSchema<model::SSHView> {
  using R = model::SSHView;
  // The entry and the route view are flattened as in ServerView, so the same rule against repeated
  // keys applies to SSHEntry.
  static constexpr auto fields =
      std::make_tuple(embed(&R::sshEntry), field("has_saved_secret", &R::hasSavedSecret), field("active", &R::active),
                      field("status", &R::status), omitEmpty("ping_ms", &R::pingMs),
                      omitEmpty("ping_error", &R::pingError), omitEmpty("system", &R::system), embed(&R::routeView));
};

template <>
struct JsonSchema<model::SSHSecret> {
  using R = model::SSHSecret;
  // Empty parts are left out, so an entry that logs in by password writes only "password".
  static constexpr auto fields =
      std::make_tuple(omitEmpty("password", &R::password), omitEmpty("private_key", &R::privateKey),
                      omitEmpty("passphrase", &R::passphrase));
};

template <>
struct JsonSchema<model::ProxySecret> {
  using R = model::ProxySecret;
  static constexpr auto fields = std::make_tuple(omitEmpty("password", &R::password));
};

}  // namespace tavix::base
