/*
 * Names the web view's profile folders under one root and clears two of them. The service-worker
 * folder, which lies inside data, is removed on each call. The cache folder is removed once per
 * revision, with a marker file in the root remembering the last one. Both go through removeTree,
 * which treats a missing folder as normal and reports other failures.
 */
#include "desktop/webview_folders.h"

#include <filesystem>

#include "base/text.h"
#include "platform/file_system.h"
#include "platform/paths.h"

namespace tavix::desktop {
namespace fs = std::filesystem;
namespace {

// Removes path with everything below it (a link is removed, not followed);
// false when there was nothing.
base::Result<bool> removeTree(const std::string& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) {
    // A missing path can show up as this error or as a not-found status, which the exists check
    // below catches; both yield false.
    if (ec == std::errc::no_such_file_or_directory) return false;
    return base::failMsg("stat " + path + ": " + ec.message());
  }
  if (!fs::exists(st)) return false;
  fs::remove_all(path, ec);
  if (ec) return base::failMsg("remove " + path + ": " + ec.message());
  return true;
}

}  // namespace

std::string WebViewFolders::data() const { return platform::joinPath(root, "data"); }
std::string WebViewFolders::cache() const { return platform::joinPath(root, "cache"); }
std::string WebViewFolders::serviceWorkers() const { return platform::joinPath(data(), "serviceworkers"); }

base::Status clearWebViewServiceWorkerCache(const WebViewFolders& folders, base::Logger log) {
  const std::string path = folders.serviceWorkers();
  auto removed = removeTree(path);
  if (!removed) return base::fail(removed.error());
  if (*removed)
    log.logf("web view service worker cache cleared path=\"%s\"", path.c_str());
  else
    log.logf("web view service worker cache absent path=\"%s\"", path.c_str());
  return {};
}

base::Status clearWebViewTransientCaches(const WebViewFolders& folders, std::string_view revision, base::Logger log) {
  const std::string wanted(base::trimSpace(revision));
  if (wanted.empty()) return base::failMsg("web view cache revision is required");
  const std::string marker = platform::joinPath(folders.root, kRevisionMarkerName);
  // Trimming lets the stored "7\n" match a revision of "7". A missing, unreadable or different
  // marker leads to clearing again, which costs only cached data.
  if (auto held = platform::readRegularFile(marker); held && *held && base::trimSpace(**held) == wanted) {
    log.logf("web view transient caches already cleared revision=\"%s\"", wanted.c_str());
    return {};
  }
  const std::string cache = folders.cache();
  auto removed = removeTree(cache);
  if (!removed) return base::fail(removed.error());
  if (*removed) log.logf("web view transient cache cleared path=\"%s\"", cache.c_str());
  // The root may not exist yet, for example on a first run, and the marker needs it.
  if (auto st = platform::makeDirectories(folders.root, 0700); !st) return st;
  platform::PosixFileSystem files;
  // Written last, after the removal succeeded: a failure before this point leaves the old marker,
  // so the next call tries again.
  if (auto st = platform::writeFileAtomically(files, marker, wanted + "\n", 0600); !st) return st;
  log.logf("web view transient cache revision recorded revision=\"%s\"", wanted.c_str());
  return {};
}

}  // namespace tavix::desktop
