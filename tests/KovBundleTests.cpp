/*
 * Exercises KovBundleCopyLocalizedString and KovBundleSetPreferredLanguages against JSON string
 * tables written into a temporary folder, with one subfolder per language and a default table at
 * the top. Each fixture test calls KovInitialize, writes a default, a German and an English
 * "Strings" table, and makes a bundle over that folder. prefer sets the language order, and lookUp
 * returns the found text or the "(value)" fallback. The tests pin down the lookup order, that
 * tables are read once and kept per folder, and that non-string members and malformed tables are
 * skipped. A last test reruns itself in a fresh process to check a lookup made before
 * initialisation.
 */
#include "Emulator.h"
#include "TempFiles.h"
#include "TestSupport.h"

#include <RivArudazo.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::makeString;
using testsupport::Owned;
using testsupport::TempDirectory;
using testsupport::text;

namespace {

// Builds a string array from C strings. The extra ZelRetain gives the returned handle its own
// reference, separate from the one held by list.
Owned<ZelArrayRef> languageList(std::initializer_list<const char *> languages) {
    Owned<ZelMutableArrayRef> list(ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks));
    for (const char *language : languages)
        ZelArrayAppendValue(list, makeString(language));
    return Owned<ZelArrayRef>(static_cast<ZelArrayRef>(ZelRetain(list.get())));
}

/* A bundle of its own for each test: the caches live as long as the process and key by
 * folder. */
class StringsBundle {
public:
    /* Writes the table file of a language ("" for the default table). */
    void write(const std::string &language, const std::string &table,
               const std::string &json) const {
        // An empty language means the bundle folder itself. So ("", "Strings") writes Strings.json
        // at the top, while ("de", "Strings") writes de.lproj/Strings.json.
        const std::string folder = language.empty() ? "" : language + ".lproj/";
        // Creates the .lproj subfolder before writing into it. For the default table the path is
        // the existing folder, which create_directories accepts without error.
        std::filesystem::create_directories(folder_.path() + "/" + folder);
        folder_.write(folder + table + ".json", std::vector<uint8_t>(json.begin(), json.end()));
    }
    // Uses the same path rule as write. Tests remove files this way to show that tables already
    // read do not depend on the files staying on disk.
    void remove(const std::string &language, const std::string &table) const {
        const std::string folder = language.empty() ? "" : language + ".lproj/";
        std::filesystem::remove(folder_.path() + "/" + folder + table + ".json");
    }
    // Returns the bundle under the create rule, so the caller owns it. The fixture keeps it in an
    // Owned.
    ZelBundleRef createBundle() const {
        Owned<ZelURLRef> url(ZelURLCreateWithFileSystemPath(nullptr, makeString(folder_.path()),
                                                            kZelURLPOSIXPathStyle, true));
        return ZelBundleCreate(nullptr, url);
    }

private:
    // Each instance has a fresh folder, which keeps tests apart because the caches key by folder.
    TempDirectory folder_;
};

// Passes "(value)" as the value argument, so a key found in no consulted table comes back as
// "(value)". The table name defaults to "Strings".
std::string lookUp(ZelBundleRef bundle, const std::string &key,
                   const std::string &table = "Strings") {
    Owned<ZelStringRef> string(KovBundleCopyLocalizedString(bundle, makeString(key),
                                                            ZelSTR("(value)"), makeString(table)));
    return text(string);
}

class KovBundle : public ::testing::Test {
protected:
    void SetUp() override {
        KovInitialize();
        // Each table has one key of its own (onlyDefault, onlyGerman, onlyEnglish), so a result
        // shows which table answered.
        files.write("", "Strings", R"({"greeting": "Hello by default", "onlyDefault": "default"})");
        files.write("de", "Strings", R"({"greeting": "Hallo", "onlyGerman": "nur Deutsch"})");
        files.write("en", "Strings", R"({"greeting": "Hello", "onlyEnglish": "English only"})");
        bundle.reset(files.createBundle());
        ASSERT_NE(bundle.get(), nullptr);
    }

    void prefer(std::initializer_list<const char *> languages) {
        KovBundleSetPreferredLanguages(bundle, languageList(languages));
    }

    StringsBundle files;
    Owned<ZelBundleRef> bundle;
};

// With no preferred languages only the default table counts. A key present only in German, or a
// table name with no file, falls back to the value.
TEST_F(KovBundle, WithoutPreferredLanguagesTheDefaultTableAnswers) {
    EXPECT_EQ(lookUp(bundle, "greeting"), "Hello by default");
    EXPECT_EQ(lookUp(bundle, "onlyGerman"), "(value)");
    EXPECT_EQ(lookUp(bundle, "greeting", "NoSuchTable"), "(value)");
}

