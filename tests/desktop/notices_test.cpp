// What the operator hears of with the window hidden, and what the window says of a printer's
// raw error: the notices from one snapshot to the next with their quiet period, and the
// tables from raw errors to sentences.
#include "desktop/notices.h"

#include <gtest/gtest.h>

#include "desktop/problems.h"
#include "fakes/fake_clock.h"

namespace calverin::desktop {
namespace {

using namespace std::chrono_literals;
const locale::Translator kEnglish{"en"};

// The healthy baseline that the tests copy and then change field by field, so a notice can be
// traced to the field that was altered.
model::ServiceSnapshot Running() {
  model::ServiceSnapshot s;
  s.paired = true;
  s.serviceOnline = true;
  s.cloudOnline = true;
  s.printers = {model::PrinterRuntime{.printerID = 1, .name = "Bar", .status = "online"},
                model::PrinterRuntime{.printerID = 2, .name = "Kitchen", .status = "online"}};
  return s;
}

// Keeps order and duplicates, so comparing the result also checks that no cause comes twice and in
// which order the causes are told.
std::vector<std::string> Causes(const std::vector<Notice>& notices) {
  std::vector<std::string> out;
  for (const auto& n : notices) out.push_back(n.cause);
  return out;
}

TEST(Notices, EachChangeOnceAndNothingForTheStartingState) {
  testing::FakeClock clock;
  Notices notices(clock);
  model::ServiceSnapshot s = Running();
  // Printer 2 is offline and one job uncertain before the first Update. That call only sets the
  // baseline, so neither is told, now or later while it stays the same.
  s.printers[1].status = "offline";  // already so at start
  s.uncertainJobs = 1;
  EXPECT_TRUE(notices.Update(s, kEnglish).empty());
  EXPECT_TRUE(notices.Update(s, kEnglish).empty());

  s.printers[0].status = "error";
  s.printers[0].errorMessage = "connect printer: dial 10.0.0.9:9100: connection refused";
  // The count was already 1 at the baseline, so the "uncertain" notice comes from the rise to 2
  // and not from the count being above zero.
  s.uncertainJobs = 2;
  const auto news = notices.Update(s, kEnglish);
  // Printer 2 is still offline here but is not listed, as its status has not changed since the
  // baseline. ASSERT stops the test on a wrong list, because the next lines index into it.
  ASSERT_EQ(Causes(news), (std::vector<std::string>{"printer:1", "uncertain"}));
  EXPECT_EQ(news[0].title, "Printer offline");
  EXPECT_EQ(news[0].message,
            "Bar: The printer refused the connection. Check the printer's IP address and port in the back office.");
  EXPECT_EQ(news[1].title, "Print result uncertain");

  // The printer error and the two uncertain jobs still stand in s. Having been told once, they are
  // left out, and the lost cloud is the single cause.
  s.cloudOnline = false;
  EXPECT_EQ(Causes(notices.Update(s, kEnglish)), std::vector<std::string>{"cloud"});
  model::ServiceSnapshot gone = s;
  gone.serviceOnline = false;
  // Printer 2 seems to recover in the same snapshot in which the service goes away. With the
  // service down, the other fields are not taken as news, so "service" is the one cause told.
  gone.printers[1].status = "online";  // nothing the service said
  const auto down = notices.Update(gone, kEnglish);
  ASSERT_EQ(Causes(down), std::vector<std::string>{"service"});
  EXPECT_EQ(down[0].message, "The Windows printing service is not responding.");
  // Back: what was so before the outage is no news.
  EXPECT_TRUE(notices.Update(Running(), kEnglish).empty());
}

TEST(Notices, OncePerCauseWithinTheQuietPeriod) {
  testing::FakeClock clock;
  Notices notices(clock);
  // The test feeds these two snapshots in turn. Each step from online to offline is a fresh
  // change, so any silence comes from the quiet period and not from an unchanged status.
  model::ServiceSnapshot online = Running(), offline = Running();
  offline.printers[0].status = "offline";
  EXPECT_TRUE(notices.Update(online, kEnglish).empty());
  EXPECT_EQ(notices.Update(offline, kEnglish).size(), 1u);
  // A flapping printer: once within five minutes, whatever else is told meanwhile.
  clock.Advance(2min);
  // The recovery has to be fed in even though its result is not looked at. Without it the next
  // offline snapshot would equal the last one and prove nothing about the quiet period.
  notices.Update(online, kEnglish);
  // Two minutes in, both printers go offline together. Printer 1 was told at minute 0 and stays
  // silent, while printer 2 has a quiet period of its own and is told.
  offline.printers[1].status = "offline";
  EXPECT_EQ(Causes(notices.Update(offline, kEnglish)), std::vector<std::string>{"printer:2"});
  // Now 2 + 3 = 5 minutes have passed since printer 1 was told, so exactly five minutes already
  // ends its quiet period. Printer 2 was told at minute 2, just 3 minutes ago, and stays silent.
  clock.Advance(3min);
  notices.Update(online, kEnglish);
  EXPECT_EQ(Causes(notices.Update(offline, kEnglish)), std::vector<std::string>{"printer:1"});
}

TEST(Notices, RefusedCredentialsAreTheirOwnCause) {
  testing::FakeClock clock;
  Notices notices(clock);
  notices.Update(Running(), kEnglish);
  model::ServiceSnapshot refused = Running();
  // The cloud is offline as well, yet the expected list holds "credentials" alone: refused
  // credentials replace the plain "cloud" cause and do not come on top of it.
  refused.cloudOnline = false;
  refused.credentialsRefused = true;
  // The translator is passed with each call, so the language may differ from the one used for the
  // baseline.
  const auto news = notices.Update(refused, locale::Translator{"zh-TW"});
  ASSERT_EQ(Causes(news), std::vector<std::string>{"credentials"});
  EXPECT_EQ(news[0].title, "無法連線到 Calverin 雲端");
  // Unpaired: nothing to tell about a cloud this PC no longer uses.
  model::ServiceSnapshot unpaired = Running();
  unpaired.paired = false;
  unpaired.cloudOnline = false;
  // Puts the cloud back online first, so that the next Update sees it drop. No "cloud" notice was
  // given earlier in this test, so the silence comes from being unpaired and not from the quiet
  // period.
  notices.Update(Running(), kEnglish);
  EXPECT_TRUE(notices.Update(unpaired, kEnglish).empty());
}

TEST(Problems, OneRowPerCauseWithTheRawTextAsDetails) {
  // Several raw texts may lead to one sentence: a timeout, a missing route and "printer is
  // offline" all read as a printer that does not answer. Addresses and queue names inside the raw
  // text must not matter. The last row is the fallback for a text that no rule knows.
  const struct {
    const char* raw;
    const char* sentence;
  } cases[] = {
      {"Windows printer queue is not mapped",
       "This USB printer has no Windows print queue. Use Save USB mappings to choose its queue."},
      {"connect printer: dial 192.0.2.7:9100: connection refused",
       "The printer refused the connection. Check the printer's IP address and port in the back office."},
      {"connect printer: dial 192.0.2.7:9100: i/o timeout",
       "The printer does not answer. Check that it is switched on and that its cable is plugged in."},
      {"dial 192.0.2.2:9100: No route to host",
       "The printer does not answer. Check that it is switched on and that its cable is plugged in."},
      {"network printer host is missing", "The printer's network address is missing or invalid. Check it in the back office."},
      {"print queue Bar-USB does not exist",
       "The printer's Windows print queue no longer exists. Map the printer to an existing queue."},
      {"print queue Bar-USB is not accepting jobs",
       "The printer's Windows print queue does not accept jobs. Resume it in the Windows printer settings."},
      {"print spooler is not running", "The Windows print spooler is not running. Start the Print Spooler service."},
      {"write printer: connection reset by peer",
       "The printer stopped answering while printing. Check its power and cable, then print again."},
      // The printer's own status, as the service words it.
      {"printer is out of paper",
       "The printer is out of paper. Load a new roll and close the cover; waiting jobs print once it is ready."},
      {"printer paper is nearly out", "The paper roll is nearly used up. Have a new roll ready."},
      {"printer cover is open", "The printer cover is open. Close it firmly; waiting jobs print once it is ready."},
      {"printer paper is jammed",
       "Paper is jammed in the printer. Open the cover, remove the jammed paper and close it again."},
      {"printer reports an error",
       "The printer reports an error. Switch it off and on again; if the error stays, see the printer's manual."},
      {"printer is offline",
       "The printer does not answer. Check that it is switched on and that its cable is plugged in."},
      {"printer is not ready: printer is out of paper",
       "The printer is out of paper. Load a new roll and close the cover; waiting jobs print once it is ready."},
      {"something nobody foresaw", "The printer reported a problem. Check its power, paper and cable."},
  };
  // Comparing the whole Problem also checks that the raw text is kept unchanged as the details.
  // The streamed raw text names the failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(DescribePrinterError(c.raw, kEnglish), (Problem{c.sentence, c.raw})) << c.raw;
  }
  EXPECT_EQ(DescribePrinterError("print queue X does not exist", locale::Translator{"es"}).sentence,
            "La cola de impresión de Windows de esta impresora ya no existe. Asigna la impresora a una cola existente.");

