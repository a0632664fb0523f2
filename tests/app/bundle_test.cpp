/*
 * Tests for reading strings tables, looking up localized texts in a bundle, deriving language
 * codes from locale names, and reading bundle info values and resource paths. ScopedTestBundle
 * sets up a bundle from an info text and per-language tables, and ScopedLocale sets the current
 * locale for one test. A lookup uses the locale's language folder; a language without a folder
 * falls back to English, and a missing key or table gives the key itself. The last test feeds
 * twenty thousand mutated tables to the parser and checks that each is read whole or refused by
 * line.
 */
#include "app/bundle/bundle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/bundle/localization.h"
#include "app/bundle/strings_table.h"
#include "app/support/app_test_support.h"
#include "app/update/versioning.h"
#include "platform/foundation/string_encoding.h"
#include "support/text_mutation.h"

namespace app {
namespace {

using test::ScopedTestBundle;

const char* kItalian = R"(/* comment */
"START_NO_USB" = "Collega il tablet";
// another comment
GREETING = "Ciao\n\"tutti\"";
"UNICODE" = "\u00e8 \U00C9";
)";
const char* kEnglish = R"("START_NO_USB" = "Plug in your tablet"; "ONLY_EN" = "English only";)";

// Sets the current locale for its lifetime and clears it back to none on destruction, so later
// tests see no chosen locale.
class ScopedLocale {
 public:
  explicit ScopedLocale(std::string identifier) {
    Locale::setCurrent(Locale{std::move(identifier)});
  }
  ~ScopedLocale() { Locale::setCurrent(std::nullopt); }
};

}  // namespace

TEST(StringsTable, ReadsPairsCommentsAndEscapes) {
  auto table = parseStringsTable(kItalian);
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_EQ(table->at("START_NO_USB"), "Collega il tablet");
  EXPECT_EQ(table->at("GREETING"), "Ciao\n\"tutti\"");
  EXPECT_EQ(table->at("UNICODE"), "\xC3\xA8 \xC3\x89");
  // A key given twice keeps its last value and an unquoted value is accepted; an empty text reads
  // as an empty table.
  EXPECT_EQ(parseStringsTable("\xEF\xBB\xBF\"a\" = b; \"a\" = \"c\";")->at("a"), "c");
  EXPECT_TRUE(parseStringsTable("")->empty());
}

TEST(StringsTable, SurrogatePairsBecomeOneCharacter) {
  auto table = parseStringsTable(R"("face" = "\uD83D\uDE00";)");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->at("face"), "\xF0\x9F\x98\x80");
}

TEST(StringsTable, RejectsBrokenFilesNamingTheLine) {
  // Each text lacks a piece of the grammar, such as the semicolon, the equals sign, a closing
  // quote or comment end, a value or a key, or holds an unknown or unpaired escape.
  for (const char* text : {"\"a\" = \"b\"", "\"a\" \"b\";", "\"a\" = \"b;", "/* open", "\"a\" = ;",
                           "\"a\" = \"\\q\";", "\"a\" = \"\\uD83D\";", "= \"b\";"}) {
    auto table = parseStringsTable(text);
    EXPECT_FALSE(table.has_value()) << text;
  }
  // Texts that are not UTF-8, or that hold NUL, are refused with their line.
  struct Row {
    std::string text;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"\"a\" = \"b\";\n\"c\" = \"\xC3\x28\";", "line 2: a quoted text is not valid UTF-8"},
      {"\"a\" = \"\xED\xA0\x80\";", "line 1: a quoted text is not valid UTF-8"},
      {"\n\"a\" = \"x\\u0000y\";", "line 2: a quoted text holds U+0000"},
      {"\"a\xFF\" = \"b\";", "line 1: a quoted text is not valid UTF-8"},
  };
  for (const Row& row : rows) {
    auto refused = parseStringsTable(row.text);
    ASSERT_FALSE(refused.has_value()) << row.text;
    EXPECT_EQ(refused.error(), row.error);
  }
  auto error = parseStringsTable("\"a\" = \"b\";\n\n\"c\" = d e;");
  ASSERT_FALSE(error.has_value());
  EXPECT_TRUE(error.error().starts_with("line 3")) << error.error();
}

