/*
 * Checks the updater's command line in two stages: how arguments become options, and which exit
 * status and text a run then gives. ParseOptions is tested alone, so its rules can be seen without
 * an installer. Run is then driven with an Installer whose program lookup fails, so the rows can
 * be run on a machine without starting a system program.
 */
#include "updater_cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace calverin::updater {
namespace {

TEST(UpdaterOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string installer, rollback;
    bool help = false;
    std::string error;
  };
  // One dash and two mean the same, and the errors for unknown options and missing values show one
  // dash whichever was typed. Only the first equals sign splits name from value, so
  // "--installer=a=b.msi" gives "a=b.msi". A repeated option keeps its last value.
  const std::vector<Case> cases = {
      {{"--installer", "C:\\\\u\\\\new.msi"}, "C:\\\\u\\\\new.msi", ""},
      {{"-installer=a.msi", "-rollback", "b.msi"}, "a.msi", "b.msi"},
      {{"--installer=a=b.msi", "--rollback=-x.msi"}, "a=b.msi", "-x.msi"},
      // The value is the next argument, whatever it looks like.
      {{"--installer", "--rollback"}, "--rollback", ""},
      {{"--installer", "a.msi", "--installer", "c.msi"}, "c.msi", ""},
      {{"--installer="}, "", ""},
      // Parsing stops at the first argument that is not an option, or after "--".
      {{"--installer", "a.msi", "extra", "--rollback", "b.msi"}, "a.msi", ""},
      {{"stray", "--installer", "a.msi"}, "", ""},
      {{"--", "--installer", "a.msi"}, "", ""},
      {{"-", "--installer", "a.msi"}, "", ""},
      {{"-h"}, "", "", true},
      {{"--installer", "a.msi", "--help"}, "a.msi", "", true},
      {{"--verbose"}, "", "", false, "unknown option: -verbose"},
      {{"--installer"}, "", "", false, "option needs a value: -installer"},
      {{"---installer=a.msi"}, "", "", false, "bad option syntax: ---installer=a.msi"},
      {{"-=a.msi"}, "", "", false, "bad option syntax: -=a.msi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto options = ParseOptions(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(options);
      EXPECT_EQ(options.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(options) << options.error().Message();
    EXPECT_EQ(options->installer, c.installer);
    EXPECT_EQ(options->rollback, c.rollback);
    EXPECT_EQ(options->help, c.help);
  }
}

// Fails every lookup: any attempt to run a program shows in the error.
class NoPrograms final : public update::ProgramLocator {
 public:
  Result<std::filesystem::path> Locate(update::SystemProgram program) const override {
    return Err(Errorf("no {} here", update::ProgramName(program)));
  }
};

TEST(UpdaterRun, ExitStatusesAndMessages) {
  const NoPrograms programs;
  const update::Installer installer(programs);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::string usage = Usage();
  // A missing installer passes parsing and is refused by Run, without the usage text that an
  // unknown option brings. The last row fails at opening the package, before any lookup, or the
  // error would be the locator's. Error number 2 means "file not found" on both Windows and POSIX
  // systems.
  const std::vector<Case> cases = {
      {{}, 2, "", "installer path is required\n"},
      {{"--rollback", "old.msi"}, 2, "", "installer path is required\n"},
      {{"--bogus"}, 2, "", "unknown option: -bogus\n" + usage},
      {{"--help"}, 0, usage, ""},
      {{"--installer", "no-such-package.msi"}, 1, "",
       "open no-such-package.msi: " + SystemErrorText(2) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    EXPECT_EQ(updater::Run(c.args, out, err, installer, "Calverin"), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
  EXPECT_NE(usage.find("verified versioned MSI path"), std::string::npos);
  EXPECT_NE(usage.find("previous verified MSI path"), std::string::npos);
}

}  // namespace
}  // namespace calverin::updater
