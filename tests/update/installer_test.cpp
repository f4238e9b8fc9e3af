// The updater's steps against fake msiexec.exe and sc.exe (copies of fake_system_program),
// run as real processes through the locator the test injects, and a fake signature checker
// whose checks are logged among the programs' calls.
#include "update/installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <future>
#include <thread>
#include <sstream>

#include <fmt/ranges.h>

#include "core/json.h"
#include "core/file_io.h"
#include "fakes/fake_signatures.h"
#include "support/temp_dir.h"
#include "update/paths.h"

namespace calverin::update {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One line of calls.jsonl as the fake program wrote it. For msiexec the package is the second
// argument, for powershell the path decoded from the script, and for sc it is empty.
struct Call {
  std::string program;
  std::vector<std::string> args;
  std::string package;
};

// Points the installer at the test's copies instead of the system's programs. It only joins the
// names and does not check that the file exists.
class FakeLocator final : public ProgramLocator {
 public:
  explicit FakeLocator(fs::path dir) : dir_(std::move(dir)) {}
  Result<fs::path> Locate(SystemProgram program) const override { return dir_ / std::string(ProgramName(program)); }

 private:
  fs::path dir_;
};

// The fake has to be built into the directory of the running test program, since it is looked for
// there and nowhere else.
fs::path FakeProgram() {
  auto dir = RunningProgramDirectory();
  EXPECT_TRUE(dir) << dir.error().Message();
#ifdef _WIN32
  return *dir / "fake_system_program.exe";
#else
  return *dir / "fake_system_program";
#endif
}

// Reads a package's ProductVersion from its text: the test packages say
// "ProductVersion=<version>" where a real one has its Property table.
class FakePackages final : public PackageReader {
 public:
  Result<std::string> ProductVersion(const fs::path& package) const override {
    ASSIGN_OR_RETURN(const std::string text, ReadFile(package));
    const size_t at = text.find("ProductVersion=");
    if (at == std::string::npos) return Err("the package has no ProductVersion");
    return text.substr(at + std::string_view("ProductVersion=").size());
  }
};

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(programs);
    for (auto p : {SystemProgram::kMsiexec, SystemProgram::kServiceControl}) {
      fs::copy_file(FakeProgram(), programs / std::string(ProgramName(p)));
    }
    fs::create_directories(packages);
    Write(installer, "new package ProductVersion=0.1.0.6");
    Write(rollback, "old package ProductVersion=0.1.0.5");
    signatures.onCheck = [this](const fs::path& package) {
      json::Value call = json::Value::object();
      call["program"] = "verify";
      call["args"] = json::Value::array();
      call["package"] = PathToUtf8(package);
      std::ofstream(programs / "calls.jsonl", std::ios::binary | std::ios::app) << json::Encode(call) << "\n";
    };
  }

  // Opening truncates, so a second Scenario replaces the first one completely. The stream is
  // closed on return, so the text is in the file before a fake is started.
  static void Write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }

  // The first matching rule wins, so a narrow rule has to stand before a broad one for the same
  // program. The call log is left alone: a test that runs the installer twice removes it in
  // between if it compares the steps or counts calls.
  void Scenario(json::Value rules) {
    json::Value s = json::Value::object();
    s["rules"] = std::move(rules);
    Write(programs / "scenario.json", json::Encode(s));
  }

  // A log that does not exist gives an empty list, which is how a test sees that no program ran.
  std::vector<Call> Calls() const {
    std::ifstream in(programs / "calls.jsonl", std::ios::binary);
    std::vector<Call> calls;
    for (std::string line; std::getline(in, line);) {
      auto v = json::Decode(line);
      EXPECT_TRUE(v) << line;
      calls.push_back({(*v)["program"], (*v)["args"].get<std::vector<std::string>>(), (*v)["package"]});
    }
    return calls;
  }

  // "program first-argument package-file-name" per call, the shape of a run at a glance.
  std::vector<std::string> Steps() const {
    // The call msiexec /i <directory>/a.msi /qn /norestart becomes "msiexec /i a.msi". An sc call
    // keeps all its arguments, and a powershell call shows only the package, leaving out the long
    // script.
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      std::vector<std::string> words = {c.program};
      if (c.program == "msiexec") words.push_back(c.args.at(0));
      if (!c.package.empty()) words.push_back(PathFromUtf8(c.package).filename().string());
      if (c.program == "sc") words.insert(words.end(), c.args.begin(), c.args.end());
      out.push_back(fmt::format("{}", fmt::join(words, " ")));
    }
    return out;
  }

  Installer Make(InstallerTiming timing = {std::chrono::seconds(10), std::chrono::milliseconds(50)}) const {
    return Installer(locator, signatures, timing, reader, "0.1.0.5");
  }

  testing::TempDir tmp;
  fs::path programs = tmp.path() / "programs";
  fs::path packages = tmp.path() / "packages";
  fs::path installer = packages / "calverin-print-agent-windows-v0.1.0.6.msi";
  fs::path rollback = packages / "calverin-print-agent-windows-v0.1.0.5.msi";
  FakeLocator locator{programs};
  calverin::testing::FakeSignatures signatures;
  FakePackages reader;
};

