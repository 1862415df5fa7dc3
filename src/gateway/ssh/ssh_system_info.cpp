/*
 * Collects a summary of a remote Linux host by running one shell script over its SSH connection
 * and parsing the tagged lines it prints. collectSSHSystemInfo feeds the script to the remote
 * command and hands the output to parseSSHSystemInfo, which turns each "key, tab, value" line into
 * a field and then tidies the OS name and architecture. Parsing is lenient: a missing or malformed
 * value leaves its field empty or zero. Failures of the whole run are reported in the result's
 * error text.
 */
#include "gateway/ssh/ssh_system_info.h"

#include <charconv>
#include <map>
#include <vector>

#include "base/text.h"

namespace tavix::gateway {

namespace {

// The body is one brace group: the shell reads all of it before running
// any of it, and every command then reads /dev/null, so nothing can eat the
// rest of the script from standard input. Each value is printed by printf
// through a command substitution, so a command that prints nothing still
// ends its own line.
constexpr std::string_view kScript = R"SH({
LC_ALL=C
LANG=C
export LC_ALL LANG
tx_os=$( NAME=; VERSION_ID=; PRETTY_NAME=
  if [ -r /etc/os-release ]; then . /etc/os-release; fi
  tx_name=${NAME:-Linux}
  printf '__TX_OS__\t%s\n' "${PRETTY_NAME:-$tx_name}"
  printf '__TX_OS_NAME__\t%s\n' "$tx_name"
  printf '__TX_OS_VERSION__\t%s\n' "${VERSION_ID:-}" )
printf '%s\n' "$tx_os"
printf '__TX_ARCH__\t%s\n' "$(uname -m)"
printf '__TX_CPU_MODEL__\t%s\n' "$(awk -F':[ \t]*' '/model name|Hardware|Processor/ { print $2; exit }' /proc/cpuinfo)"
tx_cores=$(getconf _NPROCESSORS_ONLN) || tx_cores=
[ -n "$tx_cores" ] || tx_cores=$(nproc) || tx_cores=
[ -n "$tx_cores" ] || tx_cores=$(grep -c '^processor[ \t]*:' /proc/cpuinfo)
printf '__TX_CPU_CORES__\t%s\n' "$tx_cores"
tx_cpu() { awk '/^cpu[ \t]/ { t = 0; for (i = 2; i <= NF; i++) t += $i; printf "%.0f %.0f\n", t, $5 + $6; exit }' /proc/stat; }
printf '__TX_CPU_SAMPLE__\t%s\n' "$(tx_cpu)"
sleep 0.25 || sleep 1
printf '__TX_CPU_SAMPLE__\t%s\n' "$(tx_cpu)"
printf '__TX_MEMORY_KB__\t%s\n' "$(awk '/^MemTotal:/ { t = $2 } /^MemAvailable:/ { a = $2 } /^MemFree:/ { f = $2 } /^Buffers:/ { b = $2 } /^Cached:/ { c = $2 } END { if (a == "" || a == 0) a = f + b + c; if (t > 0 && a <= t) printf "%.0f %.0f\n", t, t - a }' /proc/meminfo)"
printf '__TX_DISK_KB__\t%s\n' "$(df -Pk / | awk 'NR == 2 { print $2, $3 }')"
} </dev/null 2>/dev/null
exit 0
)SH";

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The views point into `s`, so the text must outlive them. No empty word is ever returned, which
// lets callers use front() unchecked.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isAsciiSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !isAsciiSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string joinWords(const std::vector<std::string_view>& ws, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (!out.empty()) out += ' ';
    out += ws[i];
  }
  return out;
}

// `what` must not be empty: an empty match would never move pos forward and the loop would not
// end.
std::string removeAll(std::string_view text, std::string_view what) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<uint64_t> parseUint64(std::string_view w) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  // The whole word has to be a number that fits: "12kB", "-1" and an overflowing value all give
  // nothing.
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

// The remote host decides how long its values are, so text is cut to a fixed limit before it is
// kept.
std::string capped(std::string_view value) { return std::string(base::cutUtf8(value, kSSHSystemInfoMaxValue)); }

}  // namespace

std::string_view sshSystemInfoScript() { return kScript; }

