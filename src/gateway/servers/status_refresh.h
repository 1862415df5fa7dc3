// Live statuses of the stored servers and their background refresh: the
// constants and pure rules; the steps are methods of ServersService
// (status_refresh.cpp).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::gateway {

inline constexpr std::chrono::seconds kBackgroundRefreshLimit{20};
inline constexpr std::chrono::seconds kManualRefreshLimit{30};
// How long a queued refresh of "refresh all" waits for a free slot.
inline constexpr std::chrono::seconds kRefreshSlotWait{60};
// How long written figures wait for others to share one flush of the
// state file's metrics cache.
inline constexpr std::chrono::milliseconds kMetricsFlushDelay{1000};
// Texts of remote and network errors in a status are cut to this many bytes.
inline constexpr size_t kStatusMessageBytes = 320;

inline constexpr std::string_view kStatusChecking = "正在检测连接状态";
inline constexpr std::string_view kStatusManualRefreshing = "正在刷新连接与系统信息";
inline constexpr std::string_view kStatusClearing = "正在清除旧资料并刷新";
inline constexpr std::string_view kStatusSuspended =
    "密码错误：已保存的账户或密码被远端拒绝，自动检测已暂停。请更新密码后手动刷新重试。";
inline constexpr std::string_view kStatusNoSavedPassword = "未保存密码；本次只能更新连接状态和延迟，未能读取系统资料。";
inline constexpr std::string_view kStatusNoBackgroundMetrics = "未启用后台信息检测；连接后可读取实时信息。";
inline constexpr std::string_view kStatusFiguresFailed = "后台信息检测失败：";
inline constexpr std::string_view kRemoteNotLoggedIn = "remote session is not logged in";

// The error's text trimmed and cut to 320 bytes at a character boundary.
std::string statusMessage(std::string_view text);

}  // namespace tavix::gateway
