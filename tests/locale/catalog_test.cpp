/*
 * Checks the translated texts from their stored tables up to the lookup, and the handling of
 * language codes. The expected key sets are built from two constants, one for the base keys and
 * one for the added keys, by removing what a language lacks and joining the rest. Those gaps
 * matter later, because Translator fills them from English and, when English has no such key
 * either, returns the key itself. Normalize turns a system or user code into one of the listed
 * codes, and the last test ties the two together by requiring that each listed code normalises to
 * itself.
 */
#include "locale/catalog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace calverin::locale {
namespace {

using Keys = std::set<std::string, std::less<>>;

// Collects the keys into a set, so that comparing two catalogs does not depend on how Texts orders
// its entries.
Keys KeysOf(const Texts& texts) {
  Keys keys;
  for (const auto& [key, text] : texts) keys.insert(key);
  return keys;
}

// Works on its own copy, so the constant passed in stays whole. Each erase must remove exactly one
// key: a misspelt name, or one listed twice, returns 0 and is reported by name.
Keys Without(Keys keys, const std::vector<std::string>& missing) {
  for (const auto& key : missing) EXPECT_EQ(keys.erase(key), 1u) << key;
  return keys;
}

// The base keys, from which each language's expected set is derived. A set silently drops
// duplicates, so a key entered twice shows up only in the size check of the first test.
const Keys kEnglishKeys = {
    "app_name", "overview", "printers", "tasks", "settings", "cloud", "service",
    "printer_chain", "online", "offline", "not_paired", "pair_title", "pair_help",
    "pair_code", "pair", "pairing", "detect", "test_print", "printer_ready", "printer_error",
    "pending", "uncertain", "recent_tasks", "queued", "claimed", "printing", "printed",
    "failed", "cancelled", "current_version", "check_updates", "checking", "up_to_date",
    "update_available", "install_update", "automatic_checks", "language", "diagnostics",
    "open_logs", "unpair", "unpair_confirm", "cancel", "confirm", "save", "close", "retry",
    "service_disconnected", "cloud_unavailable", "pair_failed", "print_failed",
    "update_failed", "no_usb", "select_queue", "save_mapping"};

// Keys beyond the 54 of the original catalog: the causes, fixes and confirmations the window
// shows. Every catalog has each of them.
const Keys kAddedKeys = {"test_print_limited", "printer_paper_jammed", "printer_fault", "unknown", "not_paired_cause", "cloud_offline", "credentials_refused", "pair_again", "tray_state_normal", "tray_state_printing", "tray_state_warning", "tray_state_error", "tray_state_disconnected", "tasks_not_listed", "service_not_running", "test_print_sent", "details", "printer_not_mapped", "printer_refused", "printer_offline", "printer_address_invalid", "printer_queue_missing", "printer_queue_paused", "spooler_stopped", "printer_paper_out", "printer_paper_low", "printer_cover_open", "printer_interrupted", "printer_problem", "printer_not_checked", "queue_mapped", "unpair_refused", "notice_service", "notice_cloud", "notice_printer", "notice_uncertain", "uncertain_detail", "diagnostics_saved", "zip_files"};

// Joins two key sets on a copy of the first. A key present in both counts once, which the size
// checks would notice as a total that is too small.
Keys With(Keys keys, const Keys& more) {
  keys.insert(more.begin(), more.end());
  return keys;
}

TEST(CatalogTest, KeySetsAreExactlyTheListedOnes) {
  // The counts guard the lists themselves before anything is compared with them. English must hold
  // both groups: 54 + 39 = 93 keys.
  ASSERT_EQ(kEnglishKeys.size(), 54u);
  ASSERT_EQ(kAddedKeys.size(), 39u);
  EXPECT_EQ(KeysOf(English()), With(kEnglishKeys, kAddedKeys));

  // The size is given as a number as well as through the missing keys, so the two check each
  // other. For zh-TW 19 of the 54 base keys are missing, which leaves 35.
  const struct {
    std::string code;
    std::vector<std::string> missing;
    size_t size;
  } cases[] = {
      {"zh-CN", {"app_name"}, 53},
      {"es", {"app_name", "automatic_checks", "unpair_confirm"}, 51},
      {"zh-TW",
       {"app_name", "pairing", "pending", "uncertain", "recent_tasks", "queued", "claimed",
        "printing", "printed", "failed", "cancelled", "checking", "update_available",
        "install_update", "automatic_checks", "unpair_confirm", "no_usb", "select_queue",
        "save_mapping"},
       35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Texts* texts = Catalog(c.code);
    ASSERT_NE(texts, nullptr);
    // Both groups count, so zh-TW has 35 + 39 = 74 texts and es has 51 + 39 = 90.
    EXPECT_EQ(texts->size(), c.size + kAddedKeys.size());
    EXPECT_EQ(KeysOf(*texts), With(Without(kEnglishKeys, c.missing), kAddedKeys));
  }
  // Catalog returns null for English, which has its own function, and for a language without a
  // translation. It also wants the exact spelling: "zh-cn" finds nothing, so codes have to be
  // normalised first.
  EXPECT_EQ(Catalog("en"), nullptr);
  EXPECT_EQ(Catalog("de"), nullptr);
  EXPECT_EQ(Catalog("zh-cn"), nullptr);
}

TEST(CatalogTest, EveryTextIsFilledAndTranslated) {
  for (const auto& [key, text] : English()) EXPECT_FALSE(text.empty()) << key;
  // Only these three codes have a catalog. Adding another code here needs its catalog first,
  // because the pointer is dereferenced without a check.
  for (const std::string_view code : {"zh-CN", "zh-TW", "es"}) {
    for (const auto& [key, text] : *Catalog(code)) {
      EXPECT_FALSE(text.empty()) << code << " " << key;
      // Nothing copied over from English by mistake.
      EXPECT_NE(text, English().at(key)) << code << " " << key;
    }
  }
}

TEST(CatalogTest, SampleTexts) {
  const struct {
    std::string code;
    std::string key;
    std::string text;
  } cases[] = {
      {"en", "app_name", "Calverin Print Agent"},
      {"en", "pairing", "Pairing\u2026"},
      {"en", "pair_help",
       "In Counterdesk, open Devices & Printing / Print Agents to create a 10-minute pairing "
       "code, then enter it here."},
      {"en", "unpair_confirm",
       "Disconnect this computer from Calverin? Printing will stop on this machine."},
      {"zh-CN", "overview", "概览"},
      {"zh-TW", "overview", "概覽"},
      {"es", "overview", "Resumen"},
      {"zh-CN", "cloud", "Calverin 云端"},
      {"zh-TW", "cloud", "Calverin 雲端"},
      {"es", "cloud", "Nube de Calverin"},
      {"zh-CN", "service_disconnected", "Windows 打印服务未响应。"},
      {"zh-TW", "service_disconnected", "Windows 列印服務未回應。"},
      {"es", "service_disconnected", "El servicio de impresión de Windows no responde."},
      {"zh-CN", "pending", "待处理"},
      {"es", "pending", "Pendientes"},
      {"zh-CN", "pair_help",
       "请在商户后台的“设备与打印 / 打印代理”中生成10分钟有效的配对码，然后在这里输入。"},
      {"zh-TW", "pair_help",
       "請在商戶後台的「裝置與列印 / 列印代理」中產生10分鐘有效的配對碼，然後在這裡輸入。"},
      {"es", "pair_help",
       "En el panel del comercio, abre Dispositivos e impresión / Agentes de impresión, genera "
       "un código de 10 minutos e introdúcelo aquí."},
  };
  for (const auto& c : cases) {
    // The lookup goes through Translator, so the English rows pass as well although Catalog has no
    // entry for "en".
    EXPECT_EQ(Translator{c.code}.T(c.key), c.text) << c.code << " " << c.key;
  }
}

// The lookup tries the language's catalog, then English, then gives back the key. For "expired"
// all three steps show: neither zh-CN nor English has it, so the word itself is returned.
TEST(TranslatorTest, Fallbacks) {
  const struct {
    std::string code;
    std::string key;
    std::string text;
  } cases[] = {
      {"en", "printers", "Printers"},
      {"es", "printers", "Impresoras"},
      // A listed language without a catalog shows English.
      {"de", "overview", "Overview"},
      {"de", "service_disconnected", "The Windows printing service is not responding."},
      // A key missing from the language's catalog shows English.
      {"zh-TW", "pending", "Pending"},
      {"zh-TW", "save_mapping", "Save USB mappings"},
      {"es", "automatic_checks",
       "Updates are checked at startup and every 6 hours. Installation always requires "
       "confirmation."},
      {"zh-CN", "app_name", "Calverin Print Agent"},
      // A key no catalog has, such as a job status this program does not know: the key.
      {"en", "expired", "expired"},
      {"zh-CN", "expired", "expired"},
      {"de", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Translator{c.code}.T(c.key), c.text) << c.code << " " << c.key;
  }
  // A Translator made without a code works in English.
  EXPECT_EQ(Translator{}.T("online"), "Online");
}

// The rows show the steps: surrounding blanks go, case is ignored, "_" counts as "-", and the part
// before the first separator chooses the language. "in" becomes "id", but only as a whole part, so
// "ind" falls to English like other unlisted codes. Chinese is decided by how the code begins:
// "zh-twx" gives zh-TW, while in "zh-Hant-TW" the region does not directly follow "zh", so it
// gives zh-CN.
TEST(NormalizeTest, Table) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {" EN_us \t", "en"},
      {"en", "en"},
      {"pt-BR", "pt"},
      {"fil", "fil"},
      {"fil-PH", "fil"},
      {"in", "id"},
      {"in-ID", "id"},
      {"id-ID", "id"},
      {"ind", "en"},
      {"zh", "zh-CN"},
      {"zh-cn", "zh-CN"},
      {"zh-SG", "zh-CN"},
      {"zh-Hans", "zh-CN"},
      {"zh-Hant-TW", "zh-CN"},
      {"zh-TW", "zh-TW"},
      {"zh_hk", "zh-TW"},
      {"zh-twx", "zh-TW"},
      {" ZH_TW ", "zh-TW"},
      {"en_US.UTF-8", "en"},
      {"es_MX.UTF-8", "es"},
      {"nb", "en"},
      {"nb-NO", "en"},
      {"", "en"},
      {"   ", "en"},
      {"-de", "en"},
      {"de-", "de"},
      {"C", "en"},
      {"Deutsch", "en"},
  };
  // The quotes make blanks and an empty input visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << '"' << c.in << '"';
}

