// What Windows itself says about the installed product, for the Windows Installer tests under
// Wine (an administrator would ask Event Viewer, sc qfailure and Explorer's signature page):
//
//   system_view trust-root CERT            adds a certificate (PEM or DER) to the machine's
//                                          trusted roots, as an administrator trusts a test root
//   system_view signature FILE...          the updater's own Authenticode check of each file:
//                                          "<name>: valid|unsigned|not valid signer=<CN>[ reason=...]"
//   system_view event-text SOURCE ID TEXT  the text Event Viewer shows for event ID of SOURCE
//                                          with one insertion string: the registered
//                                          EventMessageFile's message, or Event Viewer's own
//                                          "The description for Event ID ... cannot be found"
//   system_view failure-actions SERVICE    the service's recovery settings as sc qfailure lists
//                                          them (QueryServiceConfig2W)
//
// Exit status 0 when Windows answered, 1 otherwise (with the reason on the error output).
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/file_io.h"
#include "core/winutf.h"
#include "update/authenticode.h"

namespace {

using calverin::WideToUtf8;

int Fail(const std::string& what) {
  std::fprintf(stderr, "system_view: %s (Windows error %lu)\n", what.c_str(), GetLastError());
  return 1;
}

std::wstring Wide(const std::string& text) { return calverin::Utf8ToWide(text).value_or(L""); }

int TrustRoot(const std::string& file) {
  std::ifstream in(calverin::PathFromUtf8(file), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string data = bytes.str();
  std::vector<BYTE> der(data.begin(), data.end());
  if (data.find("-----BEGIN") != std::string::npos) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(data.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      return Fail("not a PEM certificate: " + file);
    }
    der.resize(size);
    CryptStringToBinaryA(data.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
  }
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (root == nullptr) return Fail("open the machine's trusted roots");
  const BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(root, 0);
  if (!added) return Fail("add " + file + " to the trusted roots");
  std::printf("trusted root: %s\n", file.c_str());
  return 0;
}

int Signature(const std::vector<std::string>& files) {
  using calverin::update::SignatureOutcome;
  for (const auto& file : files) {
    const auto path = calverin::PathFromUtf8(file);
    auto check = calverin::update::SystemSignatures().Check(calverin::Context::Background(), path);
    if (!check) return Fail(check.error().Message());
    const char* outcome = check->outcome == SignatureOutcome::kValid      ? "valid"
                          : check->outcome == SignatureOutcome::kUnsigned ? "unsigned"
                                                                          : "not valid";
    std::printf("%s: %s signer=%s%s\n", calverin::PathToUtf8(path.filename()).c_str(), outcome, check->signer.c_str(),
                check->reason ? (" reason=" + check->reason->Message()).c_str() : "");
  }
  return 0;
}

// As Event Viewer does: the source's message files from the registry, each loaded as data,
// the first that has the event's message formats it with the insertion strings.
int EventText(const std::string& source, DWORD id, const std::string& text) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + Wide(source);
  wchar_t files[4096];
  DWORD size = sizeof files;
  const std::wstring insertion = Wide(text);
  std::string shown;
  // RRF_RT_REG_SZ takes an expandable value too, and expands it as Event Viewer does.
  const LSTATUS read =
      RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile", RRF_RT_REG_SZ, nullptr, files, &size);
  if (read != ERROR_SUCCESS) std::fprintf(stderr, "system_view: no EventMessageFile for %s (%ld)\n", source.c_str(), read);
  if (read == ERROR_SUCCESS) {
    std::wstringstream list(files);
    for (std::wstring file; shown.empty() && std::getline(list, file, L';');) {
      HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
      if (module == nullptr) {
        std::fprintf(stderr, "system_view: cannot load %s (Windows error %lu)\n", WideToUtf8(file).c_str(), GetLastError());
        continue;
      }
      const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(insertion.c_str())};
      wchar_t* message = nullptr;
      const DWORD length = FormatMessageW(
          FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, id,
          MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&message), 0,
          reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
      if (length > 0) shown = WideToUtf8(std::wstring_view(message, length));
      if (length == 0) {
        std::fprintf(stderr, "system_view: %s has no message %lu (Windows error %lu)\n", WideToUtf8(file).c_str(), id,
                     GetLastError());
      }
      if (message != nullptr) LocalFree(message);
      FreeLibrary(module);
    }
  }
  if (shown.empty()) {
    // Event Viewer's words for an event whose source has no message for it.
    shown = "The description for Event ID " + std::to_string(id) + " from source " + source +
            " cannot be found. Either the component that raises this event is not installed on your local "
            "computer or the installation is corrupted. The following information was included with the event: " +
            text;
  }
  std::printf("%s\n", shown.c_str());
  return 0;
}

int FailureActions(const std::string& service) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return Fail("open the service control manager");
  SC_HANDLE handle = OpenServiceW(manager, Wide(service).c_str(), SERVICE_QUERY_CONFIG);
  if (handle == nullptr) {
    CloseServiceHandle(manager);
    return Fail("open the service " + service);
  }
  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  const BOOL asked = QueryServiceConfig2W(handle, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                                          static_cast<DWORD>(buffer.size()), &needed);
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  const BOOL flagAsked = QueryServiceConfig2W(handle, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                                              reinterpret_cast<BYTE*>(&flag), sizeof flag, &needed);
  CloseServiceHandle(handle);
  CloseServiceHandle(manager);
  if (!asked) return Fail("query the failure actions of " + service);
  const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  std::printf("SERVICE_NAME: %s\n", service.c_str());
  std::printf("        RESET_PERIOD (in seconds)    : %lu\n", actions->dwResetPeriod);
  for (DWORD i = 0; i < actions->cActions; ++i) {
    const SC_ACTION& a = actions->lpsaActions[i];
    const char* type = a.Type == SC_ACTION_RESTART ? "RESTART" : a.Type == SC_ACTION_REBOOT ? "REBOOT"
                       : a.Type == SC_ACTION_RUN_COMMAND ? "RUN PROCESS" : "NONE";
    std::printf("        %s %-20s -- Delay = %lu milliseconds.\n", i == 0 ? "FAILURE_ACTIONS              :" :
                                                                    "                              ", type, a.Delay);
  }
  if (flagAsked) std::printf("        FAILURE_ACTIONS_ON_NONCRASH_FAILURES: %s\n", flag.fFailureActionsOnNonCrashFailures ? "TRUE" : "FALSE");
  return actions->cActions > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = calverin::CommandLineArguments(argc, argv);
  if (args.size() == 2 && args[0] == "trust-root") return TrustRoot(args[1]);
  if (args.size() >= 2 && args[0] == "signature") return Signature({args.begin() + 1, args.end()});
  if (args.size() == 4 && args[0] == "event-text") return EventText(args[1], std::stoul(args[2]), args[3]);
  if (args.size() == 2 && args[0] == "failure-actions") return FailureActions(args[1]);
  std::fprintf(stderr, "usage: system_view trust-root CERT | signature FILE... | event-text SOURCE ID TEXT | "
                       "failure-actions SERVICE\n");
  return 2;
}