// What the fake msiexec returns for a failed installation: ERROR_INSTALL_FAILURE, which
// POSIX exit statuses cut to its low byte.
#ifdef _WIN32
constexpr int kInstallFailure = 1603;
#else
// 1603 is 6 * 256 + 67, so a POSIX parent sees 67 and the expected text becomes "exit status 67".
constexpr int kInstallFailure = 1603 & 0xFF;
#endif
const std::string kInstallFailureText = "exit status " + std::to_string(kInstallFailure);

// Adds the program to the other fields: Rule("msiexec", {{"exit", 3010}}) gives {"program":
// "msiexec", "exit": 3010}. With no "first" or "package" such a rule matches any msiexec call that
// an earlier rule did not take.
json::Value Rule(std::string program, json::Value fields = json::Value::object()) {
  fields["program"] = std::move(program);
  return fields;
}

TEST_F(InstallerTest, InstallVerifiesInstallsAndWaitsForTheService) {
  auto installed = Make().InstallMSI(Context::Background(), installer, "Calverin", rollback);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_THAT(Steps(), ElementsAre("verify calverin-print-agent-windows-v0.1.0.6.msi",
                                   "msiexec /i calverin-print-agent-windows-v0.1.0.6.msi",
                                   "sc query CalverinPrintAgent"));
  const auto calls = Calls();
  EXPECT_EQ(calls[0].package, PathToUtf8(installer));
  EXPECT_THAT(calls[1].args, ElementsAre("/i", PathToUtf8(installer), "/qn", "/norestart"));
}

TEST_F(InstallerTest, FailedInstallReportsOutputAndRollsBackOnlyWithAPreviousPackage) {
  Scenario(json::Value::array({Rule("msiexec", {{"first", "/i"},
                                                {"package", "v0.1.0.6.msi"},
                                                {"exit", kInstallFailure},
                                                {"stdout", "\r\n  Fatal error during installation. \r\n"}})}));
  const std::string expected = "install update: " + kInstallFailureText + " (Fatal error during installation.)";

  auto withoutRollback = Make().InstallMSI(Context::Background(), installer, "Calverin", "");
  ASSERT_FALSE(withoutRollback);
  EXPECT_EQ(withoutRollback.error().Message(), expected);
  EXPECT_THAT(Steps(), ElementsAre("verify calverin-print-agent-windows-v0.1.0.6.msi",
                                   "msiexec /i calverin-print-agent-windows-v0.1.0.6.msi"));

  fs::remove(programs / "calls.jsonl");
  auto withRollback = Make().InstallMSI(Context::Background(), installer, "Calverin", rollback);
  ASSERT_FALSE(withRollback);
  EXPECT_EQ(withRollback.error().Message(), expected);
  EXPECT_THAT(Steps(), ElementsAre("verify calverin-print-agent-windows-v0.1.0.6.msi",
                                   "msiexec /i calverin-print-agent-windows-v0.1.0.6.msi",
                                   "verify calverin-print-agent-windows-v0.1.0.6.msi",
                                   "verify calverin-print-agent-windows-v0.1.0.5.msi",
                                   "msiexec /x calverin-print-agent-windows-v0.1.0.6.msi",
                                   "msiexec /i calverin-print-agent-windows-v0.1.0.5.msi"));
}

