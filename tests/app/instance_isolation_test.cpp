#include "app/instance_isolation.h"

#include <gtest/gtest.h>

namespace tavix::app {
namespace {

TEST(InstanceIsolation, SuffixAndAddressFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* address;
    const char* folder;  // nullptr: refused
  };
  const Case cases[] = {
      {"nothing set", {}, "127.0.0.1:19788", "TavixRemoteLogin"},
      {"address with blanks", {{"TAVIX_MANAGER_ADDR", "  127.0.0.1:0 "}}, "127.0.0.1:0", "TavixRemoteLogin"},
      {"blank address", {{"TAVIX_MANAGER_ADDR", "   "}}, "127.0.0.1:19788", "TavixRemoteLogin"},
      {"suffix", {{"TAVIX_MANAGER_INSTANCE_SUFFIX", " b "}}, "127.0.0.1:19788", "TavixRemoteLogin-b"},
      {"suffix of every kind",
       {{"TAVIX_MANAGER_INSTANCE_SUFFIX", "Az09-_"}},
       "127.0.0.1:19788",
       "TavixRemoteLogin-Az09-_"},
      {"blank suffix is none", {{"TAVIX_MANAGER_INSTANCE_SUFFIX", "  "}}, "127.0.0.1:19788", "TavixRemoteLogin"},
      {"point", {{"TAVIX_MANAGER_INSTANCE_SUFFIX", "a.b"}}, nullptr, nullptr},
      {"inner blank", {{"TAVIX_MANAGER_INSTANCE_SUFFIX", "a b"}}, nullptr, nullptr},
      {"slash", {{"TAVIX_MANAGER_INSTANCE_SUFFIX", "../x"}}, nullptr, nullptr},
      {"chinese", {{"TAVIX_MANAGER_INSTANCE_SUFFIX", "实例"}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    platform::MapEnvironment env(c.env);
    auto r = configureInstanceIsolation(env);
    if (!c.folder) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "TAVIX_MANAGER_INSTANCE_SUFFIX 只能包含字母、数字、- 和 _") << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->listenAddress, c.address) << c.name;
    EXPECT_EQ(r->folderName, c.folder) << c.name;
  }
}

}  // namespace
}  // namespace tavix::app