std::optional<std::pair<uint64_t, uint64_t>> parseTwoUint64(std::string_view text) {
  const auto ws = words(text);
  // Words after the second are ignored, so "1000 200 7" gives 1000 and 200.
  if (ws.size() < 2) return std::nullopt;
  auto a = parseUint64(ws[0]);
  auto b = parseUint64(ws[1]);
  if (!a || !b) return std::nullopt;
  return std::make_pair(*a, *b);
}

double clampPercent(double v) {
  if (!(v > 0)) return 0;  // NaN too
  return v > 100 ? 100 : v;
}

// Looks at the first word alone and wants a leading digit: "22.04.3 LTS" gives "22.04.3", while
// "bookworm" gives an empty string.
std::string compactSSHOSVersion(std::string_view text) {
  const auto ws = words(text);
  if (ws.empty()) return {};
  std::string_view w = ws[0];
  auto trimmable = [](char c) { return c == '.' || c == ',' || c == ';' || c == ':'; };
  while (!w.empty() && trimmable(w.front())) w.remove_prefix(1);
  while (!w.empty() && trimmable(w.back())) w.remove_suffix(1);
  if (w.empty() || w.front() < '0' || w.front() > '9') return {};
  return std::string(w);
}

std::string normalizeSSHLinuxName(std::string_view text) {
  const std::string stripped = removeAll(text, "GNU/Linux");
  // Removing the marker can leave stray blanks, as in "Debian GNU/Linux"; splitting and joining
  // again gives "Debian".
  const std::string collapsed = joinWords(words(stripped), 0, words(stripped).size());
  const std::string lower = base::toLowerAscii(collapsed);
  if (lower == "alpine linux") return "Alpine";
  if (lower == "centos linux") return "CentOS";
  return collapsed;
}

// The first word starting with a digit is the version and what precedes it is the name; the rest
// is dropped. "Debian GNU/Linux 12 (bookworm)" gives "Debian" and "12". Without such a word the
// whole text is the name.
std::pair<std::string, std::string> splitLegacySSHOSName(std::string_view text) {
  const std::string stripped = removeAll(text, "GNU/Linux");
  const auto ws = words(stripped);
  for (size_t i = 0; i < ws.size(); ++i) {
    if (ws[i].front() >= '0' && ws[i].front() <= '9') return {joinWords(ws, 0, i), compactSSHOSVersion(ws[i])};
  }
  return {joinWords(ws, 0, ws.size()), std::string()};
}

std::string summarizeSSHOSName(std::string_view nameIn, std::string_view versionIn, std::string_view prettyName) {
  std::string name = base::trimmed(nameIn);
  std::string version = base::trimmed(versionIn);
  // The pretty name is split just when no plain name came, and a version reported on its own still
  // wins over the one found in it.
  if (name.empty()) {
    auto [n, v] = splitLegacySSHOSName(prettyName);
    name = std::move(n);
    if (version.empty()) version = std::move(v);
  }
  const std::string a = normalizeSSHLinuxName(name);
  const std::string b = compactSSHOSVersion(version);
  if (a.empty()) return b;
  // The version is left out when the name already contains it: "Fedora 40" with "40" stays as it
  // is, while "Debian" with "12" becomes "Debian 12".
  if (!b.empty() && base::toLowerAscii(a).find(base::toLowerAscii(b)) == std::string::npos) return a + " " + b;
  return a;
}

std::string normalizeSSHArchitecture(std::string_view text) {
  const std::string a = base::toLowerAscii(base::trimSpace(text));
  if (a.empty()) return {};
  static const std::map<std::string, std::string, std::less<>> known = {
      {"x86", "X86"},         {"i386", "X86"},     {"i486", "X86"},        {"i586", "X86"},      {"i686", "X86"},
      {"amd64", "AMD64"},     {"x86_64", "AMD64"}, {"arm64", "ARM64"},     {"aarch64", "ARM64"}, {"armhf", "ARM"},
      {"armv6", "ARM"},       {"armv7", "ARM"},    {"armv6l", "ARM"},      {"armv7l", "ARM"},    {"ppc64", "PPC64"},
      {"ppc64le", "PPC64LE"}, {"s390x", "S390X"},  {"riscv64", "RISCV64"},
  };
  if (auto it = known.find(a); it != known.end()) return it->second;
  // Unlisted machines still get a label, so "mips64" becomes "MIPS64".
  return base::toUpperAscii(a);
}