TEST(LanguagesTest, ListInOrderAndEveryCodeNormalisesToItself) {
  const std::vector<std::string_view> codes = {
      "ar", "ca", "cs", "da", "de", "el", "en", "es", "fi", "fil", "fr",
      "hi", "id", "it", "ja", "ko", "mi", "ms", "nl", "no", "pl", "pt",
      "ro", "ru", "sv", "th", "tr", "uk", "vi", "zh-CN", "zh-TW"};
  std::vector<std::string_view> got;
  for (const Language& language : Languages()) {
    got.push_back(language.code);
    // Normalising a listed code must change nothing, or a language picked from this list would
    // turn into another one. This matters for "fil" with its three letters and for the two Chinese
    // codes with their capitals.
    EXPECT_EQ(Normalize(language.code), language.code);
    EXPECT_FALSE(language.name.empty()) << language.code;
  }
  EXPECT_EQ(got, codes);
  // Positions count from zero, so 6 is "en", 16 is "mi", and 29 and 30 are the two Chinese entries
  // at the end.
  EXPECT_EQ(Languages()[6].name, "English");
  EXPECT_EQ(Languages()[16].name, "Māori");
  EXPECT_EQ(Languages()[29].name, "简体中文");
  EXPECT_EQ(Languages()[30].name, "繁體中文");
}

}  // namespace
}  // namespace calverin::locale
