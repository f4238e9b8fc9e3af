#include <windows.h>

#include <dpapi.h>

#include <limits>

#include "storage/protector.h"

namespace calverin::storage {
namespace {

// DPAPI bound to the machine: any account on this PC can decrypt, no other PC can. No
// description, entropy or prompt; the blob is stored as the system returns it.
class DpapiProtector final : public Protector {
 public:
  Result<std::string> Protect(std::string_view plain) override { return transform(plain, true); }
  Result<std::string> Unprotect(std::string_view data) override { return transform(data, false); }

 private:
  static Result<std::string> transform(std::string_view input, bool protect) {
    if (input.empty()) return Err(std::string(kEmptyProtectorInput));
    if (input.size() > std::numeric_limits<DWORD>::max()) return Err("DPAPI input is too large");
    DATA_BLOB in{static_cast<DWORD>(input.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
    DATA_BLOB out{0, nullptr};
    SetLastError(ERROR_SUCCESS);
    const BOOL ok = protect ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                               CRYPTPROTECT_LOCAL_MACHINE, &out)
                            : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out);
    if (!ok) {
      const DWORD code = GetLastError();
      if (code == ERROR_SUCCESS) return Err("DPAPI operation failed");
      return Err(SystemError(static_cast<long long>(code)));
    }
    std::string result;
    if (out.pbData != nullptr) {
      result.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
      // Plain text must not linger in memory the system hands back to the heap.
      if (!protect) SecureZeroMemory(out.pbData, out.cbData);
      LocalFree(out.pbData);
    }
    return result;
  }
};

}  // namespace

std::shared_ptr<Protector> NewMachineProtector() { return std::make_shared<DpapiProtector>(); }

}  // namespace calverin::storage