// Each key resolves to the first preferred language that has it, then to the default. "greeting"
// is in all three tables, so German wins; "onlyEnglish" skips German and comes from English.
TEST_F(KovBundle, TheFirstPreferredLanguageWithTheKeyWinsThenTheDefault) {
    prefer({"de", "en"});
    struct Case {
        const char *key, *expected;
    };
    for (const Case &c : {Case{"greeting", "Hallo"}, Case{"onlyGerman", "nur Deutsch"},
                          Case{"onlyEnglish", "English only"}, Case{"onlyDefault", "default"},
                          Case{"nowhere", "(value)"}})
        EXPECT_EQ(lookUp(bundle, c.key), c.expected) << c.key;
}

TEST_F(KovBundle, ChangingThePreferenceRemergesWithoutReadingAFileAgain) {
    prefer({"de", "en"});
    EXPECT_EQ(lookUp(bundle, "greeting"), "Hallo");
    // The tables were read by the first lookup. From here on, the changed English file and the
    // deleted default and German files must make no difference.
    files.write("en", "Strings", R"({"greeting": "changed on disk"})");
    files.remove("", "Strings");
    files.remove("de", "Strings");

    // Reordering the cached tables gives English's original "Hello", not "changed on disk". The
    // German and default tables still answer although their files are gone.
    prefer({"en", "de"});
    EXPECT_EQ(lookUp(bundle, "greeting"), "Hello");
    EXPECT_EQ(lookUp(bundle, "onlyGerman"), "nur Deutsch");
    EXPECT_EQ(lookUp(bundle, "onlyDefault"), "default");
    // A null list clears the preferences, leaving only the default table.
    KovBundleSetPreferredLanguages(bundle, nullptr);
    EXPECT_EQ(lookUp(bundle, "greeting"), "Hello by default");
}

// Tables are kept per name. German "Errors" answers "Fehler" while "Strings" still gives "Hallo".
// "Errors" has no default file, so onlyDefault falls through to the value.
TEST_F(KovBundle, TablesAreKeptPerTableName) {
    files.write("de", "Errors", R"({"greeting": "Fehler"})");
    prefer({"de"});
    EXPECT_EQ(lookUp(bundle, "greeting", "Errors"), "Fehler");
    EXPECT_EQ(lookUp(bundle, "greeting"), "Hallo");
    EXPECT_EQ(lookUp(bundle, "onlyDefault", "Errors"), "(value)");
}

// "fr" has no table at the first lookup, so English answers. The French file written afterwards
// stays unseen even after setting the same order again, because the missing table is remembered.
TEST_F(KovBundle, AMissingTableAddsNothingAndIsNotLookedForAgain) {
    prefer({"fr", "en"});
    EXPECT_EQ(lookUp(bundle, "greeting"), "Hello");
    files.write("fr", "Strings", R"({"greeting": "Bonjour"})");
    prefer({"fr", "en"});
    EXPECT_EQ(lookUp(bundle, "greeting"), "Hello");
}

TEST_F(KovBundle, ATableThatIsNoJSONObjectAddsNothingAndIsNotReadAgain) {
    // A truncated object and a JSON array both count as unusable tables. English therefore answers
    // "greeting", and German's onlyGerman is absent.
    files.write("de", "Strings", R"({"greeting": "Hallo",)");
    files.write("fr", "Strings", R"(["greeting", "Bonjour"])");
    prefer({"de", "fr", "en"});
    EXPECT_EQ(lookUp(bundle, "greeting"), "Hello");
    EXPECT_EQ(lookUp(bundle, "onlyGerman"), "(value)");

    // A now valid German file is still not read, because the failed table is remembered like a
    // missing one.
    files.write("de", "Strings", R"({"greeting": "Hallo"})");
    prefer({"de", "fr", "en"});
    EXPECT_EQ(lookUp(bundle, "greeting"), "Hello");
}

TEST_F(KovBundle, MembersThatAreNoStringsAreLeftOut) {
    // German "count" is a number, so the default's "three" answers. "flag" is a boolean in one
    // table and null in the other, so neither counts. "nested" is an object and is left out. "ok"
    // is a string and is kept.
    files.write("de", "Mixed", R"({"count": 3, "flag": true, "nested": {"a": "b"}, "ok": "gut"})");
    files.write("", "Mixed", R"({"count": "three", "flag": null})");
    prefer({"de"});
    EXPECT_EQ(lookUp(bundle, "count", "Mixed"), "three");
    EXPECT_EQ(lookUp(bundle, "flag", "Mixed"), "(value)");
    EXPECT_EQ(lookUp(bundle, "nested", "Mixed"), "(value)");
    EXPECT_EQ(lookUp(bundle, "ok", "Mixed"), "gut");
}

