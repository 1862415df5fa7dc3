// Shared pieces of the backup archive tests: a payload that uses every
// record kind and route, archives built entry by entry for damaged layouts,
// and the independent Python implementation run as a child process.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/time.h"
#include "configarchive/archive.h"
#include "configarchive/zip_writer.h"
#include "platform/temp_dir.h"

namespace tavix::configarchive::testing {

class FixedClock final : public base::Clock {
 public:
  base::Time now() const override { return base::Time::fromUnix(1767225600, 123456789); }
  std::chrono::steady_clock::time_point monotonic() const override { return {}; }
};

// A password of eight Chinese characters: 24 bytes, 8 code points.
inline const std::string kChinesePassword = "备份密码测试用例";

inline model::RoutePolicy proxyRoute(bool savePassword) {
  model::RoutePolicy r;
  r.mode = "proxy";
  r.proxy.scheme = "socks5";
  r.proxy.host = "127.0.0.1";
  r.proxy.port = 1080;
  r.proxy.username = "relay";
  r.proxy.savePassword = savePassword;
  r.proxy.secretRevision = savePassword ? 3 : 0;
  return r;
}

inline Payload fullPayload() {
  Payload p;
  Desktop pinned;
  pinned.sourceId = "0123456789abcdef0123456789abcdef";
  pinned.name = "生产面板 <a&b>";
  pinned.address = "https://panel.example.test:8443/@admin";
  pinned.username = "admin";
  pinned.note = "备注";
  pinned.savePassword = true;
  pinned.password = "s3cret-pass";
  pinned.checkIntervalSeconds = 60;
  pinned.tlsOrigin = "https://panel.example.test:8443";
  pinned.tlsFingerprint = std::string(64, 'A');
  pinned.route = proxyRoute(true);
  pinned.proxyPassword = "proxy-pass";
  p.desktops.push_back(pinned);
  Desktop byId;
  byId.sourceId = "fedcba9876543210fedcba9876543210";
  byId.name = "via id";
  byId.tavixId = "my-panel";
  byId.adminPath = "/console";
  byId.username = "root";
  byId.favorite = true;
  byId.route.mode = "direct";
  p.desktops.push_back(byId);

  SSHRecord jump;
  jump.sourceId = "jump";
  jump.name = "jump host";
  jump.host = "10.0.0.1";
  jump.port = 22;
  jump.username = "ops";
  jump.authType = "private_key";
  jump.saveSecret = true;
  jump.privateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  jump.passphrase = "pp";
  jump.route.mode = "direct";
  p.ssh.push_back(jump);
  SSHRecord inner;
  inner.sourceId = "inner";
  inner.name = "inner";
  inner.host = "192.168.1.5";
  inner.port = 2222;
  inner.username = "app";
  inner.authType = "password";
  inner.saveSecret = true;
  inner.password = "inner-pass";
  inner.route.mode = "bastion";
  inner.route.bastionEntryId = "jump";
  p.ssh.push_back(inner);

  p.commands.push_back({"c1", "uptime", "uptime && df -h", true});
  Preferences prefs;
  prefs.autoLockMinutes = 30;
  prefs.closeToTray = true;
  prefs.route = proxyRoute(true);
  prefs.proxyPassword = "launcher-proxy";
  p.preferences = prefs;
  return p;
}

inline const std::vector<std::string> kAllCategories{"desktops", "ssh", "commands", "preferences"};

inline std::string writeArchive(const std::vector<std::string>& categories, std::string_view password,
                                const Payload& payload) {
  base::SystemRandom random;
  FixedClock clock;
  std::string out;
  auto m = Write(out, categories, password, payload, random, clock);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return out;
}

// An archive of the given entries in order, written like ours.
inline std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  ZipWriter zip(out);
  for (const auto& [name, content] : entries) EXPECT_TRUE(zip.addEntry(name, content).has_value());
  EXPECT_TRUE(zip.finish().has_value());
  return out;
}

inline uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

inline void put32At(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Offsets of the central directory records, read from the end record.
inline std::vector<size_t> centralRecords(const std::string& zip) {
  const size_t eocd = zip.size() - 22;
  EXPECT_EQ(get32(zip, eocd), 0x06054b50u);
  const size_t count = static_cast<unsigned char>(zip[eocd + 10]) | static_cast<unsigned char>(zip[eocd + 11]) << 8;
  size_t at = get32(zip, eocd + 16);
  std::vector<size_t> out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(at);
    const size_t nameLen = static_cast<unsigned char>(zip[at + 28]) | static_cast<unsigned char>(zip[at + 29]) << 8;
    at += 46 + nameLen;
  }
  return out;
}

// Sets the uncompressed size that the central directory and the data
// descriptor declare for entry `index`, leaving the data as it is.
inline void declareSize(std::string& zip, size_t index, uint32_t size) {
  const size_t central = centralRecords(zip)[index];
  put32At(zip, central + 24, size);
  const size_t local = get32(zip, central + 42);
  const size_t nameLen = static_cast<unsigned char>(zip[local + 26]) | static_cast<unsigned char>(zip[local + 27]) << 8;
  const uint32_t compressed = get32(zip, central + 20);
  put32At(zip, local + 30 + nameLen + compressed + 12, size);
}

struct ToolResult {
  int status = -1;
  std::string out;
};

// Runs the Python implementation; arguments are passed single-quoted.
inline ToolResult runTool(const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 " + std::string(TAVIX_SOURCE_DIR) + "/tests/configarchive/backup_tool.py";
  for (const auto& a : args) {
    std::string quoted = "'";
    for (char c : a) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    cmd += " " + quoted + "'";
  }
  ToolResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int rc = ::pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

inline void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tavix::configarchive::testing
