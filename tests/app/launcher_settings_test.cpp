#include "app/launcher_settings.h"

#include <gtest/gtest.h>

namespace tavix::app {
namespace {

// Both base URLs follow the same rules, each from its own variable.
TEST(LauncherSettings, BaseUrlsComeFromTheEnvironment) {
  struct Variable {
    const char* name;
    std::string gateway::Settings::*field;
  };
  for (const auto& [variable, field] : {Variable{kResolverUrlVariable, &gateway::Settings::tavixResolverBaseUrl},
                                        Variable{kReleaseUrlVariable, &gateway::Settings::releaseBaseUrl}}) {
    const std::string defaultUrl = gateway::Settings{}.*field;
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
      if (c.value) env.set(variable, c.value);
      // The other variable stays unset and keeps its default.
      const std::string otherDefault = field == &gateway::Settings::releaseBaseUrl
                                           ? gateway::Settings{}.tavixResolverBaseUrl
                                           : gateway::Settings{}.releaseBaseUrl;
      auto settings = settingsFromEnvironment(env);
      if (c.url.empty()) {
        ASSERT_FALSE(settings) << c.value;
        EXPECT_NE(settings.error().message().find(variable), std::string::npos);
        continue;
      }
      ASSERT_TRUE(settings) << (c.value ? c.value : "(unset)") << ": " << settings.error().message();
      EXPECT_EQ((*settings).*field, c.url);
      const std::string other =
          field == &gateway::Settings::releaseBaseUrl ? settings->tavixResolverBaseUrl : settings->releaseBaseUrl;
      EXPECT_EQ(other, otherDefault);
    }
  }
}

// A refused URL is named in the error without its user information.
TEST(LauncherSettings, ARefusedUrlIsShownWithoutItsPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:s3cret@id.example.test", "\"https://id.example.test\""},
      {" http://user:s3cret@id.example.test:8080/base/ ", "\"http://id.example.test:8080/base/\""},
      {"https://user:s3/cr?et#x@id.example.test", "\"https://id.example.test\""},
      {"user:s3cret@id.example.test", "\"id.example.test\""},
      {"ftp://s3cret@id.example.test", "\"ftp://id.example.test\""},
  };
  for (const auto& [value, shown] : cases) {
    platform::MapEnvironment env;
    env.set(kReleaseUrlVariable, value);
    auto settings = settingsFromEnvironment(env);
    ASSERT_FALSE(settings) << value;
    const std::string message = settings.error().message();
    EXPECT_EQ(message.find("s3"), std::string::npos) << message;
    EXPECT_NE(message.find(shown), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace tavix::app
