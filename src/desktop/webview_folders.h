// The web view's folders below the local data directory:
//   webview/             this folder, 0700, with the revision marker
//   webview/data/        storage (local storage, IndexedDB, service workers)
//   webview/cache/       HTTP and code caches
// Service workers are removed at every start; the caches whenever the
// launcher's cache revision changes, so a new build never runs on page files
// cached by an older one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace tavix::desktop {

inline constexpr std::string_view kTransientCacheRevision = "2026-11-08.1";
inline constexpr std::string_view kRevisionMarkerName = "transient-cache-revision";

struct WebViewFolders {
  std::string root;
  std::string data() const;
  std::string cache() const;
  std::string serviceWorkers() const;
};

base::Status clearWebViewServiceWorkerCache(const WebViewFolders& folders, base::Logger log);
base::Status clearWebViewTransientCaches(const WebViewFolders& folders, std::string_view revision, base::Logger log);

}  // namespace tavix::desktop