#ifdef _WIN32
// Exit statuses keep all their bits only on Windows (POSIX cuts them to the low byte).
TEST_F(InstallerTest, InstallThatLeavesFilesInUseForTheNextRestartIsAnInstall) {
  // The running updater is one of the package's files: Windows Installer replaces it at the
  // next restart and says so with 3010, which /norestart makes the normal end of an update.
  Scenario(json::Value::array({Rule("msiexec", {{"first", "/i"}, {"package", "v0.1.0.6.msi"}, {"exit", 3010}})}));
  auto installed = Make().InstallMSI(Context::Background(), installer, "Calverin", rollback);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_THAT(Steps(), ElementsAre("verify calverin-print-agent-windows-v0.1.0.6.msi",
                                   "msiexec /i calverin-print-agent-windows-v0.1.0.6.msi",
                                   "sc query CalverinPrintAgent"));

  // The same holds for the rollback's removal and installation.
  Scenario(json::Value::array({Rule("msiexec", {{"first", "/i"}, {"package", "v0.1.0.6.msi"}, {"exit", 1603}}),
                               Rule("msiexec", {{"exit", 3010}})}));
  fs::remove(programs / "calls.jsonl");
  auto failed = Make().InstallMSI(Context::Background(), installer, "Calverin", rollback);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "install update: exit status 1603 ()");
  const auto steps = Steps();
  ASSERT_GE(steps.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(steps.end() - 2, steps.end()),
              ElementsAre("msiexec /x calverin-print-agent-windows-v0.1.0.6.msi",
                          "msiexec /i calverin-print-agent-windows-v0.1.0.5.msi"));
}

TEST_F(InstallerTest, RollbackRestoresThePreviousVersionWhenTheFailedOneIsNotInstalled) {
  // The failed upgrade already removed the previous version and left nothing of its own:
  // removing it finds no product (1605), and the previous version is installed again.
  Scenario(json::Value::array({Rule("msiexec", {{"first", "/i"}, {"package", "v0.1.0.6.msi"}, {"exit", 1603}}),
                               Rule("msiexec", {{"first", "/x"}, {"exit", 1605}})}));
  auto installed = Make().InstallMSI(Context::Background(), installer, "Calverin", rollback);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Message(), "install update: exit status 1603 ()");
  auto steps = Steps();
  ASSERT_GE(steps.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(steps.end() - 2, steps.end()),
              ElementsAre("msiexec /x calverin-print-agent-windows-v0.1.0.6.msi",
                          "msiexec /i calverin-print-agent-windows-v0.1.0.5.msi"));

  // Any other failure of the removal ends the rollback there.
  Scenario(json::Value::array({Rule("msiexec", {{"first", "/i"}, {"package", "v0.1.0.6.msi"}, {"exit", 1603}}),
                               Rule("msiexec", {{"first", "/x"}, {"exit", 1603}})}));
  fs::remove(programs / "calls.jsonl");
  ASSERT_FALSE(Make().InstallMSI(Context::Background(), installer, "Calverin", rollback));
  steps = Steps();
  ASSERT_FALSE(steps.empty());
  // Had the rollback gone on, the last step would be the /i of v0.1.0.5.
  EXPECT_EQ(steps.back(), "msiexec /x calverin-print-agent-windows-v0.1.0.6.msi");
}
#endif

