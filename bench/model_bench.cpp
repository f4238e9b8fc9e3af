// Record codecs on the claim path: a claim answer is decoded every couple of seconds and each
// claimed job is encoded into the journal three times on its way to paper.
#include <benchmark/benchmark.h>

#include <string>

#include "model/records.h"

namespace calverin::model {
namespace {

// A restaurant receipt of 35 blocks in Latin text, as the cloud sends it.
PrintDocumentPayload receipt() {
  // Blocks are appended in the order they print, so the sequence of calls below is the layout of
  // the receipt.
  PrintDocument doc;
  doc.schemaVersion = 1;
  doc.kind = "receipt";
  doc.paperWidthMM = 80;
  doc.locale = "en-GB";
  // The helpers capture doc by reference and append to it. They take strings by value and move
  // them into the block, so a literal is turned into a string only once.
  auto text = [&](std::string t, std::string align, std::string size, bool bold) {
    PrintBlock b;
    b.type = "text";
    b.text = std::move(t);
    b.align = std::move(align);
    b.size = std::move(size);
    b.bold = bold;
    doc.blocks.push_back(std::move(b));
  };
  // Fills left and right rather than text, so the block's text stays at its default.
  auto keyValue = [&](std::string left, std::string right, bool bold) {
    PrintBlock b;
    b.type = "key_value";
    b.left = std::move(left);
    b.right = std::move(right);
    b.bold = bold;
    doc.blocks.push_back(std::move(b));
  };
  auto separator = [&] {
    PrintBlock b;
    b.type = "separator";
    b.text = "-";
    doc.blocks.push_back(std::move(b));
  };
  text("The Harbour Kitchen & Bar", "center", "large", true);
  text("12 Quay Street, Portside PS1 4AB", "center", "", false);
  text("Tel 01234 567890 - VAT GB123456789", "center", "small", false);
  separator();
  keyValue("Order", "#A-20417", true);
  keyValue("Table", "14 (Terrace)", false);
  keyValue("Server", "Margaret", false);
  keyValue("Date", "14/12/2026 19:42", false);
  separator();
  // Quantity, name and price of each line. The price covers the whole line, not one unit: these
  // eight add up to the 97.65 given as the subtotal below.
  const char* items[][3] = {
      {"2", "Grilled halloumi with honey and thyme", "15.00"},
      {"1", "Seafood linguine", "18.50"},
      {"1", "Slow-roasted pork belly", "21.00"},
      {"3", "Sourdough bread with salted butter", "10.50"},
      {"2", "House lemonade", "7.00"},
      {"1", "Sticky toffee pudding", "8.25"},
      {"1", "Espresso martini", "11.00"},
      {"2", "Flat white", "6.40"},
  };
  for (const auto& item : items) {
    PrintBlock b;
    b.type = "item";
    // The braces fill each column by position, so they depend on the member order of the column
    // type. The std::string is needed because two character pointers can't be added; "2" becomes
    // "2x".
    b.columns = {{std::string(item[0]) + "x", 1, "left", false},
                 {item[1], 6, "left", false},
                 {item[2], 2, "right", false}};
    // Each item carries the same two details, so the eight items add sixteen more strings for the
    // codec to handle.
    b.details = {"no onions, dressing on the side", "allergy: tree nuts"};
    doc.blocks.push_back(std::move(b));
  }
  separator();
  // The amounts are fixed text that nothing here recalculates, so a changed item price means
  // editing them by hand. They agree as they stand: 12.5% of 97.65 is 12.21, and 97.65 + 12.21 -
  // 5.00 = 104.86.
  keyValue("Subtotal", "97.65", false);
  keyValue("Service charge 12.5%", "12.21", false);
  keyValue("Discount (loyalty)", "-5.00", false);
  keyValue("VAT included", "17.48", false);
  keyValue("Total", "104.86", true);
  separator();
  keyValue("Paid by card", "104.86", false);
  keyValue("Card", "VISA **** 4242", false);
  keyValue("Auth code", "083214", false);
  separator();
  PrintBlock columns;
  columns.type = "columns";
  columns.columns = {{"Covers: 4", 1, "left", false}, {"Split: 2 ways", 1, "right", false}};
  doc.blocks.push_back(columns);
  text("Thank you for dining with us!", "center", "", true);
  text("Please leave us a review at harbourkitchen.example", "center", "small", false);
  PrintBlock qr;
  qr.type = "qr";
  qr.data = "https://harbourkitchen.example/review?o=A-20417";
  doc.blocks.push_back(qr);
  PrintBlock logo;
  logo.type = "image";
  logo.imageURL = "https://cdn.harbourkitchen.example/logo-mono.png";
  logo.imageWidth = 384;
  doc.blocks.push_back(logo);
  text("Order online at harbourkitchen.example", "center", "small", false);
  return PrintDocumentPayload{doc};
}

// Builds a job that differs between ids only in id and printJobNo. The number keeps the last five
// digits without padding, so 7300000004 gives "PJ-20261214-4".
PrintJob claimedJob(uint64_t id) {
  PrintJob job;
  job.id = id;
  job.restaurantID = 4821;
  job.printJobNo = "PJ-20261214-" + std::to_string(id % 100000);
  job.printerID = 90017;
  job.jobType = "receipt";
  job.status = "claimed";
  // The document goes in already encoded, so encoding a job doesn't include the cost of encoding
  // its receipt.
  job.payloadJSON = Encode(receipt());
  job.claimGeneration = 3;
  job.leaseExpiresAt = "2026-12-14T19:43:12Z";
  job.createdAt = "2026-12-14T19:42:51Z";
  return job;
}

// Five jobs with consecutive ids from 7300000000, a value too large for 32 bits. total is set by
// hand and must match the loop's count.
ClaimResult claim() {
  ClaimResult result;
  for (uint64_t i = 0; i < 5; ++i) result.items.push_back(claimedJob(7300000000 + i));
  result.total = 5;
  result.leaseExpiresAt = "2026-12-14T19:43:12Z";
  return result;
}

// The text is built before the loop, so only Decode and the handling of its result are timed.
void BM_DecodePrintJob(benchmark::State& state) {
  const std::string text = Encode(claimedJob(7300000000));
  for (auto _ : state) {
    auto job = Decode<PrintJob>(text);
    if (!job) state.SkipWithError(job.error().Message().c_str());
    benchmark::DoNotOptimize(job);
  }
  // Every iteration reads the same text, so iterations times its length is the number of bytes
  // processed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodePrintJob);

void BM_EncodePrintJob(benchmark::State& state) {
  const PrintJob job = claimedJob(7300000000);
  // Carries the length out of the loop, where each text is destroyed at the end of its iteration.
  // The job is constant, so the last length stands for all of them.
  size_t size = 0;
  for (auto _ : state) {
    std::string text = Encode(job);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodePrintJob);

void BM_DecodeClaimResult(benchmark::State& state) {
  // Here one iteration is a whole answer of five jobs, so its time compares with five iterations
  // of BM_DecodePrintJob rather than one.
  const std::string text = Encode(claim());
  for (auto _ : state) {
    auto result = Decode<ClaimResult>(text);
    if (!result) state.SkipWithError(result.error().Message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeClaimResult);

void BM_EncodeClaimResult(benchmark::State& state) {
  // Built once outside the loop, which leaves the five receipt encodings made by claimedJob out of
  // the measurement.
  const ClaimResult result = claim();
  size_t size = 0;
  for (auto _ : state) {
    std::string text = Encode(result);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeClaimResult);

// The document itself, as the renderer reads it from a job's payload text.
void BM_DecodePrintDocumentPayload(benchmark::State& state) {
  // The same text that claimedJob stores in payloadJSON, without the job around it.
  const std::string text = Encode(receipt());
  for (auto _ : state) {
    auto doc = Decode<PrintDocumentPayload>(text);
    if (!doc) state.SkipWithError(doc.error().Message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodePrintDocumentPayload);

}  // namespace
}  // namespace calverin::model