// Lines may come in any order apart from the two CPU samples, and lines without a tab or with an
// unknown key are skipped. When another key repeats, a later valid value replaces the earlier one.
model::SSHSystemInfo parseSSHSystemInfo(std::string_view output, base::Time collectedAt) {
  model::SSHSystemInfo info;
  std::string osPretty, osName, osVersion, arch;
  std::vector<std::pair<uint64_t, uint64_t>> samples;
  size_t pos = 0;
  // The bound includes size() so that a last line without a newline is read too. After it pos is
  // size() + 1 and the loop ends.
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, tab);
    const std::string value = base::trimmed(line.substr(tab + 1));
    if (key == "__TX_OS__") {
      osPretty = capped(value);
    } else if (key == "__TX_OS_NAME__") {
      osName = capped(value);
    } else if (key == "__TX_OS_VERSION__") {
      osVersion = capped(value);
    } else if (key == "__TX_ARCH__") {
      arch = capped(value);
    } else if (key == "__TX_CPU_MODEL__") {
      info.cpuModel = capped(value);
    } else if (key == "__TX_CPU_CORES__") {
      int64_t cores = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), cores);
      // Text that is not wholly a number, or is negative, counts as 0, which collectSSHSystemInfo
      // treats as not reported.
      info.cpuCores = (ec == std::errc() && p == value.data() + value.size() && cores >= 0) ? cores : 0;
    } else if (key == "__TX_MEMORY_KB__") {
      if (auto two = parseTwoUint64(value)) {
        // The script prints kilobytes, total and then used: "2048 512" becomes 2097152 and 524288
        // bytes.
        info.memoryTotal = two->first * 1024;
        info.memoryUsed = two->second * 1024;
      }
    } else if (key == "__TX_DISK_KB__") {
      if (auto two = parseTwoUint64(value)) {
        info.diskTotal = two->first * 1024;
        info.diskUsed = two->second * 1024;
      }
    } else if (key == "__TX_CPU_SAMPLE__") {
      // Both samples share one key, so their order in the output tells the earlier from the later.
      if (auto two = parseTwoUint64(value)) samples.push_back(*two);
    }
  }
  info.osName = summarizeSSHOSName(osName, osVersion, osPretty);
  info.architecture = normalizeSSHArchitecture(arch);
  if (samples.size() >= 2) {
    // The counters in /proc/stat add up since boot, so the load now is in the difference between
    // samples. Each holds the total and the idle time, with I/O wait counted as idle: "1000 800"
    // then "1100 850" gives 100 and 50, so 50 percent.
    const uint64_t dTotal = samples[1].first - samples[0].first;
    const uint64_t dIdle = samples[1].second - samples[0].second;
    // Guards the division when the counters did not move. An idle count that went down wraps to a
    // huge unsigned number and is normally caught by the comparison; cpuPercent is then left
    // unset.
    if (dTotal != 0 && dIdle <= dTotal) {
      info.cpuPercent = clampPercent((1.0 - static_cast<double>(dIdle) / static_cast<double>(dTotal)) * 100.0);
    }
  }
  info.collectedAt = collectedAt;
  return info;
}

// Blocks the calling thread while the remote command runs, with `deadline` passed on as its limit.
// Callers must look at the error field, since a result is returned in each case.
model::SSHSystemInfo collectSSHSystemInfo(sshclient::Client* client, std::chrono::steady_clock::time_point deadline,
                                          base::Time now) {
  model::SSHSystemInfo info;
  info.collectedAt = now;
  if (client == nullptr || !client->alive()) {
    info.error = std::string(kSSHNotActive);
    return info;
  }
  auto ran = client->runCommandWithInput(std::string(kSSHSystemInfoCommand), std::string(kScript),
                                         kSSHSystemInfoMaxOutput, deadline);
  if (!ran) {
    info.error = ran.error().message();
    return info;
  }
  // Replaces the whole struct, collection time included, which is why `now` is passed along again.
  info = parseSSHSystemInfo(ran->output, now);
  // The script discards its error output and ends with exit 0, so a host where its commands fail
  // still looks like a successful run. Having none of these four values is what gives that away; a
  // single one is enough to keep the result.
  if (info.error.empty() && info.osName.empty() && info.cpuCores == 0 && info.memoryTotal == 0 && info.diskTotal == 0) {
    info.error = std::string(kSSHSystemInfoUnavailable);
  }
  return info;
}

}  // namespace tavix::gateway