// The rollback package comes from the desktop user's download folder, where any program of
// that user may have planted something: each planted kind is refused before anything is
// removed or installed, and the update's failure is reported with the reason the previous
// version was not restored.
TEST_F(InstallerTest, PlantedRollbackPackageIsNeverInstalled) {
  const std::string name = "calverin-print-agent-windows-v0.1.0.5.msi";
  const json::Value installFails = Rule("msiexec", {{"first", "/i"}, {"package", "v0.1.0.6.msi"}, {"exit", kInstallFailure}});
  using calverin::testing::FakeSignatures;
  const SignatureCheck notValid{.outcome = SignatureOutcome::kNotValid};
  const SignatureCheck unsigned_{.outcome = SignatureOutcome::kUnsigned};
  enum class Planted { kFile, kLink, kDirectory };
  struct Case {
    std::string name;
    Planted planted;
    std::string body;       // the file's content
    SignatureCheck signature;  // what the check says of the rollback package
    std::string why;        // after "rollback package <name>: "
  };
  const std::string current = "old package ProductVersion=0.1.0.5";
  const std::string notRegular = PathToUtf8(rollback) + " is not a regular file";
  const std::vector<Case> cases = {
      {"a 40-byte file", Planted::kFile, std::string(40, 'x'), notValid,
       "installer Authenticode signature is not valid"},
      {"a junk body the host served", Planted::kFile, "<html>Service temporarily unavailable</html>",
       unsigned_, "installer Authenticode signature is not valid"},
      {"a symbolic link to /etc/passwd", Planted::kLink, "", FakeSignatures::Signed("Calverin"), notRegular},
      {"a directory", Planted::kDirectory, "", FakeSignatures::Signed("Calverin"), notRegular},
      {"another company's package", Planted::kFile, current, FakeSignatures::Signed("Someone Else"),
       "installer publisher does not match Calverin"},
      {"an older release, validly signed", Planted::kFile, "old package ProductVersion=0.1.0.4", FakeSignatures::Signed("Calverin"),
       "it installs version \"0.1.0.4\", not the installed 0.1.0.5"},
      {"a package without a version", Planted::kFile, "old package", FakeSignatures::Signed("Calverin"),
       "read its version: the package has no ProductVersion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(rollback);
    if (c.planted == Planted::kFile) Write(rollback, c.body);
    if (c.planted == Planted::kDirectory) fs::create_directory(rollback);
    if (c.planted == Planted::kLink) {
      // Windows lets only privileged accounts (or developer mode) make symbolic links; Wine
      // makes none.
      std::error_code ec;
      fs::create_symlink("/etc/passwd", rollback, ec);
      if (ec) {
        std::cout << "not tried here: " << c.name << " (" << ec.message() << ")\n";
        continue;
      }
    }
    signatures.Set(name, c.signature);
    Scenario(json::Value::array({installFails}));
    fs::remove(programs / "calls.jsonl");
    auto installed = Make().InstallMSI(Context::Background(), installer, "Calverin", rollback);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Message(),
              "install update: " + kInstallFailureText + " (); not rolled back: rollback package " + name + ": " + c.why);
    std::vector<std::string> expected = {"verify calverin-print-agent-windows-v0.1.0.6.msi",
                                         "msiexec /i calverin-print-agent-windows-v0.1.0.6.msi"};
    if (c.planted == Planted::kFile) {  // links and directories are refused when held, before any check
      expected.push_back("verify calverin-print-agent-windows-v0.1.0.6.msi");
      expected.push_back("verify " + name);
    }
    EXPECT_EQ(Steps(), expected);  // nothing removed, nothing restored
  }
}

