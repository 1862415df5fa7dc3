/*
 * Runs the two clean-ups of the web view's folders on real files in a temporary directory. Service
 * workers are removed on every call, while the transient caches go only when the revision stored
 * in a marker file differs from the current one. The tests plant files with touch, run a clean-up
 * and look at what is left.
 */
#include "desktop/webview_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/temp_dir.h"

namespace tavix::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The parent folders are made first because std::ofstream creates none.
void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

base::Logger quietLogger() {
  struct Null final : base::LogSink {
    void writeLine(std::string_view) override {}
  };
  return base::Logger(std::make_shared<Null>());
}

TEST(WebViewFolders, ServiceWorkersGoAtEveryStart) {
  TempDir dir;
  const WebViewFolders folders{dir.path() + "/webview"};
  // The second round plants the worker again and expects it gone again: no marker holds this
  // clean-up back. The local storage file must survive both rounds.
  for (int start = 0; start < 2; ++start) {
    touch(folders.serviceWorkers() + "/scripts/a.js");
    touch(folders.data() + "/localstorage/keep");
    ASSERT_TRUE(clearWebViewServiceWorkerCache(folders, quietLogger()));
    EXPECT_FALSE(fs::exists(folders.serviceWorkers()));
    EXPECT_TRUE(fs::exists(folders.data() + "/localstorage/keep"));
  }
  // Nothing there is no failure.
  EXPECT_TRUE(clearWebViewServiceWorkerCache(folders, quietLogger()));
}

TEST(WebViewFolders, CachesGoOnceperRevision) {
  struct Case {
    const char* name;
    const char* marker;  // nullptr: no marker file
    bool cleared;
  };
  // The rows spell out the current revision, so they must change together with
  // kTransientCacheRevision. Blanks around the stored text are ignored, and an empty marker counts
  // as a different revision.
  const Case cases[] = {
      {"same revision", "2026-11-08.1\n", false},
      {"same revision with blanks", "  2026-11-08.1  \n", false},
      {"older revision", "2026-01-01.1\n", true},
      {"empty marker", "", true},
      {"no marker", nullptr, true},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps the marker written in one from deciding the next.
    TempDir dir;
    const WebViewFolders folders{dir.path() + "/webview"};
    touch(folders.cache() + "/WebKitCache/entry");
    if (c.marker) std::ofstream(folders.root + "/transient-cache-revision") << c.marker;
    ASSERT_TRUE(clearWebViewTransientCaches(folders, kTransientCacheRevision, quietLogger())) << c.name;
    EXPECT_EQ(fs::exists(folders.cache() + "/WebKitCache/entry"), !c.cleared) << c.name;
    if (c.cleared) {
      // Clearing must also store the new revision, or the caches would be removed again at the
      // next start.
      std::ifstream in(folders.root + "/transient-cache-revision");
      std::string content(std::istreambuf_iterator<char>(in), {});
      EXPECT_EQ(content, "2026-11-08.1\n") << c.name;
      // The next start keeps the caches that grew since.
      touch(folders.cache() + "/WebKitCache/entry");
      ASSERT_TRUE(clearWebViewTransientCaches(folders, kTransientCacheRevision, quietLogger()));
      EXPECT_TRUE(fs::exists(folders.cache() + "/WebKitCache/entry")) << c.name;
    }
  }
  TempDir dir;
  // A revision of blanks alone is refused like a missing one.
  auto blank = clearWebViewTransientCaches({dir.path()}, "  ", quietLogger());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "web view cache revision is required");
}

}  // namespace
}  // namespace tavix::desktop