// The preferences stay German after the caller's array is changed to "en" and then emptied, so the
// call must keep its own copy.
TEST_F(KovBundle, TheCallersArrayIsCopied) {
    Owned<ZelMutableArrayRef> languages(ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks));
    ZelArrayAppendValue(languages, ZelSTR("de"));
    KovBundleSetPreferredLanguages(bundle, languages);
    ZelArraySetValueAtIndex(languages, 0, ZelSTR("en"));
    EXPECT_EQ(lookUp(bundle, "greeting"), "Hallo");
    ZelArrayRemoveAllValues(languages);
    EXPECT_EQ(lookUp(bundle, "onlyGerman"), "nur Deutsch");
}

// A missing key returns the value object itself, with its retain count raised by exactly one. This
// matches the copy rule the caller's Owned relies on.
TEST_F(KovBundle, AMissingKeyYieldsTheValueArgumentItselfRetained) {
    Owned<ZelStringRef> value(makeString("fallback"));
    const ZelIndex before = ZelGetRetainCount(value);
    Owned<ZelStringRef> result(
        KovBundleCopyLocalizedString(bundle, ZelSTR("nowhere"), value, ZelSTR("Strings")));
    EXPECT_EQ(result.get(), value.get());
    EXPECT_EQ(ZelGetRetainCount(value), before + 1);
}

TEST_F(KovBundle, ARegionFallsBackToItsLanguage) {
    // "de_CH" has no Strings table, so lookup falls back to plain German.
    prefer({"de_CH", "en"});
    EXPECT_EQ(lookUp(bundle, "greeting"), "Hallo");
    EXPECT_EQ(lookUp(bundle, "onlyGerman"), "nur Deutsch");

    // Once "Swiss" exists for de_CH, German's "street" is not found. The region's table replaces
    // the language's instead of being merged with it.
    files.write("de_CH", "Swiss", R"({"greeting": "Grüezi"})");
    files.write("de", "Swiss", R"({"greeting": "Hallo", "street": "Straße"})");
    EXPECT_EQ(lookUp(bundle, "greeting", "Swiss"), "Grüezi");
    EXPECT_EQ(lookUp(bundle, "street", "Swiss"), "(value)")
        << "the region's own table stands for the language";
}

// Preferences set on one bundle apply to a second bundle created over the same folder.
TEST_F(KovBundle, BundlesOfOneFolderShareTheirLanguagesAndTables) {
    prefer({"en"});
    Owned<ZelBundleRef> sameFolder(files.createBundle());
    EXPECT_EQ(lookUp(sameFolder, "greeting"), "Hello");
}

TEST_F(KovBundle, ASecondStartUpBeginsWithEmptyCaches) {
    prefer({"de"});
    EXPECT_EQ(lookUp(bundle, "greeting"), "Hallo");
    files.write("de", "Strings", R"({"greeting": "Hallo again"})");
    // Reinitialising the module drops both the preferences and the cached tables. The default
    // answers first, and after prefer the rewritten German file is read anew.
    EXPECT_TRUE(_KovBundleInitializeModule());
    EXPECT_EQ(lookUp(bundle, "greeting"), "Hello by default") << "no preferred languages any more";
    prefer({"de"});
    EXPECT_EQ(lookUp(bundle, "greeting"), "Hallo again");
}

