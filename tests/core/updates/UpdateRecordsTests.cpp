/*
 * Checks how update records, versions, schedule and preferences behave, using only literals, fixed
 * time points and a store in memory. JSON texts go through the parse functions, which must either
 * give a full record or throw DecodingError. The schedule tests pass in the present moment
 * themselves, so no result hangs on the machine's clock. The preference tests share one
 * MemoryDefaults between the test and UpdatePreferences, so each side sees at once what the other
 * wrote.
 */
#include "core/updates/ReleaseVersion.h"
#include "core/updates/UpdatePreferences.h"
#include "core/updates/UpdateRecords.h"
#include "core/updates/UpdateSchedule.h"

#include <gtest/gtest.h>
#include <map>
#include <variant>

namespace tessary {
namespace {

// A version is exactly three plain ASCII numbers with two dots: no prefix, suffix, sign,
// surrounding space or leading zero, though a lone 0 is fine. A piece may have at most nine
// digits, so 999999999 passes and 1000000000 does not.
TEST(ReleaseVersionTests, ParsesOnlyStrictVersions) {
    const struct {
        const char* text;
        std::optional<ReleaseVersion> expected;
    } cases[] = {
        {"1.2.3", ReleaseVersion{1, 2, 3}},
        {"0.0.0", ReleaseVersion{0, 0, 0}},
        {"10.20.30", ReleaseVersion{10, 20, 30}},
        {"1.0.3", ReleaseVersion{1, 0, 3}},
        {"999999999.0.1", ReleaseVersion{999999999, 0, 1}},
        {"1000000000.0.1", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2.", std::nullopt},
        {".1.2", std::nullopt},
        {"", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"1.2.3-beta", std::nullopt},
        {"1.2.3+build", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"1.2.3 ", std::nullopt},
        {"01.2.3", std::nullopt},
        {"1.2.03", std::nullopt},
        {"1.00.3", std::nullopt},
        {"-1.2.3", std::nullopt},
        {"+1.2.3", std::nullopt},
        {"1.\xd9\xa3.3", std::nullopt}, // ARABIC-INDIC DIGIT THREE
        {"1.2.3\n", std::nullopt},
    };
    // The text is printed between quotes so that a failure on the empty row or on one with a space
    // at its end can be recognised.
    for (const auto& testCase : cases)
        EXPECT_EQ(ReleaseVersion::parse(testCase.text), testCase.expected) << '"' << testCase.text << '"';
}

TEST(ReleaseVersionTests, OrdersPieceByPieceAndPrintsItsText) {
    // Dereferences the result unchecked, so it may be given only texts that parse accepts.
    const auto version = [](const char* text) { return *ReleaseVersion::parse(text); };
    // Pieces compare as numbers: as plain text "1.10.0" would sort before "1.9.9", because '1'
    // comes before '9'.
    EXPECT_GT(version("1.10.0"), version("1.9.9"));
    EXPECT_GT(version("2.0.0"), version("1.99.99"));
    EXPECT_LT(version("1.2.3"), version("1.2.4"));
    EXPECT_EQ(version("1.2.3"), version("1.2.3"));
    EXPECT_EQ(version("10.0.7").description(), "10.0.7");
    // Nine digits in each piece are the most that parse takes, so this shows that the largest
    // version prints back without loss.
    EXPECT_EQ(version("999999999.999999999.999999999").description(), "999999999.999999999.999999999");
}

TEST(UpdateRecordsTests, DecodesACheckWithAndWithoutItsOptionalMembers) {
    // "extra" and the asset's "more" are unknown members, which decoding has to pass over. The \n
    // in the notes is a JSON escape, since the raw string leaves the backslash alone.
    const UpdateCheck full = UpdateCheck::parse(R"({"current":"1.0.0","latest":"1.1.0","available":true,
        "platform":"linux-x64","tag":"v1.1.0","url":"https://github.com/veltranohq/tessary/releases/tag/v1.1.0",
        "publishedAt":"2025-01-02T03:04:05Z","notes":"## New\n**bold**","extra":[1,2],
        "asset":{"name":"Tessary.zip","size":1234,"sha256":"ab","more":null}})");
    EXPECT_EQ(full.latest, "1.1.0");
    EXPECT_TRUE(full.available);
    EXPECT_EQ(full.publishedAt, "2025-01-02T03:04:05Z");
    ASSERT_TRUE(full.asset);
    EXPECT_EQ(*full.asset, (UpdateAsset{"Tessary.zip", 1234, "ab"}));
    EXPECT_EQ(full.releasePage(), full.url);

    // An absent member and a null one must decode alike. The first pass adds nothing but the
    // closing brace, the second adds both members as null.
    for (const char* optional : {"", R"(,"publishedAt":null,"asset":null)"}) {
        const UpdateCheck bare = UpdateCheck::parse(std::string(R"({"current":"1.0.0","latest":"1.0.0",
            "available":false,"platform":"p","tag":"t","url":"u","notes":"")") +
                                                    optional + "}");
        EXPECT_FALSE(bare.publishedAt);
        EXPECT_FALSE(bare.asset);
    }
    // "current" is a mere "1" here and still decodes: the strict version rule applies to "latest".
    // A size of 0 is valid, and a null digest leaves the asset in place without one.
    const UpdateCheck noDigest =
        UpdateCheck::parse(R"({"current":"1","latest":"2.0.0","available":true,"platform":"p","tag":"t","url":"u",
        "notes":"","asset":{"name":"a","size":0,"sha256":null}})");
    EXPECT_EQ(noDigest.asset, (UpdateAsset{"a", 0, std::nullopt}));
}

TEST(UpdateRecordsTests, RefusesARecordMissingARequiredMemberOrOfTheWrongType) {
    // The rows cover a missing member, wrong types at the top level, an asset without its size, a
    // fractional size, an array in place of the object, and text after the closing brace. All must
    // end in the same exception type, so that callers have one failure to handle.
    const char* checks[] = {
        R"({"current":"1","latest":"2.0.0","available":true,"platform":"p","tag":"t","url":"u"})", // no notes
        R"({"current":"1","latest":"2.0.0","available":"yes","platform":"p","tag":"t","url":"u","notes":""})",
        R"({"current":"1","latest":2,"available":true,"platform":"p","tag":"t","url":"u","notes":""})",
        R"({"current":"1","latest":"2.0.0","available":true,"platform":"p","tag":"t","url":"u","notes":"",
            "asset":{"name":"a"}})",
        R"({"current":"1","latest":"2.0.0","available":true,"platform":"p","tag":"t","url":"u","notes":"",
            "asset":{"name":"a","size":1.5}})",
        R"([])",
        R"({"current":"1"} trailing)",
    };
    for (const char* text : checks)
        EXPECT_THROW(UpdateCheck::parse(text), DecodingError) << text;

    // Left without its closing brace so that each use below can close it as it is or add another
    // member first.
    const std::string download =
        R"({"version":"1.1.0","platform":"p","path":"/x/T.zip","sha256":"ab","bytes":10,"signing":"s","commit":"c")";
    EXPECT_EQ(UpdateDownload::parse(download + "}"), (UpdateDownload{"1.1.0", "p", "/x/T.zip", "ab", 10, "s", "c"}));
    EXPECT_THROW(UpdateDownload::parse(R"({"version":"1.1.0","platform":"p","path":"/x","sha256":"ab","bytes":10,
        "signing":"s"})"),
                 DecodingError);
    // This repeats "bytes", now as text. The record must be refused although the first "bytes" was
    // a valid 10, so the earlier value may not win over the later one.
    EXPECT_THROW(UpdateDownload::parse(download + R"(,"bytes":"10"})"), DecodingError);
}

