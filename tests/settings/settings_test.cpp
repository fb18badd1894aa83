// The settings library in-process: what a user may type for a parameter, a
// step or a preset, what comes back, and the one-line refusals, over the
// effect's own table.
#include "tools/settings/settings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>

#include "effect/factory_presets.h"
#include "effect/gravemaw.h"
#include "effect/parameters.h"
#include "tests/support/decimal_comma_locale.h"

namespace {

settings::Catalogue catalogue() {
    const auto fx = std::make_unique<gravemaw::Gravemaw>();
    return settings::Catalogue(fx->params(), fx->descriptor().name);
}

TEST(Quoted, KeepsOneLineAndEscapesWhatMovesTheCursor) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"Crypt", "'Crypt'"},
        {"a\nb\tc\rd", "'a\\nb\\tc\\rd'"},
        {"it's a \\", "'it\\'s a \\\\'"},
        {"\x1b[2J", "'\\x1b[2J'"},
        {"\x7f", "'\\x7f'"},
        {"caf\xc3\xa9 \xe2\x82\xac", "'caf\xc3\xa9 \xe2\x82\xac'"},  // whole UTF-8 sequences pass
        {"\xc2\x9b" "1m", "'\\xc2\\x9b1m'"},                        // a C1 control, as UTF-8
        {"\xff\xfe", "'\\xff\\xfe'"},                                // never UTF-8
        {"\xe2\x82", "'\\xe2\\x82'"},                                // cut short
        {"\xe0\x80\x80", "'\\xe0\\x80\\x80'"},                       // overlong
        {"\xed\xa0\x80", "'\\xed\\xa0\\x80'"},                       // a surrogate
        {"\xf4\x90\x80\x80", "'\\xf4\\x90\\x80\\x80'"},              // past U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(settings::quoted(c.text), c.shown) << c.shown;
}

