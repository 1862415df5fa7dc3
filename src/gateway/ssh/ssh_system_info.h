// The short summary of a connected SSH host's system: one POSIX shell
// script, fed to `/bin/sh -s` on its standard input so that the user's
// login shell (fish, a Windows shell, a restricted one) only ever runs that
// one command, prints tagged lines that the parser turns into an
// SSHSystemInfo. Collection never fails as a call: what went wrong is the
// record's error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"
#include "model/records.h"
#include "sshclient/client.h"

namespace tavix::gateway {

inline constexpr std::chrono::seconds kSSHSystemInfoLimit{6};
// More than the script ever prints; a host that prints more is cut here.
inline constexpr size_t kSSHSystemInfoMaxOutput = 64 * 1024;
// Longest text kept of any one value.
inline constexpr size_t kSSHSystemInfoMaxValue = 256;
inline constexpr std::string_view kSSHSystemInfoCommand = "/bin/sh -s";
inline constexpr std::string_view kSSHNotActive = "SSH connection is not active";
inline constexpr std::string_view kSSHSystemInfoUnavailable = "remote system information is unavailable";

// The script's text.
std::string_view sshSystemInfoScript();

// Blocking (a worker pool's thread): runs the script on the client's
// connection until the deadline.
model::SSHSystemInfo collectSSHSystemInfo(sshclient::Client* client, std::chrono::steady_clock::time_point deadline,
                                          base::Time now);

model::SSHSystemInfo parseSSHSystemInfo(std::string_view output, base::Time collectedAt);

std::string summarizeSSHOSName(std::string_view name, std::string_view version, std::string_view prettyName);
std::string normalizeSSHLinuxName(std::string_view text);
// (name, version)
std::pair<std::string, std::string> splitLegacySSHOSName(std::string_view text);
std::string compactSSHOSVersion(std::string_view text);
std::string normalizeSSHArchitecture(std::string_view text);
std::optional<std::pair<uint64_t, uint64_t>> parseTwoUint64(std::string_view text);
double clampPercent(double v);

}  // namespace tavix::gateway
