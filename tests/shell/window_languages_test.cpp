// The languages the window's web view reports to the page: locale names written as language
// tags, and the desktop's languages read from the environment in gettext's order.
#include <gtest/gtest.h>

#include "shell/window_gtk.hpp"
#include "support/scoped_env.hpp"

namespace lumora::shell {
namespace {

using Tags = std::vector<std::string>;

TEST(WindowLanguages, LocaleNamesBecomeLanguageTags) {
  struct Case {
    const char* what;
    Tags names;
    Tags tags;
  };
  const Case cases[] = {
      // As GLib lists a locale: the name, then its shorter forms, then "C".
      {"a Japanese locale", {"ja_JP.UTF-8", "ja_JP", "ja.UTF-8", "ja", "C"}, {"ja-JP", "ja"}},
      {"LANGUAGE's list, in its order", {"ja", "en_US", "en", "C"}, {"ja", "en-US", "en"}},
      {"a modifier", {"sr_RS@latin", "sr_RS", "sr@latin", "sr", "C"}, {"sr-RS", "sr"}},
      {"a codeset without a region", {"de.ISO-8859-1", "de", "C"}, {"de"}},
      {"letter case", {"EN_gb.utf8", "zh_hant_TW"}, {"en-GB", "zh-Hant-TW"}},
      {"three-letter language and numeric region", {"fil_PH", "es_419"}, {"fil-PH", "es-419"}},
      // The C locale names no language.
      {"C and POSIX", {"C.UTF-8", "C", "POSIX"}, {}},
      {"nothing", {}, {}},
      // Names that make no tag are left out; the others stay.
      {"broken names", {"", "_JP", "j", "japanese_JP", "ja_", "ja__JP", "ja-JP", "ja_J!", "ja_JP"}, {"ja-JP"}},
      {"a region too long", {"ja_ABCDEFGHI", "ja"}, {"ja"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(language_tags(c.names), c.tags);
  }
}

// LANGUAGE comes first, then LC_ALL, LC_MESSAGES and LANG, whether or not the locale is
// generated on this machine; the C locale reports English.
TEST(WindowLanguages, TheDesktopsLanguagesComeInGettextsOrder) {
  struct Case {
    const char* what;
    std::optional<std::string> language, lc_all, lc_messages, lang;
    Tags tags;
  };
  const Case cases[] = {
      {"LANG", {}, {}, {}, "ja_JP.UTF-8", {"ja-JP", "ja"}},
      {"LANGUAGE over LANG", "ja", {}, {}, "C.UTF-8", {"ja"}},
      {"LANGUAGE's list over a Japanese LANG", "en_US:ja", {}, {}, "ja_JP.UTF-8", {"en-US", "en", "ja"}},
      {"LC_ALL over LC_MESSAGES and LANG", {}, "ja_JP.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", {"ja-JP", "ja"}},
      {"LC_MESSAGES over LANG", {}, {}, "ja_JP.UTF-8", "C.UTF-8", {"ja-JP", "ja"}},
      {"an empty LANGUAGE counts as unset", "", {}, {}, "ja_JP.UTF-8", {"ja-JP", "ja"}},
      {"C", {}, {}, {}, "C.UTF-8", {"en-US"}},
      {"nothing set", {}, {}, {}, {}, {"en-US"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv language("LANGUAGE", c.language), lc_all("LC_ALL", c.lc_all),
        lc_messages("LC_MESSAGES", c.lc_messages), lang("LANG", c.lang);
    EXPECT_EQ(desktop_language_tags(), c.tags);
  }
}

}  // namespace
}  // namespace lumora::shell