TEST(ShortName, LowerCaseWordsJoinedByOneDash) {
    const std::pair<const char*, const char*> cases[] = {
        {"The World Eater", "the-world-eater"},
        {"  Ferryman across the crypt!! ", "ferryman-across-the-crypt"},
        {"The Abyss, all the way down", "the-abyss-all-the-way-down"},
        {"--", ""},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(settings::shortName(name), slug) << name;
}

TEST(SplitAssignment, TheFirstEqualsSignSplits) {
    std::pair<std::string, std::string> kv;
    std::string error;
    ASSERT_TRUE(settings::splitAssignment("crypt=40=x", kv, error));
    EXPECT_EQ(kv, (std::pair<std::string, std::string>{"crypt", "40=x"}));
    ASSERT_TRUE(settings::splitAssignment("crypt=", kv, error));
    EXPECT_EQ(kv.second, "");
    for (const char* bad : {"crypt", "=40", ""}) {
        EXPECT_FALSE(settings::splitAssignment(bad, kv, error)) << bad;
        EXPECT_EQ(error, "--set needs NAME=VALUE, not " + settings::quoted(bad));
    }
}

TEST(Catalogue, ResolvesWhatUsersType) {
    const settings::Catalogue cat = catalogue();
    const struct {
        const char* key;
        const char* value;
        int32_t index;
        float plain;
        const char* display;
    } cases[] = {
        {"voice", "3", gravemaw::kVoice, 3.0f, "The Legion"},
        {"Voice", "world eater", gravemaw::kVoice, 5.0f, "World Eater"},
        {"VOICE", "the-white-hand", gravemaw::kVoice, 8.0f, "The White Hand"},
        {" voice ", " Frostmourne ", gravemaw::kVoice, 11.0f, "Frostmourne"},
        {"possession", "50", gravemaw::kPossession, 50.0f, "50"},
        {"Possession", "12.5", gravemaw::kPossession, 12.5f, "12"},  // shown as the plug-in shows it
        {"possession", "40 %", gravemaw::kPossession, 40.0f, "40"},  // the longest number at the start
        {"2", "0", gravemaw::kPossession, 0.0f, "0"},  // a parameter by its index
        {"rasp", "off", gravemaw::kRasp, 0.0f, "Off"},
        {"rasp", "1", gravemaw::kRasp, 1.0f, "On"},
        {"bypass", "ON", gravemaw::kBypass, 1.0f, "On"},
    };
    for (const auto& c : cases) {
        settings::Setting s;
        std::string error, warning;
        ASSERT_TRUE(cat.resolve(c.key, c.value, s, error, &warning)) << c.key << "=" << c.value << ": " << error;
        EXPECT_EQ(s.index, c.index) << c.key << "=" << c.value;
        EXPECT_EQ(s.plain, c.plain) << c.key << "=" << c.value;
        EXPECT_EQ(s.display, c.display) << c.key << "=" << c.value;
        EXPECT_EQ(warning, "") << c.key << "=" << c.value;
    }
}

TEST(Catalogue, OutsideTheRangeTheNearerEndWithAWarning) {
    const settings::Catalogue cat = catalogue();
    settings::Setting s;
    std::string error, warning;
    ASSERT_TRUE(cat.resolve("crypt", "150", s, error, &warning));
    EXPECT_EQ(s.plain, 100.0f);
    EXPECT_EQ(warning, "Crypt '150' is outside 0 to 100 %; the plug-in set 100 %");
    warning.clear();
    ASSERT_TRUE(cat.resolve("mix", "-1e9", s, error, &warning));
    EXPECT_EQ(s.plain, 0.0f);
    EXPECT_NE(warning, "");
}

TEST(Catalogue, RefusesInOneLineNamingWhatIsTaken) {
    const settings::Catalogue cat = catalogue();
    const struct {
        const char* key;
        const char* value;
        const char* error;
    } cases[] = {
        {"gain", "3", "unknown parameter 'gain'; Gravemaw has output, voice, possession, mix, throat, horde, crypt, "
                      "rasp, bypass"},
        {"9", "1", "unknown parameter '9'; Gravemaw has output, voice, possession, mix, throat, horde, crypt, rasp, "
                   "bypass"},
        {"crypt", "loud", "Crypt refuses 'loud'; give a number from 0 to 100 %"},
        {"crypt", "", "Crypt refuses ''; give a number from 0 to 100 %"},
        {"crypt", "nan", "Crypt refuses 'nan'; give a number from 0 to 100 %"},
        {"crypt", "inf", "Crypt refuses 'inf'; give a number from 0 to 100 %"},
        {"rasp", "2", "Rasp has no value '2'; valid: Off, On (or 0-1)"},
        {"voice", "12", "Voice has no value '12'; valid: The Abyss, Iron Tyrant, Ferryman, The Legion, Hell Priest, "
                        "World Eater, The Corruption, The Void, The White Hand, Dark Sovereign, Serpent Tongue, "
                        "Frostmourne (or 0-11)"},
        {"output", "\x1b[2J", "Output refuses '\\x1b[2J'; give a number from 0 to 100 %"},
    };
    for (const auto& c : cases) {
        settings::Setting s;
        std::string error;
        EXPECT_FALSE(cat.resolve(c.key, c.value, s, error, nullptr)) << c.key << "=" << c.value;
        EXPECT_EQ(error, c.error);
    }
}

TEST(Catalogue, PresetsByNameOrShortNameOverTheDefaults) {
    const settings::Catalogue cat = catalogue();
    for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k) {
        const gravemaw::FactoryPreset& p = gravemaw::kFactoryPresets[k];
        std::string shouted = p.slug;
        for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const std::string& name : {std::string(p.name), std::string(p.slug), shouted}) {
            std::vector<float> plain;
            std::string error;
            ASSERT_TRUE(cat.preset(name, plain, error)) << name << ": " << error;
            std::vector<float> want = cat.defaults();
            for (size_t v = 0; v < p.numValues; ++v) want[static_cast<size_t>(p.values[v].param)] = p.values[v].plain;
            EXPECT_EQ(plain, want) << name;
        }
    }
    std::vector<float> plain;
    std::string error;
    EXPECT_FALSE(cat.preset("loudest", plain, error));
    EXPECT_EQ(error.rfind("no preset 'loudest'; Gravemaw has \"The Abyss, all the way down\" (abyss-deep), ", 0), 0u)
        << error;
}

// Numbers are read with a decimal point whatever the process's locale, as
// the plug-in's own text entry reads them.
TEST(Catalogue, NumbersIgnoreTheLocale) {
    const std::string why = enterDecimalCommaLocale();
    if (!why.empty()) GTEST_SKIP() << why;
    const settings::Catalogue cat = catalogue();
    settings::Setting s;
    std::string error;
    const bool ok = cat.resolve("throat", "12.5", s, error, nullptr);
    leaveDecimalCommaLocale();
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(s.plain, 12.5f);
}

}  // namespace
