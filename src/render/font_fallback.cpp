/*
 * Maps a character to the font families that should be tried for it, using constant tables keyed
 * by Unicode script. Pictographs are recognised by code range and everything else by the script
 * HarfBuzz reports. The result carries the table position as its key, and FontMap stores the faces
 * it finds under that key, so a key must keep standing for one family list. Nothing here knows
 * what is installed: FontMap looks the names up and skips those it lacks.
 */
#include "render/font_fallback.h"

#include <hb.h>

#include <array>

namespace calverin::render {
namespace {

using Families = std::span<const std::string_view>;

// Windows' own font first (every Windows 10 and 11 has it), then Noto, then what older
// Windows versions or optional Windows features install.
constexpr std::string_view kThai[] = {"Leelawadee UI", "Noto Sans Thai Looped", "Noto Looped Thai",
                                      "Noto Sans Thai", "Tahoma"};
constexpr std::string_view kLao[] = {"Leelawadee UI", "Noto Sans Lao", "Lao UI"};
constexpr std::string_view kKhmer[] = {"Leelawadee UI", "Noto Sans Khmer", "Khmer UI"};
constexpr std::string_view kMyanmar[] = {"Myanmar Text", "Noto Sans Myanmar"};
constexpr std::string_view kDevanagari[] = {"Nirmala UI", "Noto Sans Devanagari", "Mangal"};
constexpr std::string_view kBengali[] = {"Nirmala UI", "Noto Sans Bengali", "Vrinda"};
constexpr std::string_view kGurmukhi[] = {"Nirmala UI", "Noto Sans Gurmukhi", "Raavi"};
constexpr std::string_view kGujarati[] = {"Nirmala UI", "Noto Sans Gujarati", "Shruti"};
constexpr std::string_view kOriya[] = {"Nirmala UI", "Noto Sans Oriya", "Kalinga"};
constexpr std::string_view kTamil[] = {"Nirmala UI", "Noto Sans Tamil", "Latha"};
constexpr std::string_view kTelugu[] = {"Nirmala UI", "Noto Sans Telugu", "Gautami"};
constexpr std::string_view kKannada[] = {"Nirmala UI", "Noto Sans Kannada", "Tunga"};
constexpr std::string_view kMalayalam[] = {"Nirmala UI", "Noto Sans Malayalam", "Kartika"};
constexpr std::string_view kSinhala[] = {"Nirmala UI", "Noto Sans Sinhala", "Iskoola Pota"};
constexpr std::string_view kHebrew[] = {"Segoe UI", "Noto Sans Hebrew", "Arial"};
constexpr std::string_view kArabic[] = {"Segoe UI", "Noto Sans Arabic", "Noto Naskh Arabic", "Arial"};
constexpr std::string_view kArmenian[] = {"Segoe UI", "Noto Sans Armenian", "Sylfaen"};
constexpr std::string_view kGeorgian[] = {"Segoe UI", "Noto Sans Georgian", "Sylfaen"};
constexpr std::string_view kEthiopic[] = {"Ebrima", "Noto Sans Ethiopic", "Nyala"};
constexpr std::string_view kHangul[] = {"Malgun Gothic", "Noto Sans CJK KR", "Noto Sans KR", "Gulim"};
// Used for both hiragana and katakana, so text mixing the two gets the same order of families.
constexpr std::string_view kKana[] = {"Yu Gothic", "Meiryo", "Noto Sans CJK JP", "Noto Sans JP", "MS Gothic"};
// Ideographs beyond the receipt font's: the Chinese fonts first, then the Japanese and
// Korean ones, which hold more of the rare ones between them.
constexpr std::string_view kHan[] = {"Microsoft YaHei", "Noto Sans CJK SC", "Yu Gothic", "Noto Sans CJK JP",
                                     "Malgun Gothic", "SimSun"};
constexpr std::string_view kEmoji[] = {"Segoe UI Emoji", "Segoe UI Symbol", "Symbola", "Noto Emoji"};

// The span points at the static arrays above, so a result handed out by FallbackFor stays valid
// for the life of the process.
struct Entry {
  hb_script_t script;
  Families families;
};

// The position in this array is the key: Thai is 0, Han is 22. Hiragana (20) and katakana (21)
// share a list but have separate keys.
constexpr std::array kScripts = {
    Entry{HB_SCRIPT_THAI, kThai},           Entry{HB_SCRIPT_LAO, kLao},
    Entry{HB_SCRIPT_KHMER, kKhmer},         Entry{HB_SCRIPT_MYANMAR, kMyanmar},
    Entry{HB_SCRIPT_DEVANAGARI, kDevanagari}, Entry{HB_SCRIPT_BENGALI, kBengali},
    Entry{HB_SCRIPT_GURMUKHI, kGurmukhi},   Entry{HB_SCRIPT_GUJARATI, kGujarati},
    Entry{HB_SCRIPT_ORIYA, kOriya},         Entry{HB_SCRIPT_TAMIL, kTamil},
    Entry{HB_SCRIPT_TELUGU, kTelugu},       Entry{HB_SCRIPT_KANNADA, kKannada},
    Entry{HB_SCRIPT_MALAYALAM, kMalayalam}, Entry{HB_SCRIPT_SINHALA, kSinhala},
    Entry{HB_SCRIPT_HEBREW, kHebrew},       Entry{HB_SCRIPT_ARABIC, kArabic},
    Entry{HB_SCRIPT_ARMENIAN, kArmenian},   Entry{HB_SCRIPT_GEORGIAN, kGeorgian},
    Entry{HB_SCRIPT_ETHIOPIC, kEthiopic},   Entry{HB_SCRIPT_HANGUL, kHangul},
    Entry{HB_SCRIPT_HIRAGANA, kKana},       Entry{HB_SCRIPT_KATAKANA, kKana},
    Entry{HB_SCRIPT_HAN, kHan},
};
// One past the last script position, here 23, so it cannot collide with a script's key.
constexpr int kEmojiKey = static_cast<int>(kScripts.size());

// The pictographic planes: emoticons, food, transport, symbols and pictographs.
bool IsPictograph(char32_t c) { return c >= 0x1F000 && c <= 0x1FAFF; }

}  // namespace

FallbackFamilies FallbackFor(char32_t c) {
  // Tested before the script, because pictographs belong to the common script, which has no entry.
  // U+1F600 gives key 23 with beforeQuery set.
  if (IsPictograph(c)) return FallbackFamilies{kEmojiKey, true, kEmoji};
  const hb_script_t script = hb_unicode_script(hb_unicode_funcs_get_default(), c);
  for (size_t i = 0; i < kScripts.size(); ++i) {
    if (kScripts[i].script == script) return FallbackFamilies{static_cast<int>(i), false, kScripts[i].families};
  }
  // The default key of -1 tells the caller there is no preference. Latin 'A' and the digit '7'
  // both end here, since neither Latin nor the common script is listed.
  return {};
}

}  // namespace calverin::render
