// Installed fonts on Windows: the files in the system fonts folder and in the per-user
// fonts folder. "sans-serif" is Arial there, as in the system's own font substitutes.
#include <windows.h>
#include <shlobj.h>

#include <cwctype>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/winutf.h"
#include "render/font_source.h"

namespace calverin::render {
namespace {

bool IsFontFile(const std::filesystem::path& path) {
  std::wstring ext = path.extension().wstring();
  for (auto& c : ext) c = static_cast<wchar_t>(towlower(c));
  return ext == L".ttf" || ext == L".ttc" || ext == L".otf" || ext == L".otc";
}

std::vector<std::filesystem::path> FontFolders() {
  std::vector<std::filesystem::path> folders;
  wchar_t windows[MAX_PATH];
  UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
  if (n > 0 && n < MAX_PATH) folders.push_back(std::filesystem::path(windows) / L"Fonts");
  PWSTR local = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) {
    folders.push_back(std::filesystem::path(local) / L"Microsoft" / L"Windows" / L"Fonts");
  }
  CoTaskMemFree(local);
  return folders;
}

class FolderSource final : public FontSource {
 public:
  explicit FolderSource(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {}

  Result<std::vector<FontFile>> ListFiles() override {
    std::set<std::filesystem::path> paths;
    for (const auto& folder : folders_) {
      std::error_code ec;
      for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && IsFontFile(it->path())) paths.insert(it->path());
      }
    }
    std::vector<FontFile> files;
    for (const auto& path : paths) {
      if (auto file = StatFontFile(path)) files.push_back(std::move(*file));
    }
    // Every Windows has fonts in its fonts folder: none at all means the folder is not
    // where we looked or cannot be read, which must not pass for "nothing installed".
    if (files.empty()) {
      std::string where;
      for (const auto& folder : folders_) {
        if (!where.empty()) where += " or ";
        where += WideToUtf8(folder.native());
      }
      return Err(fmt::format("no font files in {}", where.empty() ? std::string("any fonts folder") : where));
    }
    return files;
  }

  std::vector<std::string> GenericFamilies(std::string_view generic) override {
    if (generic == "sans-serif") return {"Arial", "Segoe UI", "Tahoma"};
    if (generic == "serif") return {"Times New Roman"};
    if (generic == "monospace") return {"Consolas", "Courier New"};
    return {};
  }

 private:
  std::vector<std::filesystem::path> folders_;
};

}  // namespace

std::unique_ptr<FontSource> NewFolderFontSource(std::vector<std::filesystem::path> folders) {
  return std::make_unique<FolderSource>(std::move(folders));
}

std::unique_ptr<FontSource> NewSystemFontSource() { return NewFolderFontSource(FontFolders()); }

}  // namespace calverin::render
