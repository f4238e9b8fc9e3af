// A stand-in for powershell.exe under Wine, which has no PowerShell: it answers the updater's
// Authenticode query for the package named in the script's -LiteralPath '...' literal by
// checking the package's signature with the host's osslsigncode against the CA file in
// CALVERIN_TEST_AUTHENTICODE_CA, and prints what Get-AuthenticodeSignature would report:
// {"Status":"Valid"|"NotTrusted","Publisher":"<the signer's common name>"}.
// Each query is appended to CALVERIN_TEST_AUTHENTICODE_LOG (a Unix path), when set.
// A query for a package whose path ends with CALVERIN_TEST_UNBLOCK_ON first deletes the files
// in CALVERIN_TEST_UNBLOCK_FILES (Unix paths separated by ':'): the update test blocks the
// service's data directory for the next version and frees it when the updater's rollback
// asks about the previous one.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// The package path: the single-quoted literal after -LiteralPath, with '' read as '.
std::wstring LiteralPath(const std::wstring& script) {
  const std::wstring marker = L"-LiteralPath '";
  size_t at = script.find(marker);
  if (at == std::wstring::npos) return L"";
  std::wstring path;
  for (size_t i = at + marker.size(); i < script.size(); ++i) {
    if (script[i] == L'\'') {
      if (i + 1 < script.size() && script[i + 1] == L'\'') {
        path += L'\'';
        ++i;
        continue;
      }
      return path;
    }
    path += script[i];
  }
  return L"";
}

// Wine's own mapping of a Windows path to the host's.
std::string UnixPath(const std::wstring& path) {
  using Fn = char*(CDECL*)(LPCWSTR);
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (fn == nullptr) return "";
  char* unix = fn(path.c_str());
  if (unix == nullptr) return "";
  std::string out(unix);
  HeapFree(GetProcessHeap(), 0, unix);
  return out;
}

std::string Quoted(const std::string& text) {  // for /bin/sh
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::wstring script;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wstring(argv[i]) == L"-Command") script = argv[i + 1];
  }
  const std::string package = UnixPath(LiteralPath(script));
  const char* ca = std::getenv("CALVERIN_TEST_AUTHENTICODE_CA");
  if (package.empty() || ca == nullptr) {
    std::fprintf(stderr, "powershell stand-in: no package path in the script, or no CA\n");
    return 1;
  }
  const char* unblockOn = std::getenv("CALVERIN_TEST_UNBLOCK_ON");
  const char* unblockFiles = std::getenv("CALVERIN_TEST_UNBLOCK_FILES");
  if (unblockOn != nullptr && unblockFiles != nullptr && *unblockOn != '\0' && package.ends_with(unblockOn)) {
    std::stringstream files(unblockFiles);
    for (std::string file; std::getline(files, file, ':');) {
      if (!file.empty()) DeleteFileA(("Z:" + file).c_str());
    }
  }

  // Wine starts host programs but does not hand back their exit status reliably: the result
  // goes through a file that appears, whole, when osslsigncode has finished.
  const std::string base = "/tmp/calverin-authenticode-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(GetTickCount64());
  // Wine splits a host program's command line by the Windows rules: the shell script is one
  // double-quoted argument, with single quotes for the shell inside it.
  const std::string command = "/bin/sh -c \"osslsigncode verify -CAfile " + Quoted(ca) + " -in " + Quoted(package) +
                              " >" + Quoted(base + ".tmp") + " 2>&1; mv " + Quoted(base + ".tmp") + " " +
                              Quoted(base + ".out") + "\"";
  std::wstring wide(command.begin(), command.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "powershell stand-in: cannot start osslsigncode (%lu)\n", GetLastError());
    return 1;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  const std::string result = "Z:" + base + ".out";
  std::ifstream in;
  for (int i = 0; i < 600 && !in.is_open(); ++i) {
    in.open(result);
    if (!in.is_open()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  DeleteFileA(result.c_str());
  const std::string out = text.str();

  const bool valid = out.find("Signature verification: ok") != std::string::npos &&
                     out.find("\nSucceeded") != std::string::npos;
  std::string publisher;
  if (size_t at = out.find("Subject: "); at != std::string::npos) {
    const std::string subject = out.substr(at + 9, out.find('\n', at) - at - 9);
    if (size_t cn = subject.find("CN="); cn != std::string::npos) {
      publisher = subject.substr(cn + 3, subject.find('/', cn) - cn - 3);
    }
  }
  const std::string answer = std::string("{\"Status\":") + (valid ? "\"Valid\"" : "\"NotTrusted\"") +
                             ",\"Publisher\":" + JsonString(publisher) + "}";
  if (const char* log = std::getenv("CALVERIN_TEST_AUTHENTICODE_LOG")) {
    std::ofstream(std::string("Z:") + log, std::ios::app)
        << package << " " << answer << "\n";
  }
  std::printf("%s\n", answer.c_str());
  return 0;
}