TEST_F(InstallerTest, ServiceThatNeverRunsIsQueriedUntilTheLimitThenRolledBack) {
  Scenario(json::Value::array(
      {Rule("sc", {{"exit", 1060}, {"stdout", "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n"}})}));
  auto installed = Make({std::chrono::seconds(2), std::chrono::milliseconds(100)})
                       .InstallMSI(Context::Background(), installer, "Calverin", rollback);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Message(),
            "updated service did not become healthy: Calverin Print Agent service is not running");
  const auto steps = Steps();
  const auto queries = std::count(steps.begin(), steps.end(), "sc query CalverinPrintAgent");
  EXPECT_GE(queries, 1);  // as many as fit in the limit; how many depends on the machine
  // The rollback follows the last query: verify both, remove the new version, restore the old.
  ASSERT_GE(steps.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(steps.end() - 4, steps.end()),
              ElementsAre("verify calverin-print-agent-windows-v0.1.0.6.msi",
                          "verify calverin-print-agent-windows-v0.1.0.5.msi",
                          "msiexec /x calverin-print-agent-windows-v0.1.0.6.msi",
                          "msiexec /i calverin-print-agent-windows-v0.1.0.5.msi"));
}

// The fake counts the earlier sc calls. The first and second query see 0 and 1, fail min_calls 2
// and get START_PENDING from the second rule; the third sees 2 and gets the default RUNNING, hence
// three steps. In the other order the START_PENDING rule would match each time.
TEST_F(InstallerTest, ServiceStillStartingIsAskedAgainUntilRunning) {
  Scenario(json::Value::array({Rule("sc", {{"min_calls", 2}}),  // the default answer: RUNNING
                               Rule("sc", {{"stdout", "        STATE              : 2  START_PENDING\r\n"}})}));
  auto healthy = Make({std::chrono::seconds(20), std::chrono::milliseconds(20)}).WaitForServiceHealthy(Context::Background());
  ASSERT_TRUE(healthy) << healthy.error().Message();
  EXPECT_EQ(Steps().size(), 3u);
}

TEST_F(InstallerTest, AuthenticodeOutcomes) {
  using calverin::testing::FakeSignatures;
  const Error windowsSays = Error::System(0x800B0109, "A certificate chain processed, but terminated in a root "
                                                      "certificate which is not trusted by the trust provider.");
  struct Case {
    std::string name;
    Result<SignatureCheck> answer;
    std::string publisher;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"valid, publisher differs only in case and blanks", FakeSignatures::Signed(" CALVERIN "), "Calverin", ""},
      {"another company", FakeSignatures::Signed("Contoso Ltd"), "Calverin", "installer publisher does not match Calverin"},
      {"any publisher when none is expected", FakeSignatures::Signed("Contoso Ltd"), "", ""},
      {"a signature without a common name", FakeSignatures::Signed(""), "Calverin",
       "installer publisher does not match Calverin"},
      {"not signed", SignatureCheck{.outcome = SignatureOutcome::kUnsigned}, "",
       "installer Authenticode signature is not valid"},
      {"not valid, by the expected publisher",
       SignatureCheck{.outcome = SignatureOutcome::kNotValid, .signer = "Calverin", .reason = windowsSays}, "Calverin",
       "installer Authenticode signature is not valid"},
      {"the check could not be made", Err(Error::DeadlineExceeded()), "Calverin",
       "check Authenticode signature: " + Error::DeadlineExceeded().Message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signatures.Set(installer.filename().string(), c.answer);
    auto verified = Make().VerifyAuthenticode(Context::Background(), installer, c.publisher);
    EXPECT_EQ(verified ? std::string() : verified.error().Message(), c.error);
  }
  // Windows' reason stays inspectable behind the Part's text.
  signatures.Set(installer.filename().string(),
                 SignatureCheck{.outcome = SignatureOutcome::kNotValid, .reason = windowsSays});
  auto refused = Make().VerifyAuthenticode(Context::Background(), installer, "Calverin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(SystemCode(refused.error()), 0x800B0109);

  // A signature problem stops the install before msiexec runs, and nothing is rolled back.
  fs::remove(programs / "calls.jsonl");
  signatures.Set(installer.filename().string(), FakeSignatures::Signed("Contoso Ltd"));
  auto installed = Make().InstallMSI(Context::Background(), installer, "Calverin", rollback);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Message(), "installer publisher does not match Calverin");
  EXPECT_THAT(Steps(), ElementsAre("verify calverin-print-agent-windows-v0.1.0.6.msi"));

  // The rollback checks the previous package as it checks the new one: one it refuses is
  // never installed.
  fs::remove(programs / "calls.jsonl");
  signatures.Set(installer.filename().string(), FakeSignatures::Signed("Calverin"));
  signatures.Set(rollback.filename().string(), SignatureCheck{.outcome = SignatureOutcome::kUnsigned});
  Scenario(json::Value::array({Rule("msiexec", {{"first", "/i"}, {"package", "v0.1.0.6.msi"}, {"exit", kInstallFailure}})}));
  ASSERT_FALSE(Make().InstallMSI(Context::Background(), installer, "Calverin", rollback));
  EXPECT_THAT(Steps(), ElementsAre("verify calverin-print-agent-windows-v0.1.0.6.msi",
                                   "msiexec /i calverin-print-agent-windows-v0.1.0.6.msi",
                                   "verify calverin-print-agent-windows-v0.1.0.6.msi",
                                   "verify calverin-print-agent-windows-v0.1.0.5.msi"));
}

