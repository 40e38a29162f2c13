// Private-key preparation with the real puttygen (and stand-ins for its failures), and the
// key-file dialog through the host.
#include <gtest/gtest.h>

#include "app/morvane_app.h"
#include "kinds/ssh/ssh_kind.h"
#include "util/text.h"
#include "sshd_fixture.h"

namespace morvane::sshtest {
namespace {

struct KeyPrepTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<MorvaneApp> app;

  void SetUp() override {
    fs::create_directories(dir.path / "res" / "html");
    write_text(dir.path / "res" / "html" / "index.html", "<html></html>");
    app = std::make_unique<MorvaneApp>(QueueMap{}, EventMap{}, dir.path / "data", dir.path / "res");
  }
  std::shared_ptr<kinds::SshKind> ssh_kind() { return app->kinds.get<kinds::SshKind>("ssh"); }
  // A stand-in puttygen that runs a shell script.
  std::string fake_puttygen(const std::string& body) {
    fs::path p = dir.path / "fake-puttygen";
    write_text(p, "#!/bin/sh\n" + body + "\n", 0755);
    return p.string();
  }
  fs::path plain_ppk() {
    fs::path ppk = dir.path / "plain.ppk";
    write_text(dir.path / "empty", "");
    if (run({"puttygen", "-t", "ed25519", "-o", ppk.string(), "--new-passphrase", (dir.path / "empty").string()}) != 0)
      throw std::runtime_error("puttygen could not make a key");
    return ppk;
  }
};

TEST_F(KeyPrepTest, PuttygenIsFoundOnThisSystem) {
  ASSERT_TRUE(app->puttygen_exe.has_value());
  EXPECT_EQ(fs::path(*app->puttygen_exe).filename(), "puttygen");
}

TEST_F(KeyPrepTest, PpkBecomesATemporaryOpenSshKeyEachTime) {
  fs::path ppk = plain_ppk();
  auto [first, err1] = ssh_kind()->_ensure_openssh_key(ppk.string());
  auto [second, err2] = ssh_kind()->_ensure_openssh_key(ppk.string());
  ASSERT_TRUE(first) << err1.value_or("");
  ASSERT_TRUE(second) << err2.value_or("");
  EXPECT_FALSE(err1);
  EXPECT_NE(*first, *second);
  for (const auto& p : {*first, *second}) {
    fs::path path(p);
    EXPECT_EQ(path.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(path.filename().string().rfind("morvane_", 0), 0u);
    EXPECT_EQ(path.filename().string().size(), std::string("morvane_0123456789.pem").size());
    EXPECT_EQ(read_text(path).rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0), 0u);
    fs::remove(path);
  }
}

TEST_F(KeyPrepTest, UpperCaseExtensionIsConvertedToo) {
  fs::path ppk = plain_ppk();
  fs::path upper = dir.path / "KEY.PPK";
  fs::copy_file(ppk, upper);
  auto [path, err] = ssh_kind()->_ensure_openssh_key(upper.string());
  ASSERT_TRUE(path) << err.value_or("");
  fs::remove(*path);
}

TEST_F(KeyPrepTest, OtherKeyFilesPassUnchangedWithoutPuttygen) {
  fs::path marker = dir.path / "puttygen-ran";
  app->puttygen_exe = fake_puttygen("touch " + marker.string());
  for (const char* name : {"id.pem", "id.key", "id_ed25519", ".ppk"}) {
    fs::path p = dir.path / name;
    write_text(p, "not even a key");
    auto [path, err] = ssh_kind()->_ensure_openssh_key(p.string());
    ASSERT_TRUE(path) << name;
    EXPECT_EQ(*path, p.string());
    EXPECT_FALSE(err);
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(KeyPrepTest, MissingFileOrFolderIsNoKeyFile) {
  for (const std::string& p : {std::string(), (dir.path / "absent.ppk").string(), dir.path.string()}) {
    auto [path, err] = ssh_kind()->_ensure_openssh_key(p);
    EXPECT_FALSE(path);
    EXPECT_EQ(err.value_or(""), "Private key file not found");
  }
}

TEST_F(KeyPrepTest, NoPuttygenMeansNoConversionAttempt) {
  app->puttygen_exe.reset();
  auto [path, err] = ssh_kind()->_ensure_openssh_key(plain_ppk().string());
  EXPECT_FALSE(path);
  EXPECT_EQ(err.value_or(""),
            "puttygen.exe is required to convert .ppk format, but the bundled puttygen was not found");
}

TEST_F(KeyPrepTest, PassphraseProtectedPpkFailsWithPuttygensMessage) {
  fs::path ppk = dir.path / "locked.ppk";
  write_text(dir.path / "pass", "s3cret");
  ASSERT_EQ(run({"puttygen", "-t", "ed25519", "-o", ppk.string(), "--new-passphrase", (dir.path / "pass").string()}), 0);
  auto [path, err] = ssh_kind()->_ensure_openssh_key(ppk.string());
  EXPECT_FALSE(path);
  EXPECT_EQ(err.value_or(""), "puttygen conversion failed: Enter passphrase to load key:");
}

TEST_F(KeyPrepTest, PuttygenThatWritesNothingFailsWithEmptyMessage) {
  app->puttygen_exe = fake_puttygen("exit 0");
  auto [path, err] = ssh_kind()->_ensure_openssh_key(plain_ppk().string());
  EXPECT_FALSE(path);
  EXPECT_EQ(err.value_or(""), "puttygen conversion failed: ");
}

TEST_F(KeyPrepTest, FailingPuttygenLeavesNoPartialKey) {
  // Writes the output file, then fails: the half-made key must not stay behind.
  fs::path record = dir.path / "written-to";
  app->puttygen_exe = fake_puttygen("echo partial > \"$5\"; echo \"$5\" > " + record.string() +
                                    "; echo 'bad key' >&2; exit 1");
  auto [path, err] = ssh_kind()->_ensure_openssh_key(plain_ppk().string());
  EXPECT_FALSE(path);
  EXPECT_EQ(err.value_or(""), "puttygen conversion failed: bad key");
  std::string written = text::trim(read_text(record));
  ASSERT_FALSE(written.empty());
  EXPECT_FALSE(fs::exists(written));
}

TEST_F(KeyPrepTest, HangingPuttygenIsStoppedAtTheLimit) {
  app->puttygen_exe = fake_puttygen("sleep 60");
  ssh_kind()->puttygen_timeout_sec = 1;
  auto t0 = std::chrono::steady_clock::now();
  auto [path, err] = ssh_kind()->_ensure_openssh_key(plain_ppk().string());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 30.0);
  EXPECT_FALSE(path);
  EXPECT_EQ(err.value_or("").rfind("puttygen execution failed: Command '", 0), 0u) << err.value_or("");
  EXPECT_NE(err.value_or("").find("timed out after 1 seconds"), std::string::npos);
}

TEST_F(KeyPrepTest, PuttygenThatCannotStartIsAnExecutionFailure) {
  app->puttygen_exe = (dir.path / "no-such-puttygen").string();
  auto [path, err] = ssh_kind()->_ensure_openssh_key(plain_ppk().string());
  EXPECT_FALSE(path);
  EXPECT_EQ(err.value_or("").rfind("puttygen execution failed: ", 0), 0u);
  EXPECT_NE(err.value_or("").find("No such file"), std::string::npos);
}

// A host whose file dialog answers with a fixed choice and remembers how it was asked.
class DialogHost : public Host {
 public:
  bool exists() override { return true; }
  void evaluate(const std::string&) override {}
  void create_window(const WindowSpec&, Bridge&, std::function<bool()>) override {}
  void run_loop() override {}
  std::optional<std::string> open_file_dialog(const std::string& t, const std::vector<FileFilter>& f,
                                              double timeout) override {
    title = t;
    filters = f;
    timeout_sec = timeout;
    return answer;
  }
  std::optional<std::string> answer;
  std::string title;
  std::vector<FileFilter> filters;
  double timeout_sec = 0;
};

class NoDialogHost : public Host {
 public:
  bool exists() override { return true; }
  void evaluate(const std::string&) override {}
  void create_window(const WindowSpec&, Bridge&, std::function<bool()>) override {}
  void run_loop() override {}
};

TEST_F(KeyPrepTest, PickPrivateKeyAsksTheHostsDialog) {
  EXPECT_EQ(app->bridge.call("pick_private_key", Json::array()), "");  // no window at all
  NoDialogHost bare;
  app->set_window(&bare);
  EXPECT_EQ(app->bridge.call("pick_private_key", Json::array()), "");
  DialogHost host;
  app->set_window(&host);
  EXPECT_EQ(app->bridge.call("pick_private_key", Json::array()), "");  // cancelled
  host.answer = "/home/u/.ssh/id_ed25519";
  EXPECT_EQ(app->bridge.call("pick_private_key", Json::array()), "/home/u/.ssh/id_ed25519");
  EXPECT_EQ(host.title, "Choose private key");
  EXPECT_EQ(host.timeout_sec, 180.0);
  ASSERT_EQ(host.filters.size(), 4u);
  EXPECT_EQ(host.filters[0].name, "All keys");
  EXPECT_EQ(host.filters[0].patterns, (std::vector<std::string>{"*.ppk", "*.pem", "*.key"}));
  EXPECT_EQ(host.filters[1].name, "PuTTY Private Key");
  EXPECT_EQ(host.filters[2].name, "OpenSSH PEM");
  EXPECT_EQ(host.filters[3].name, "All Files");
  app->set_language(Json("zh-Hant"));
  app->bridge.call("pick_private_key", Json::array());
  EXPECT_EQ(host.title, "選擇私鑰檔");
  app->set_window(nullptr);
}

}  // namespace
}  // namespace morvane::sshtest
