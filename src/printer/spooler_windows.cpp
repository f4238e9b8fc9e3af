// The Windows print spooler: RAW documents to a printer queue through winspool.drv, whose
// functions are bound by name on first use, so the module links nothing beyond the system
// DLLs every process has and a machine without the spooler still runs the service.
//
// Failures of the spooler calls are the system error of the thread's last error code,
// read straight after the failing call, before any clean-up call can overwrite it.
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/winutf.h"
#include "printer/spooler.h"
#include "printer/spooler_status.h"

namespace calverin::printer {
namespace {

// The winspool functions the transport uses, with the signatures the SDK declares.
struct WinspoolApi {
  decltype(&::OpenPrinterW) openPrinter = nullptr;
  decltype(&::ClosePrinter) closePrinter = nullptr;
  decltype(&::GetPrinterW) getPrinter = nullptr;
  decltype(&::StartDocPrinterW) startDocPrinter = nullptr;
  decltype(&::StartPagePrinter) startPagePrinter = nullptr;
  decltype(&::WritePrinter) writePrinter = nullptr;
  decltype(&::EndPagePrinter) endPagePrinter = nullptr;
  decltype(&::EndDocPrinter) endDocPrinter = nullptr;
  decltype(&::EnumPrintersW) enumPrinters = nullptr;
};

template <typename F>
Status Bind(HMODULE module, const char* name, F& fn) {
  FARPROC proc = GetProcAddress(module, name);
  if (proc == nullptr) {
    return Err(Wrap(fmt::format("find {} in winspool.drv", name), LastSystemError()));
  }
  // FARPROC is the generic "some function" type; the real signature is the SDK's.
  fn = reinterpret_cast<F>(reinterpret_cast<void*>(proc));
  return OkStatus();
}

Result<WinspoolApi> LoadWinspool() {
  // Loaded once and kept for the life of the process: handles from it may be in use on
  // any thread at any time.
  HMODULE module = LoadLibraryW(L"winspool.drv");
  if (module == nullptr) return Err(Wrap("load winspool.drv", LastSystemError()));
  WinspoolApi api;
  RETURN_IF_ERROR(Bind(module, "OpenPrinterW", api.openPrinter));
  RETURN_IF_ERROR(Bind(module, "ClosePrinter", api.closePrinter));
  RETURN_IF_ERROR(Bind(module, "GetPrinterW", api.getPrinter));
  RETURN_IF_ERROR(Bind(module, "StartDocPrinterW", api.startDocPrinter));
  RETURN_IF_ERROR(Bind(module, "StartPagePrinter", api.startPagePrinter));
  RETURN_IF_ERROR(Bind(module, "WritePrinter", api.writePrinter));
  RETURN_IF_ERROR(Bind(module, "EndPagePrinter", api.endPagePrinter));
  RETURN_IF_ERROR(Bind(module, "EndDocPrinter", api.endDocPrinter));
  RETURN_IF_ERROR(Bind(module, "EnumPrintersW", api.enumPrinters));
  return api;
}

Result<const WinspoolApi*> Winspool() {
  static const Result<WinspoolApi> api = LoadWinspool();
  if (!api) return Err(api.error());
  return &*api;
}

// An open printer handle, closed with ClosePrinter when it goes away.
class PrinterHandle {
 public:
  PrinterHandle(const WinspoolApi* api, HANDLE handle) : api_(api), handle_(handle) {}
  PrinterHandle(PrinterHandle&& other) noexcept
      : api_(other.api_), handle_(std::exchange(other.handle_, nullptr)) {}
  PrinterHandle(const PrinterHandle&) = delete;
  PrinterHandle& operator=(const PrinterHandle&) = delete;
  PrinterHandle& operator=(PrinterHandle&&) = delete;
  ~PrinterHandle() {
    if (handle_ != nullptr) api_->closePrinter(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  const WinspoolApi* api_;
  HANDLE handle_;
};

Result<PrinterHandle> openPrinter(const WinspoolApi* api, const std::string& name) {
  if (name.empty()) return Err(ErrQueueNotMapped());
  ASSIGN_OR_RETURN(std::wstring wide, Utf8ToWide(name, /*rejectNul=*/true));
  HANDLE handle = nullptr;
  if (!api->openPrinter(wide.data(), &handle, nullptr)) return Err(LastSystemError());
  return PrinterHandle(api, handle);
}

Result<uint32_t> printerStatus(const WinspoolApi* api, HANDLE handle) {
  DWORD needed = 0;
  // Only the size is wanted here; the call "fails" with a too-small buffer by design.
  api->getPrinter(handle, 2, nullptr, 0, &needed);
  if (needed == 0) return Err("Windows could not read printer status");
  // PRINTER_INFO_2W holds pointers: the buffer must be aligned for them.
  std::vector<uint64_t> buffer((needed + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  auto* bytes = reinterpret_cast<BYTE*>(buffer.data());
  if (!api->getPrinter(handle, 2, bytes, needed, &needed)) return Err(LastSystemError());
  return static_cast<uint32_t>(reinterpret_cast<const PRINTER_INFO_2W*>(bytes)->Status);
}

class SpoolerDriver final : public Driver {
 public:
  explicit SpoolerDriver(std::string queueName) : queueName(std::move(queueName)) {}

  // The queue's status word decides; the context is not consulted, since reading the
  // status of a local queue does not wait on the printer.
  Result<Condition> Probe(const Context&) override {
    ASSIGN_OR_RETURN(const WinspoolApi* api, Winspool());
    ASSIGN_OR_RETURN(PrinterHandle printer, openPrinter(api, queueName));
    ASSIGN_OR_RETURN(uint32_t status, printerStatus(api, printer.get()));
    return WindowsQueueCondition(status);
  }

  // Hands the payload to the spooler as one RAW document of one page. The queue's state
  // is not checked (`options` is for printers that answer status themselves): a paused
  // queue accepts the document and holds it.
  Status Write(const Context& ctx, std::string_view payload, const WriteOptions&) override {
    RETURN_IF_ERROR(ctx.Check());
    if (payload.empty()) return Err("empty print payload");
    if (payload.size() > std::numeric_limits<DWORD>::max()) {
      return Err("print payload is too large for the Windows spooler");
    }
    ASSIGN_OR_RETURN(const WinspoolApi* api, Winspool());
    ASSIGN_OR_RETURN(PrinterHandle printer, openPrinter(api, queueName));
    const HANDLE h = printer.get();

    std::wstring docName = L"Calverin Print Job";
    std::wstring dataType = L"RAW";
    DOC_INFO_1W docInfo1{};
    docInfo1.pDocName = docName.data();
    docInfo1.pOutputFile = nullptr;
    docInfo1.pDatatype = dataType.data();
    if (api->startDocPrinter(h, 1, reinterpret_cast<BYTE*>(&docInfo1)) == 0) {
      return Err(LastSystemError());
    }
    // A started document must be ended on every way out, or the spooler keeps it open
    // until the handle goes; it is destroyed before `printer`, so the handle closes last.
    bool docEnded = false;
    struct EndDoc {
      const WinspoolApi* api;
      HANDLE h;
      bool& ended;
      ~EndDoc() {
        if (!ended) api->endDocPrinter(h);
      }
    } endDoc{api, h, docEnded};

    if (!api->startPagePrinter(h)) return Err(LastSystemError());
    DWORD written = 0;
    if (!api->writePrinter(h, const_cast<char*>(payload.data()), static_cast<DWORD>(payload.size()),
                           &written)) {
      return Err(LastSystemError());
    }
    if (written != payload.size()) {
      return Err("Windows spooler accepted only part of the print payload");
    }
    if (!api->endPagePrinter(h)) return Err(LastSystemError());
    if (!api->endDocPrinter(h)) return Err(LastSystemError());
    docEnded = true;
    return OkStatus();
  }

  const std::string queueName;
};

}  // namespace

std::unique_ptr<Driver> NewSpoolerDriver(std::string queueName) {
  return std::make_unique<SpoolerDriver>(std::move(queueName));
}

// Local queues and the user's connections to shared printers, whatever their port.
Result<std::vector<std::string>> ListSpoolerQueues(const Context& ctx) {
  RETURN_IF_ERROR(ctx.Check());
  ASSIGN_OR_RETURN(const WinspoolApi* api, Winspool());
  constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;  // 6
  DWORD needed = 0;
  DWORD count = 0;
  // Sizing call: it reports the needed size and "fails" for the missing buffer.
  api->enumPrinters(kFlags, nullptr, 4, nullptr, 0, &needed, &count);
  if (needed == 0) return std::vector<std::string>{};

  std::vector<uint64_t> buffer((needed + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  auto* bytes = reinterpret_cast<BYTE*>(buffer.data());
  if (!api->enumPrinters(kFlags, nullptr, 4, bytes, needed, &needed, &count)) {
    return Err(LastSystemError());
  }
  const auto* infos = reinterpret_cast<const PRINTER_INFO_4W*>(bytes);
  std::vector<std::string> names;
  names.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    if (infos[i].pPrinterName == nullptr) continue;
    std::string name = WideToUtf8(infos[i].pPrinterName);
    if (!name.empty()) names.push_back(std::move(name));
  }
  // std::string orders by unsigned bytes: the byte order of the UTF-8 text.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace calverin::printer
