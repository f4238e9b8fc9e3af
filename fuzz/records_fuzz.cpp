// libFuzzer target for the record codecs: the same input is decoded as each record the
// agent reads from outside or from its own files (a claimed job, a claim answer, the agent
// configuration, a journal entry, the service snapshot, a print document). For every record
// that decodes:
// - decoded, encoded and decoded again gives an equal record;
// - encoding that record again gives the same text (the written form is stable);
// - a job's payload that is a print document decodes the same from the written job.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "fuzz_check.h"
#include "model/records.h"

namespace {

using namespace calverin;
using namespace calverin::model;

template <typename T>
void RoundTrip(std::string_view input) {
  auto decoded = Decode<T>(input);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().Message().empty());
    return;
  }
  const std::string text = Encode(*decoded);
  auto again = Decode<T>(text);
  if (!again) {
    std::fprintf(stderr, "written text does not decode: %s\n%s\n", again.error().Message().c_str(), text.c_str());
  }
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *decoded);
  FUZZ_CHECK(Encode(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip<PrintJob>(input);
  RoundTrip<ClaimResult>(input);
  RoundTrip<AgentConfig>(input);
  RoundTrip<JournalEntry>(input);
  RoundTrip<ServiceSnapshot>(input);
  RoundTrip<PrintDocumentPayload>(input);

  // The payload travels inside the job as raw JSON; the document read from it must not
  // depend on whether the job was read from the cloud or from the agent's own journal.
  if (auto job = Decode<PrintJob>(input); job && !job->payloadJSON.empty()) {
    auto stored = Decode<PrintJob>(Encode(*job));
    FUZZ_CHECK(stored.has_value());
    auto fromCloud = Decode<PrintDocumentPayload>(job->payloadJSON);
    auto fromJournal = Decode<PrintDocumentPayload>(stored->payloadJSON);
    FUZZ_CHECK(fromCloud.has_value() == fromJournal.has_value());
    if (fromCloud) FUZZ_CHECK(*fromCloud == *fromJournal);
  }
  return 0;
}