TEST_F(InstallerTest, OddPathReachesTheCheckAndMsiexecUnchanged) {
  // Blanks, quotes of every kind and a $ that a shell or PowerShell would read.
  const fs::path odd = packages / PathFromUtf8("it's \xE2\x80\x98new\xE2\x80\x99 $(x) \xC3\xA9.msi");
  Write(odd, "package");
  auto installed = Make().InstallMSI(Context::Background(), odd, "Calverin", "");
  ASSERT_TRUE(installed) << installed.error().Message();
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].package, PathToUtf8(odd));
  EXPECT_EQ(calls[1].args.at(1), PathToUtf8(odd));
}

TEST_F(InstallerTest, RollbackEndsWithTheOverallLimit) {
  // The install fails; the rollback's removal hangs until the overall limit ends it (here the
  // test ends the context as soon as the removal has started).
  Scenario(json::Value::array({Rule("msiexec", {{"first", "/i"}, {"package", "v0.1.0.6.msi"}, {"exit", kInstallFailure}}),
                               Rule("msiexec", {{"first", "/x"}, {"sleep_ms", 600000}})}));
  // The two minutes are only a backstop; normally the cancel below ends the context first.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
  auto result = std::async(std::launch::async, [&, ctx = ctx] {
    return Make().InstallMSI(ctx, installer, "Calverin", rollback);
  });
  // The fake logs its call before it sleeps, so once the /x step shows up the removal is running
  // and will hang for ten minutes. The loop gives up after about 6000 * 10 ms, one minute, and
  // asks for the last step only when there is one.
  for (int i = 0; i < 6000 && (Steps().empty() || Steps().back() != "msiexec /x calverin-print-agent-windows-v0.1.0.6.msi"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel();
  auto installed = result.get();
  ASSERT_FALSE(installed);
  // The error is still that of the install, not that of the cancelled rollback. The old package is
  // not installed afterwards, as the next check shows.
  EXPECT_EQ(installed.error().Message(), "install update: " + kInstallFailureText + " ()");
  EXPECT_EQ(Steps().back(), "msiexec /x calverin-print-agent-windows-v0.1.0.6.msi");
}

// The installer is opened before the signature check, so not even powershell is started and there
// is no rollback.
TEST_F(InstallerTest, MissingInstallerRunsNothing) {
  const fs::path missing = packages / "calverin-print-agent-windows-v0.1.0.7.msi";
  auto installed = Make().InstallMSI(Context::Background(), missing, "Calverin", rollback);
  ASSERT_FALSE(installed);
  // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
  EXPECT_EQ(installed.error().Message(), "open " + PathToUtf8(missing) + ": " + SystemErrorText(2));
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace calverin::update