TEST(UpdateRecordsTests, RefusesACheckWhoseLatestIsNoReleaseVersion) {
    // The download and its stage folder are named after "latest": anything but a strict version could lead them
    // out of the caches folder.
    const auto checkWith = [](const std::string& latest) {
        // dump() adds the quotes and escapes the text, so even "1.2.3\n" gives well-formed JSON
        // and the refusal comes from the version rule, not from a syntax error.
        return R"({"current":"1.0.0","latest":)" + json::Json(latest).dump() +
               R"(,"available":true,"platform":"p","tag":"t","url":"u","notes":""})";
    };
    for (const char* latest :
         {"../../../../tmp/x", "1.2.3/../../x", "/tmp/x", "..", "", "1.2", "v1.2.3", "1.2.3-beta", "1.2.3\n"}) {
        EXPECT_THROW(UpdateCheck::parse(checkWith(latest)), DecodingError) << latest;
    }
    // The same record with a strict version decodes, which shows that "latest" alone caused the
    // refusals above.
    EXPECT_EQ(UpdateCheck::parse(checkWith("1.2.3")).latest, "1.2.3");
}

TEST(UpdateRecordsTests, OnlyTheProjectsReleasePagesAreReleasePages) {
    // The address must begin with the whole prefix, scheme and final slash included. The slash
    // after "releases" matters: without it the address is refused, with nothing behind it it is
    // accepted. Finding the prefix further inside, as in the query row, does not count.
    const struct {
        const char* url;
        bool isReleasePage;
    } cases[] = {
        {"https://github.com/veltranohq/tessary/releases/tag/v1.2.3", true},
        {"https://github.com/veltranohq/tessary/releases/", true},
        {"https://github.com/veltranohq/tessary/releases", false},
        {"http://github.com/veltranohq/tessary/releases/tag/v1", false},
        {"https://github.com/veltranohq/tessary-evil/releases/tag/v1", false},
        {"https://github.com.evil.example/veltranohq/tessary/releases/", false},
        {"https://example.com/?https://github.com/veltranohq/tessary/releases/", false},
        {"", false},
    };
    for (const auto& testCase : cases) {
        // Only the address is set, so the answer must not depend on other members such as the tag
        // or the version.
        UpdateCheck check;
        check.url = testCase.url;
        EXPECT_EQ(check.releasePage().has_value(), testCase.isReleasePage) << testCase.url;
    }
}

