// Installed fonts through fontconfig: its own cache makes listing cheap, and its
// configuration decides what "sans-serif" means on this machine.
#include <fontconfig/fontconfig.h>

#include <set>

#include "render/font_source.h"

namespace calverin::render {
namespace {

// Owns the fontconfig configuration, which stays null when loading fails; both queries check for
// that. Copying is deleted because the destructor must release it exactly once.
class FontconfigSource final : public FontSource {
 public:
  FontconfigSource() : config_(FcInitLoadConfigAndFonts()) {}
  ~FontconfigSource() override {
    if (config_ != nullptr) FcConfigDestroy(config_);
  }
  FontconfigSource(const FontconfigSource&) = delete;
  FontconfigSource& operator=(const FontconfigSource&) = delete;

  Result<std::vector<FontFile>> ListFiles() override {
    if (config_ == nullptr) return Err("fontconfig: cannot load the configuration");
    // An empty pattern matches every font, and the object set limits the result to file paths.
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* set = FcFontList(config_, pattern, objects);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    if (set == nullptr) return Err("fontconfig: cannot list fonts");

    // A collection file can be listed once per face; the set reduces that to one path.
    std::set<std::string> paths;
    for (int i = 0; i < set->nfont; ++i) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
        // The string belongs to the font set, so it is copied before the set is destroyed.
        paths.insert(reinterpret_cast<const char*>(file));
      }
    }
    FcFontSetDestroy(set);

    std::vector<FontFile> files;
    for (const auto& path : paths) {
      // A file that vanished since fontconfig cached it is simply not installed.
      if (auto file = StatFontFile(path)) files.push_back(std::move(*file));
    }
    return files;
  }

  std::vector<std::string> GenericFamilies(std::string_view generic) override {
    std::vector<std::string> families;
    if (config_ == nullptr) return families;
    FcPattern* pattern = FcPatternCreate();
    std::string name(generic);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    // Applies the configuration's aliases, which add the concrete families to the pattern in order
    // of preference; the loop below reads them by index until none is left.
    FcConfigSubstitute(config_, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcChar8* family = nullptr;
    for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &family) == FcResultMatch; ++i) {
      std::string value = reinterpret_cast<const char*>(family);
      // The requested name itself stays in the pattern and is dropped here. The others need not be
      // installed: the font map passes over names without a face.
      if (value != name) families.push_back(std::move(value));
    }
    FcPatternDestroy(pattern);
    return families;
  }

 private:
  FcConfig* config_;
};

}  // namespace

std::unique_ptr<FontSource> NewSystemFontSource() { return std::make_unique<FontconfigSource>(); }

}  // namespace calverin::render