TEST(Localization, LooksUpTheCurrentLanguagesFolder) {
  ScopedTestBundle bundle("", {{"it", kItalian}, {"en", kEnglish}});
  ScopedLocale locale("it_IT.UTF-8");
  // The language code is the part before the underscore, so it_IT.UTF-8 reads the it folder.
  EXPECT_EQ(localizedString("START_NO_USB"), "Collega il tablet");
  // A key the Italian table lacks shows as the key, not as the English text.
  EXPECT_EQ(localizedString("ONLY_EN"), "ONLY_EN");
  // An explicit locale overrides the current one.
  EXPECT_EQ(localizedString("START_NO_USB", Locale{"en_GB"}), "Plug in your tablet");
  EXPECT_EQ(uiText("START_NO_USB"), "Collega il tablet");
  EXPECT_EQ(uiText("MISSING"), "MISSING");
}

TEST(Localization, ALanguageWithoutItsFolderFallsBackToEnglishThenToTheKey) {
  ScopedTestBundle bundle("", {{"it", kItalian}, {"en", kEnglish}});
  // With no de folder, English is tried and then the key.
  EXPECT_EQ(localizedString("START_NO_USB", Locale{"de_DE"}), "Plug in your tablet");
  EXPECT_EQ(localizedString("MISSING", Locale{"de_DE"}), "MISSING");
  ScopedLocale locale("fr");
  EXPECT_EQ(uiText("ONLY_EN"), "English only");

  ScopedTestBundle italianOnly("", {{"it", kItalian}});
  // With no English folder either, the key itself is returned.
  EXPECT_EQ(localizedString("START_NO_USB", Locale{"de"}), "START_NO_USB");
  // Without any language the bundle's first folder answers.
  EXPECT_EQ(localizedString("START_NO_USB", Locale{""}), "Collega il tablet");
}

TEST(Localization, AnEmptyBundleAnswersKeys) {
  ScopedTestBundle bundle("", {});
  // With no folders at all, every lookup falls through to the key.
  EXPECT_EQ(localizedString("START_NO_USB", Locale{"it"}), "START_NO_USB");
  EXPECT_EQ(uiText("START_NO_USB"), "START_NO_USB");
}

TEST(Localization, ABrokenTableAnswersKeys) {
  ScopedTestBundle bundle("", {{"it", "\"START_NO_USB\" = \"unterminated"}});
  // A table that fails to parse is treated as having no entries.
  EXPECT_EQ(localizedString("START_NO_USB", Locale{"it"}), "START_NO_USB");
}

TEST(Locale, LanguageCodes) {
  // The language is the leading letters before any separator, lowercased; the C locale counts as
  // English, and empty or non-letter names give none.
  EXPECT_EQ(Locale{"it_IT.UTF-8"}.languageCode(), "it");
  EXPECT_EQ(Locale{"EN-us"}.languageCode(), "en");
  EXPECT_EQ(Locale{"pt@euro"}.languageCode(), "pt");
  EXPECT_EQ(Locale{"C"}.languageCode(), "en");
  EXPECT_EQ(Locale{"C.UTF-8"}.languageCode(), "en");
  EXPECT_EQ(Locale{""}.languageCode(), std::nullopt);
  // Never a path: only letters make a language.
  EXPECT_EQ(Locale{"../etc"}.languageCode(), std::nullopt);
  EXPECT_EQ(Locale{"e/n"}.languageCode(), std::nullopt);
}

TEST(BundleValues, ReadTextEntriesOnly) {
  ScopedTestBundle bundle(
      R"({"CFBundleDisplayName":"Tovarine","CFBundleShortVersionString":"1.2","CFBundleVersion":5})",
      {});
  // Only text values are read; the numeric build version gives none, as do a missing info text and
  // one whose top level is not an object.
  EXPECT_EQ(displayName(), "Tovarine");
  EXPECT_EQ(releaseVersionNumber(), "1.2");
  EXPECT_EQ(buildVersionNumber(), std::nullopt);  // a number, not text

  ScopedTestBundle noInfo("", {});
  EXPECT_EQ(displayName(*noInfo.bundle()), std::nullopt);
  ScopedTestBundle notAnObject("[1]", {});
  EXPECT_EQ(notAnObject.bundle()->infoDictionary(), std::nullopt);
}