TEST(UpdateScheduleTests, IsDueWithoutACheckAfterAClockStepBackAndOnceADayHasPassed) {
    using namespace std::chrono;
    const UpdateSchedule::Clock::time_point now{seconds(1'700'000'000)};
    EXPECT_TRUE(UpdateSchedule::isDue(std::nullopt, now));
    // A last check that lies in the future means the clock was set back. It counts as due, or
    // checks would stop until the clock had caught up.
    EXPECT_TRUE(UpdateSchedule::isDue(now + seconds(1), now));
    // The limit is inclusive: after exactly 86400 seconds a check is due, one second earlier it is
    // not.
    EXPECT_TRUE(UpdateSchedule::isDue(now - seconds(86400), now));
    EXPECT_FALSE(UpdateSchedule::isDue(now - seconds(86399), now));
    EXPECT_FALSE(UpdateSchedule::isDue(now, now));
    // The optional third argument replaces the daily interval, with the same inclusive limit.
    EXPECT_TRUE(UpdateSchedule::isDue(now - seconds(10), now, seconds(10)));
    EXPECT_EQ(UpdateSchedule::interval, seconds(86400));
}

TEST(UpdateScheduleTests, AnnouncesAnAvailableReleaseUnlessAnAutomaticCheckFindsTheSkippedOne) {
    UpdateCheck available;
    available.available = true;
    available.latest = "1.2.0";
    UpdateCheck unavailable = available;
    unavailable.available = false;
    // A skipped version silences only an automatic check that finds that very version: skipping
    // 1.1.0 does not hide 1.2.0, and a manual check shows 1.2.0 even when it was skipped. Without
    // an available release nothing is announced, not even by hand. The rows refer to the two
    // records above, which must outlive the table.
    const struct {
        const UpdateCheck& check;
        std::optional<std::string> skipped;
        bool manual;
        bool announced;
    } cases[] = {
        {available, std::nullopt, false, true},   {available, "1.2.0", false, false},
        {available, "1.2.0", true, true},         {available, "1.1.0", false, true},
        {unavailable, std::nullopt, true, false}, {unavailable, std::nullopt, false, false},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(UpdateSchedule::shouldAnnounce(testCase.check, testCase.skipped, testCase.manual), testCase.announced)
            << testCase.check.available << " " << testCase.skipped.value_or("-") << " " << testCase.manual;
}

// A defaults store in memory that keeps values with their types, as the real one does.
class MemoryDefaults final : public platform::UserDefaults {
public:
    using Value = std::variant<std::string, bool, double, std::chrono::system_clock::time_point>;
    // Public so that tests can tell a removed key from one that holds a value of another type; the
    // getters answer both with nullopt.
    std::map<std::string, Value> values;

    // Gives a value only if the key exists and holds exactly this type. Nothing is converted, so
    // the text "false" is no Boolean.
    template <typename T> std::optional<T> get(const std::string& key) {
        const auto found = values.find(key);
        if (found == values.end() || !std::holds_alternative<T>(found->second))
            return std::nullopt;
        return std::get<T>(found->second);
    }
    std::optional<std::string> string(const std::string& key) override { return get<std::string>(key); }
    std::optional<bool> boolean(const std::string& key) override { return get<bool>(key); }
    std::optional<double> number(const std::string& key) override { return get<double>(key); }
    std::optional<std::chrono::system_clock::time_point> date(const std::string& key) override {
        return get<std::chrono::system_clock::time_point>(key);
    }
    // Like the other setters, this replaces the old value together with its type: setBoolean over
    // a stored text leaves a Boolean.
    void setString(const std::string& key, const std::string& value) override { values[key] = value; }
    void setBoolean(const std::string& key, bool value) override { values[key] = value; }
    void setNumber(const std::string& key, double value) override { values[key] = value; }
    void setDate(const std::string& key, std::chrono::system_clock::time_point value) override { values[key] = value; }
    void remove(const std::string& key) override { values.erase(key); }
};

TEST(UpdatePreferencesTests, ReadsDefaultsWhenEmptyAndWritesThroughOnEveryChange) {
    const auto defaults = std::make_shared<MemoryDefaults>();
    UpdatePreferences preferences(defaults);
    EXPECT_TRUE(preferences.automaticChecks());
    EXPECT_FALSE(preferences.lastCheck());
    EXPECT_FALSE(preferences.skippedVersion());

    defaults->setString("updates.automaticChecks", "false");
    EXPECT_TRUE(preferences.automaticChecks()) << "a text is not a Boolean, so the default applies";
    // Overwrites the stray text from above with a true Boolean under the same key, which the
    // lookup in the store then confirms.
    preferences.setAutomaticChecks(false);
    EXPECT_FALSE(preferences.automaticChecks());
    EXPECT_EQ(defaults->boolean("updates.automaticChecks"), false);

    const std::chrono::system_clock::time_point when{std::chrono::seconds(1'700'000'123)};
    preferences.setLastCheck(when);
    // A second object over the same store reads the date, so it lives in the store and not in the
    // object that set it.
    EXPECT_EQ(UpdatePreferences(defaults).lastCheck(), when);
    defaults->setString("updates.lastCheck", "yesterday");
    EXPECT_FALSE(preferences.lastCheck());
    // Setting nothing has to remove the key, not leave the unusable text behind.
    preferences.setLastCheck(std::nullopt);
    EXPECT_FALSE(defaults->values.contains("updates.lastCheck"));

    preferences.setSkippedVersion("1.2.0");
    EXPECT_EQ(defaults->string("updates.skippedVersion"), "1.2.0");
    defaults->setString("updates.skippedVersion", "1.3.0");
    EXPECT_EQ(preferences.skippedVersion(), "1.3.0") << "nothing is cached";
    preferences.setSkippedVersion(std::nullopt);
    EXPECT_FALSE(defaults->values.contains("updates.skippedVersion"));
}

} // namespace
} // namespace tessary
