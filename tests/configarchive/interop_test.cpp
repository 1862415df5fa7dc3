// The written bytes checked by readers that share no code with ours:
// Python's zipfile and AES-GCM, Info-ZIP's `unzip -t`, and archives written
// by Python read back here.
#include <cstdlib>

#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "base/json.h"

namespace tavix::configarchive::testing {
namespace {

class BackupInterop : public ::testing::Test {
 protected:
  tavix::testing::TempDir dir;
};

TEST_F(BackupInterop, LayoutAsStandardToolsSeeIt) {
  for (const std::string password : {"", "password-1"}) {
    SCOPED_TRACE(password.empty() ? "plain" : "sealed");
    Payload payload = fullPayload();
    if (password.empty()) payload = Payload{{}, {}, fullPayload().commands, std::nullopt};
    const std::string path = dir.sub("layout.zip");
    writeFile(path, writeArchive({"commands", "desktops", "ssh", "preferences"}, password, payload));
    auto layout = runTool({"layout", path});
    EXPECT_EQ(layout.status, 0) << layout.out;
    EXPECT_EQ(layout.out, "ok\n");
    const int rc = std::system(("unzip -tqq '" + path + "' >/dev/null 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "unzip -t failed";
  }
}

TEST_F(BackupInterop, PythonOpensWhatWeSeal) {
  const Payload payload = fullPayload();
  const std::string path = dir.sub("ours.zip");
  writeFile(path, writeArchive(kAllCategories, kChinesePassword, payload));
  auto plain = runTool({"decrypt", path, kChinesePassword});
  ASSERT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(plain.out, base::toJsonText(payload));
  auto wrong = runTool({"decrypt", path, "another password"});
  EXPECT_NE(wrong.status, 0);
}

TEST_F(BackupInterop, WeReadWhatPythonWrites) {
  const Payload payload = fullPayload();
  const std::string payloadPath = dir.sub("payload.json");
  writeFile(payloadPath, base::toJsonText(payload));
  const std::string sealedPath = dir.sub("python-sealed.zip");
  auto made =
      runTool({"write", sealedPath, kChinesePassword, payloadPath, "desktops", "ssh", "commands", "preferences"});
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string sealed = tavix::testing::readAll(sealedPath);
  auto read = Read(sealed, kChinesePassword);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->manifest.appVersion, "python-check");
  EXPECT_EQ(base::toJsonText(read->payload), base::toJsonText(payload));
  auto wrong = Read(sealed, "not the password");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().is(ErrInvalidBackupPassword));

  Payload commandsOnly;
  commandsOnly.commands = payload.commands;
  writeFile(payloadPath, base::toJsonText(commandsOnly));
  const std::string plainPath = dir.sub("python-plain.zip");
  made = runTool({"write", plainPath, "", payloadPath, "commands"});
  ASSERT_EQ(made.status, 0) << made.out;
  auto plain = Read(tavix::testing::readAll(plainPath), "");
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->payload.commands.size(), 1u);
}

}  // namespace
}  // namespace tavix::configarchive::testing
