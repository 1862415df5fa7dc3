// The records the remote instance's API exchanges with the launcher. Answers
// may hold more keys (ignored); missing keys leave the zero value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace tavix::linkclient {

// Filled through the JsonSchema specialisation below, which ties each member to its snake_case
// key. After an answer without "protocol", Protocol is 0, the same as an explicit 0.
struct SessionInfo {
  std::string Product;
  int64_t Protocol = 0;
  std::string InstanceID;
  std::string Version;
  bool NeedSetup = false;
  bool LoggedIn = false;
};

// Protocol, Version and InstanceID repeat the members of SessionInfo under the same keys, so a
// change to one of those keys concerns both schemas.
struct LoginResult {
  std::string Token;
  int64_t ExpiresIn = 0;  // lifetime of the token in seconds
  int64_t Protocol = 0;
  std::string Version;
  std::string InstanceID;
  std::string AdminPath;
  std::string Username;
};

// The three percentages stay absent when the instance sends null or nothing.
struct OverviewSystem {
  std::string Hostname;
  std::string OSName;
};
// A wrapper that mirrors the nesting of the JSON: {"metrics":{"cpu":{"percent":12.5}}} ends up in
// Metrics.CPU.Percent as 12.5.
struct OverviewPercent {
  // Optional, so that a real 0 percent stays distinct from a value that was not reported.
  std::optional<double> Percent;
};
struct OverviewMetrics {
  OverviewPercent CPU;
  OverviewPercent Memory;
};
struct OverviewDisk {
  // Sits directly in "disk_summary" under "usage_percent", without the inner "percent" object that
  // CPU and memory have.
  std::optional<double> UsagePercent;
};
struct Overview {
  // Kept as the text received; it is not parsed into a time here.
  std::string GeneratedAt;
  OverviewSystem System;
  OverviewMetrics Metrics;
  OverviewDisk DiskSummary;
};

struct TicketAnswer {
  std::string Ticket;
};

}  // namespace tavix::linkclient

namespace tavix::base {

template <>
struct JsonSchema<linkclient::SessionInfo> {
  using T = linkclient::SessionInfo;
  // The strings are the contract with the remote instance. A member may be renamed freely, but a
  // changed string no longer matches the answer and the member silently keeps its default.
  static constexpr auto fields = std::make_tuple(field("product", &T::Product), field("protocol", &T::Protocol),
                                                 field("instance_id", &T::InstanceID), field("version", &T::Version),
                                                 field("need_setup", &T::NeedSetup), field("logged_in", &T::LoggedIn));
};

template <>
struct JsonSchema<linkclient::LoginResult> {
  using T = linkclient::LoginResult;
  static constexpr auto fields =
      std::make_tuple(field("token", &T::Token), field("expires_in", &T::ExpiresIn), field("protocol", &T::Protocol),
                      field("version", &T::Version), field("instance_id", &T::InstanceID),
                      field("admin_path", &T::AdminPath), field("username", &T::Username));
};

template <>
struct JsonSchema<linkclient::OverviewSystem> {
  using T = linkclient::OverviewSystem;
  static constexpr auto fields = std::make_tuple(field("hostname", &T::Hostname), field("os_name", &T::OSName));
};
template <>
struct JsonSchema<linkclient::OverviewPercent> {
  using T = linkclient::OverviewPercent;
  static constexpr auto fields = std::make_tuple(field("percent", &T::Percent));
};
template <>
struct JsonSchema<linkclient::OverviewMetrics> {
  using T = linkclient::OverviewMetrics;
  // Both members use the OverviewPercent schema, so that specialisation has to come before this
  // one is used.
  static constexpr auto fields = std::make_tuple(field("cpu", &T::CPU), field("memory", &T::Memory));
};
template <>
struct JsonSchema<linkclient::OverviewDisk> {
  using T = linkclient::OverviewDisk;
  static constexpr auto fields = std::make_tuple(field("usage_percent", &T::UsagePercent));
};
template <>
struct JsonSchema<linkclient::Overview> {
  using T = linkclient::Overview;
  // The outer keys differ from the member names in places: DiskSummary is read from "disk_summary"
  // and System from "system", each decoded by its own schema above.
  static constexpr auto fields = std::make_tuple(field("generated_at", &T::GeneratedAt), field("system", &T::System),
                                                 field("metrics", &T::Metrics), field("disk_summary", &T::DiskSummary));
};
template <>
struct JsonSchema<linkclient::TicketAnswer> {
  using T = linkclient::TicketAnswer;
  static constexpr auto fields = std::make_tuple(field("ticket", &T::Ticket));
};

}  // namespace tavix::base
