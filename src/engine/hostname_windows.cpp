#include <windows.h>

#include <iterator>
#include <string_view>

#include "core/winutf.h"
#include "engine/hostname.h"

namespace calverin::engine {

std::string ReadHostname() {
  // The DNS host name, as the computer calls itself on the network.
  wchar_t name[256] = {};
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return WideToUtf8(std::wstring_view(name, size));
}

}  // namespace calverin::engine
