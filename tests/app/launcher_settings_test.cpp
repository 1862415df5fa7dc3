#include "app/launcher_settings.h"

#include <gtest/gtest.h>

namespace tavix::app {
namespace {

TEST(LauncherSettings, ResolverUrlComesFromTheEnvironment) {
  const std::string defaultUrl = gateway::Settings{}.tavixResolverBaseUrl;
  struct Case {
    const char* value;  // nullptr: not set
    std::string url;    // empty: start-up fails
  } cases[] = {
      {nullptr, defaultUrl},
      {"  ", defaultUrl},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {" https://id.example.test/ ", "https://id.example.test"},
      {"ftp://id.example.test", ""},
      {"id.example.test", ""},
      {"https://user:pw@id.example.test", ""},
      {"https://id.example.test/dir/", "https://id.example.test/dir"},
      {"https://id.example.test?x=1", ""},
  };
  for (const auto& c : cases) {
    platform::MapEnvironment env;
    if (c.value) env.set(kResolverUrlVariable, c.value);
    auto settings = settingsFromEnvironment(env);
    if (c.url.empty()) {
      ASSERT_FALSE(settings) << c.value;
      EXPECT_NE(settings.error().message().find(kResolverUrlVariable), std::string::npos);
      continue;
    }
    ASSERT_TRUE(settings) << (c.value ? c.value : "(unset)") << ": " << settings.error().message();
    EXPECT_EQ(settings->tavixResolverBaseUrl, c.url);
  }
}

}  // namespace
}  // namespace tavix::app