TEST(BundleResources, NamesStayInsideTheBundle) {
  ScopedTestBundle bundle("", {{"it", kItalian}, {"en", kEnglish}});
  // Localizations come back sorted by name; an empty resource name resolves to en.lproj, and any
  // name that could step out of the bundle's folder gives no path.
  EXPECT_EQ(bundle.bundle()->localizations(), (std::vector<std::string>{"en", "it"}));
  EXPECT_TRUE(bundle.bundle()->pathForResource("it", "lproj").has_value());
  EXPECT_EQ(bundle.bundle()->pathForResource("", "lproj"), bundle.path() / "en.lproj");
  EXPECT_FALSE(bundle.bundle()->pathForResource("de", "lproj").has_value());
  EXPECT_FALSE(bundle.bundle()->pathForResource("..", "").has_value());
  EXPECT_FALSE(bundle.bundle()->pathForResource("../x", "lproj").has_value());
  EXPECT_FALSE(bundle.bundle()->imagePath("../Logo").has_value());
  // A folder that does not exist gives no bundle.
  EXPECT_EQ(Bundle::atPath(bundle.path() / "missing"), nullptr);
}

TEST(BundleResources, TheBuildsBundleCarriesEveryScreenKeyInBothLanguages) {
  // Checks the real built resources: the display name, a version that parses, each image, and
  // every listed screen key in both languages.
  auto build = Bundle::atPath(app::test::buildResourcesPath());
  ASSERT_NE(build, nullptr);
  EXPECT_EQ(build->infoText("CFBundleDisplayName"), "Tovarine");
  ASSERT_TRUE(build->infoText("CFBundleShortVersionString").has_value());
  EXPECT_TRUE(versionNumber(*build->infoText("CFBundleShortVersionString")).has_value());
  for (const char* image : {"Logo", "backgroudnologo", "background", "usb", "computer"}) {
    EXPECT_TRUE(build->imagePath(image).has_value()) << image;
  }
  for (const std::string language : {"en", "it"}) {
    for (const char* key : {"Tovarine",
                            "ALERT_DOWNLOAD_BAR",
                            "ALERT_MANDATORY_UPDATE_TITLE",
                            "ALERT_MANDATORY_UPDATE_DESCRIPTION",
                            "ALERT_OPTIONAL_UPDATE_TITLE",
                            "ALERT_OPTIONAL_UPDATE_DESCRIPTION",
                            "OK",
                            "Cancel",
                            "ALERT_SAVE_FAILED_TITLE",
                            "ALERT_SAVE_FAILED_DESCRIPTION",
                            "ALERT_INSTALLER_NOT_OPENED_TITLE",
                            "ALERT_INSTALLER_NOT_OPENED_DESCRIPTION",
                            "PERMISSION_MAC_DESCRIPTION",
                            "PERMISSION_MAC_BUTTON",
                            "START_NO_USB",
                            "START_YES_USB",
                            "Dispositivo collegato",
                            "START_DISPLAY_REFUSED",
                            "START_POINTER_KEPT_OUT",
                            "BUTTON_CONTINUE"}) {
      // The second argument is what comes back for a missing key, so a text equal to it marks a
      // gap in that language's table.
      const auto text = build->localizedString(key, "\x01", {}, {language});
      EXPECT_NE(text, "\x01") << language << " lacks " << key;
    }
  }
}

}  // namespace app

namespace app {
namespace {

// Twenty thousand mutated tables: each is read whole or refused naming a line, and what is read
// is UTF-8 without NUL.
TEST(StringsTable, MutatedTablesAreReadWholeOrRefused) {
  const std::vector<std::string> seeds = {
      "/* c */ \"KEY\" = \"Caf\xC3\xA9 \\\"x\\\"\";\n// line\nbare = word;\n",
      "\"face\" = \"\\uD83D\\uDE00\\n\";\n\"a\" = \"b\";",
  };
  for (int round = 0; round < 20'000; ++round) {
    // Each round asks for a mutated text of the seeds, built from the given characters and the
    // round index.
    const std::string text = testsupport::mutatedText(seeds, "\"\\;=/*u0Dn\xC3\xFF", round);
    auto table = parseStringsTable(text);
    if (!table) {
      // A refusal must name its line.
      EXPECT_TRUE(table.error().starts_with("line ")) << table.error();
      continue;
    }
    for (const auto& [key, value] : *table) {
      // Whatever is accepted decodes as UTF-8 in both key and value, and no value holds a NUL
      // byte.
      EXPECT_TRUE(platform::StringEncoding(platform::StringEncoding::utf8).decode(key)) << text;
      EXPECT_TRUE(platform::StringEncoding(platform::StringEncoding::utf8).decode(value)) << text;
      EXPECT_EQ(value.find('\0'), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace app
