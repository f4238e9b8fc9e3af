// The desktop program's interface texts: the English catalog, the zh-CN, zh-TW and es
// catalogs, the 31 selectable interface languages, and the lookup with its fallbacks.
//
// A language without a catalog shows English, and so does a key that its catalog lacks;
// a key that no catalog has (a job status the program does not know) shows as itself.
// Texts that arrive from the service (error messages) are not translated.
//
// Thread-safety: the catalogs and the language list are built once, on first use, and never
// change; they may be read from any thread. A Translator is a plain value: the program
// changes its code on the UI thread only, and tasks that translate work on a copy.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace calverin::locale {

struct Language {
  std::string_view code;  // the value stored in the "interface-language" preference
  std::string_view name;  // the option text, in the language itself
};

// The 31 selectable interface languages, in list order.
std::span<const Language> Languages();

// Any stored or system language text to a code of the list, or "en".
std::string Normalize(std::string_view text);

using Texts = std::map<std::string, std::string, std::less<>>;

// The English catalog and the catalog of a code (nullptr when the code has none), for tests
// and tools.
const Texts& English();
const Texts* Catalog(std::string_view code);

struct Translator {
  std::string code = "en";  // a normalised code
  // The key's text in code's catalog, else in English, else the key itself.
  std::string T(std::string_view key) const;
};

}  // namespace calverin::locale