  // An online printer without an error message has nothing to describe, which is an empty Problem.
  model::PrinterRuntime printer{.printerID = 1, .name = "Bar", .status = "online"};
  EXPECT_EQ(DescribePrinter(printer, kEnglish), Problem{});
  // The status stays "online" here, so a message alone is enough to produce a sentence.
  printer.errorMessage = "printer paper is nearly out";  // prints, and warns
  EXPECT_EQ(DescribePrinter(printer, kEnglish).sentence, "The paper roll is nearly used up. Have a new roll ready.");
  printer.errorMessage.clear();
  printer.status = "unknown";
  EXPECT_EQ(DescribePrinter(printer, kEnglish).sentence, "This printer has not been checked yet.");
  printer.status = "offline";
  // A message of blanks counts as none. The result is the general sentence with empty details, not
  // the fallback for an unknown error text.
  printer.errorMessage = "  ";
  EXPECT_EQ(DescribePrinter(printer, kEnglish), (Problem{"Needs attention", ""}));
}

TEST(Problems, ServiceErrorsTheOperatorCanActOnAreSentences) {
  EXPECT_EQ(DescribeServiceError("printing or unresolved print tasks must finish before unpairing", kEnglish),
            "Some print tasks are still printing or have an uncertain result. Wait until they are settled, then try "
            "again.");
  // Unlike a printer's raw error, an unknown service error has no general sentence and is handed
  // back word for word.
  EXPECT_EQ(DescribeServiceError("write usb-mappings.bin: disk full", kEnglish), "write usb-mappings.bin: disk full");
  EXPECT_EQ(Fill("Sent to {name}.", "name", "Bar"), "Sent to Bar.");
  // A text without the placeholder comes back unchanged; the value is not appended.
  EXPECT_EQ(Fill("No placeholder.", "name", "Bar"), "No placeholder.");
}

}  // namespace
}  // namespace calverin::desktop