TEST_F(KovBundle, ArgumentsOfTheWrongKindAreReported) {
    // A data object and a string are used as objects of the wrong type for the type checks.
    Owned<ZelDataRef> notAString(ZelDataCreate(nullptr, nullptr, 0));
    const ZelStringRef wrong = reinterpret_cast<ZelStringRef>(notAString.get());
    const ZelBundleRef noBundle = reinterpret_cast<ZelBundleRef>(ZelSTR("bundle"));
    struct Case {
        ZelBundleRef bundle;
        ZelStringRef key, value, table;
        const char *expression;
    };
    // Expected per case: a null result and exactly one report with this exact expression text. A
    // null value is rejected, while a null language list is accepted by its check.
    const Case cases[] = {
        {noBundle, ZelSTR("k"), ZelSTR("v"), ZelSTR("t"),
         "_ZelTypeCheckValid(bundle, ZelBundleGetTypeID())"},
        {nullptr, ZelSTR("k"), ZelSTR("v"), ZelSTR("t"),
         "_ZelTypeCheckValid(bundle, ZelBundleGetTypeID())"},
        {bundle, wrong, ZelSTR("v"), ZelSTR("t"), "_ZelTypeCheckValid(key, ZelStringGetTypeID())"},
        {bundle, ZelSTR("k"), nullptr, ZelSTR("t"),
         "_ZelTypeCheckValid(value, ZelStringGetTypeID())"},
        {bundle, ZelSTR("k"), ZelSTR("v"), wrong,
         "_ZelTypeCheckValid(table, ZelStringGetTypeID())"},
    };
    for (const Case &c : cases) {
        AssertionRecorder recorder;
        EXPECT_EQ(KovBundleCopyLocalizedString(c.bundle, c.key, c.value, c.table), nullptr);
        // ASSERT stops this iteration when the count is wrong, so indexing all()[0] below stays in
        // range.
        ASSERT_EQ(recorder.count(), 1u) << c.expression;
        EXPECT_EQ(recorder.all()[0].expression, c.expression);
        EXPECT_EQ(recorder.all()[0].function, "KovBundleCopyLocalizedString");
        EXPECT_EQ(recorder.all()[0].file, "src/KovBundle");
    }

    AssertionRecorder recorder;
    KovBundleSetPreferredLanguages(noBundle, nullptr);
    // Each bad call must be reported once. The final lookup shows that the bundle's preferences
    // stayed empty.
    KovBundleSetPreferredLanguages(bundle, reinterpret_cast<ZelArrayRef>(ZelSTR("de")));
    ASSERT_EQ(recorder.count(), 2u);
    EXPECT_EQ(recorder.all()[0].expression, "_ZelTypeCheckValid(bundle, ZelBundleGetTypeID())");
    EXPECT_EQ(recorder.all()[1].expression,
              "((languages) == NULL) || _ZelTypeCheckValid(languages, ZelArrayGetTypeID())");
    EXPECT_EQ(recorder.all()[1].function, "KovBundleSetPreferredLanguages");
    EXPECT_EQ(lookUp(bundle, "greeting"), "Hello by default") << "the bad list changed nothing";
}

/* Set in the environment of the test's own run in a new process. */
constexpr char kBeforeInitializationVariable[] = "RIVA_TEST_LOOKUP_BEFORE_INITIALIZATION";

/* Runs in a process of its own, started anew, where KovInitialize has not run. */
[[noreturn]] void lookUpBeforeInitialization() {
    // The flags are computed inside the inner block so the Owned objects and the recorder are
    // destroyed before std::exit, which does not run destructors of locals.
    bool yieldsTheValue = false, reported = false;
    {
        StringsBundle files;
        files.write("", "Strings", R"({"greeting": "Hello"})");
        Owned<ZelBundleRef> bundle(files.createBundle());
        Owned<ZelStringRef> value(makeString("fallback"));
        AssertionRecorder recorder;
        KovBundleSetPreferredLanguages(bundle, nullptr);
        Owned<ZelStringRef> result(
            KovBundleCopyLocalizedString(bundle, ZelSTR("greeting"), value, ZelSTR("Strings")));
        yieldsTheValue = result.get() == value.get();
        // Two reports are expected, one for each call, and one must be the bundleCachesExist()
        // check. The lookup must still hand back value itself.
        reported = recorder.count() == 2 && recorder.saw("bundleCachesExist()");
    }
    std::exit(yieldsTheValue && reported ? 0 : 1);
}

/* The test program runs this one test again in a new process, started as any of the build's
 * programs is (through the emulator of a cross build, where gtest's death tests cannot re-execute
 * it), and the new process does the look-up. */
TEST(KovBundleBeforeInitialization, ALookupIsReportedAndYieldsTheValue) {
    // In the spawned child the marker variable is set, and this branch ends the process.
    if (std::getenv(kBeforeInitializationVariable)) lookUpBeforeInitialization();
    char self[PATH_MAX];
    // readlink does not add a terminator, so one byte is kept free for the '\0' written next.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    // The filter limits the child run to this single test.
    std::vector<std::string> command = testsupport::ownProgramCommand(
        self, {"--gtest_filter=KovBundleBeforeInitialization.ALookupIsReportedAndYieldsTheValue"});
    std::vector<char *> argv = testsupport::argumentVector(command);
    // The marker goes in front of the inherited environment so the child sees it.
    std::vector<std::string> environment = {std::string(kBeforeInitializationVariable) + "=1"};
    for (char **variable = environ; *variable; variable++)
        environment.push_back(*variable);
    std::vector<char *> envp = testsupport::argumentVector(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout goes to /dev/null to keep its gtest output out of this run's output,
    // while stderr is left as is.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be the runnable path that
    // ownProgramCommand put first.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The test passes only on a normal exit with status 0, which the child gives when both checks
    // held.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
