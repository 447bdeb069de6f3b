/*
 * Tests bundles made from a directory URL: finding resources by name, type, subdirectory and
 * language through ".lproj" folders, seeing folder changes at once, equality across URL spellings,
 * argument reports, and failure when allocation fails. BundleFolder builds a temporary tree of
 * small files that every test starts from. Helpers turn C strings into owned strings, keeping null
 * as null, and turn looked-up URLs into paths, with "(none)" for no result, so one string
 * comparison checks each lookup.
 */
#include "TempFiles.h"
#include "TestSupport.h"

#include <filesystem>
#include <string>

using testsupport::AssertionRecorder;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::Owned;
using testsupport::TempDirectory;
using testsupport::text;

namespace {

Owned<ZelStringRef> str(const char *s) {
    // Null stays null, so lookups can leave the type, subdirectory or language unspecified.
    return Owned<ZelStringRef>(s ? ZelStringCreateWithCString(nullptr, s, kZelStringEncodingUTF8)
                                 : nullptr);
}

Owned<ZelURLRef> directoryURL(const std::string &path) {
    return Owned<ZelURLRef>(
        ZelURLCreateWithFileSystemPath(nullptr, str(path.c_str()), kZelURLPOSIXPathStyle, true));
}

Owned<ZelURLRef> urlWithText(const std::string &s) {
    return Owned<ZelURLRef>(ZelURLCreateWithString(nullptr, str(s.c_str()), nullptr));
}

std::string pathOf(ZelURLRef url) {
    // "(none)" stands for a missing URL, so expected misses compare as plain strings.
    if (!url) return "(none)";
    Owned<ZelStringRef> path(ZelURLCopyFileSystemPath(url, kZelURLPOSIXPathStyle));
    return text(path);
}

/* A bundle folder with resources for no language, for languages and regions, and in a
 * subdirectory, plus things that look like resources but are not files. */
class BundleFolder {
public:
    BundleFolder() {
        // "NoType" has no extension and "Two.dots.txt" has two dots. "de.lproj/Dir.json/inside"
        // makes Dir.json a directory, which lookups must not return.
        for (const char *file :
             {"Table.json", "de.lproj/Table.json", "de_CH.lproj/Table.json", "en.lproj/Table.json",
              "de.lproj/OnlyGerman.json", "NoType", "Two.dots.txt", "sub/Table.json",
              "sub/fr.lproj/Table.json", "de.lproj/Dir.json/inside"})
            add(file);
    }
    void add(const std::string &relative) const {
        const std::filesystem::path path = folder_.path() + "/" + relative;
        // Parent folders must exist before the file is written.
        std::filesystem::create_directories(path.parent_path());
        folder_.write(relative, {'{', '}'});
    }
    const std::string &path() const { return folder_.path(); }
    Owned<ZelBundleRef> bundle() const {
        return Owned<ZelBundleRef>(ZelBundleCreate(nullptr, directoryURL(path())));
    }

private:
    TempDirectory folder_;
};

std::string lookUp(ZelBundleRef bundle, const char *name, const char *type, const char *subDir,
                   const char *language) {
    Owned<ZelURLRef> url(ZelBundleCopyResourceURLForLocalization(bundle, str(name), str(type),
                                                                 str(subDir), str(language)));
    return pathOf(url);
}

TEST(ZelBundle, ResourcesAreFoundByNameTypeSubdirectoryAndLanguage) {
    BundleFolder folder;
    Owned<ZelBundleRef> bundle = folder.bundle();
    ASSERT_NE(bundle.get(), nullptr);
    struct Case {
        const char *name, *type, *subDir, *language;
        const char *found; /* relative to the folder; NULL: none */
    };
    // Language rules shown here: an exact region folder wins, and "de-CH" matches de_CH.lproj. A
    // missing region falls back to its language, so de_AT and de-AT use de.lproj. A language with
    // no folder, such as fr, finds nothing even though Table.json sits at the top level. With no
    // language, .lproj folders are not searched.
    const Case cases[] = {
        {"Table", "json", nullptr, nullptr, "Table.json"},
        {"Table", "json", nullptr, "de", "de.lproj/Table.json"},
        {"Table", "json", nullptr, "en", "en.lproj/Table.json"},
        {"Table", "json", nullptr, "de_CH", "de_CH.lproj/Table.json"},
        {"Table", "json", nullptr, "de-CH", "de_CH.lproj/Table.json"},
        {"OnlyGerman", "json", nullptr, "de_CH", "de.lproj/OnlyGerman.json"},
        {"OnlyGerman", "json", nullptr, "de-AT", "de.lproj/OnlyGerman.json"},
        {"Table", "json", nullptr, "de_AT", "de.lproj/Table.json"},
        {"Table", "json", nullptr, "fr", nullptr},
        {"OnlyGerman", "json", nullptr, nullptr, nullptr},
        {"OnlyGerman", "json", nullptr, "en", nullptr},
        {"Table", "txt", nullptr, nullptr, nullptr},
        {"NoType", nullptr, nullptr, nullptr, "NoType"},
        {"NoType", "", nullptr, nullptr, "NoType"},
        {"Two.dots", "txt", nullptr, nullptr, "Two.dots.txt"},
        {"Table", "json", "sub", nullptr, "sub/Table.json"},
        {"Table", "json", "sub", "fr", "sub/fr.lproj/Table.json"},
        {"Table", "json", "sub", "de", nullptr},
        {"Table", "json", "", nullptr, "Table.json"},
        {"Dir", "json", nullptr, "de", nullptr},
        {"de", "lproj", nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        const std::string expected = c.found ? folder.path() + "/" + c.found : "(none)";
        EXPECT_EQ(lookUp(bundle, c.name, c.type, c.subDir, c.language), expected)
            << c.name << "." << (c.type ? c.type : "(null)") << " in "
            << (c.subDir ? c.subDir : "(null)") << " for " << (c.language ? c.language : "(null)");
    }
}

TEST(ZelBundle, LooksAtTheFolderAnewOnEveryLookup) {
    BundleFolder folder;
    Owned<ZelBundleRef> bundle = folder.bundle();
    EXPECT_EQ(lookUp(bundle, "Later", "json", nullptr, "fr"), "(none)");
    // The new file is found immediately and the removed one is missed, so lookups read the disk
    // each time.
    folder.add("fr.lproj/Later.json");
    EXPECT_EQ(lookUp(bundle, "Later", "json", nullptr, "fr"),
              folder.path() + "/fr.lproj/Later.json");
    std::filesystem::remove(folder.path() + "/Table.json");
    EXPECT_EQ(lookUp(bundle, "Table", "json", nullptr, nullptr), "(none)");
}

TEST(ZelBundle, IsMadeOnlyForAnExistingFolder) {
    BundleFolder folder;
    // A missing path, a plain file, a non-file scheme and a URL with a bad percent escape must all
    // give null.
    EXPECT_EQ(ZelBundleCreate(nullptr, directoryURL(folder.path() + "/missing")), nullptr);
    EXPECT_EQ(ZelBundleCreate(nullptr, directoryURL(folder.path() + "/Table.json")), nullptr);
    EXPECT_EQ(ZelBundleCreate(nullptr, urlWithText("http://example.com/bundle/")), nullptr);
    EXPECT_EQ(ZelBundleCreate(nullptr, urlWithText("file:///tmp/%zz")), nullptr);
}

TEST(ZelBundle, BundlesOfOneFolderAreEqualHowEverTheURLSpellsIt) {
    BundleFolder folder;
    Owned<ZelBundleRef> bundle = folder.bundle();
    // Without a trailing slash, with one, and with a localhost host: all must give an equal bundle
    // with an equal hash.
    for (const std::string &spelling : {"file://" + folder.path(), "file://" + folder.path() + "/",
                                        "file://localhost" + folder.path()}) {
        Owned<ZelBundleRef> other(ZelBundleCreate(nullptr, urlWithText(spelling)));
        ASSERT_NE(other.get(), nullptr) << spelling;
        EXPECT_TRUE(ZelEqual(bundle, other)) << spelling;
        EXPECT_EQ(ZelHash(bundle), ZelHash(other)) << spelling;
    }
    BundleFolder elsewhere;
    EXPECT_FALSE(ZelEqual(bundle, elsewhere.bundle()));

    Owned<ZelURLRef> url(ZelBundleCopyBundleURL(bundle));
    // The bundle URL is reported with a trailing slash whatever spelling it was made from.
    EXPECT_EQ(text(ZelURLGetString(url)), "file://" + folder.path() + "/");
    Owned<ZelStringRef> description(ZelCopyDescription(bundle));
    EXPECT_EQ(text(description), "<ZelBundle file://" + folder.path() + "/>");
    EXPECT_EQ(ZelGetTypeID(bundle.get()), ZelBundleGetTypeID());
}

TEST(ZelBundle, BadArgumentsAreReported) {
    BundleFolder folder;
    Owned<ZelBundleRef> bundle = folder.bundle();
    Owned<ZelURLRef> url = directoryURL(folder.path());
    AssertionRecorder recorder;
    EXPECT_EQ(ZelBundleCreate(nullptr, nullptr), nullptr);
    // A string passed as a URL, and a URL passed as a bundle or a string, must be rejected by
    // type.
    EXPECT_EQ(ZelBundleCreate(nullptr, reinterpret_cast<ZelURLRef>(ZelSTR("/tmp"))), nullptr);
    EXPECT_EQ(ZelBundleCopyBundleURL(reinterpret_cast<ZelBundleRef>(url.get())), nullptr);
    const ZelStringRef notAString = reinterpret_cast<ZelStringRef>(url.get());
    EXPECT_EQ(ZelBundleCopyResourceURLForLocalization(bundle, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(ZelBundleCopyResourceURLForLocalization(bundle, ZelSTR("Table"), notAString, nullptr,
                                                      nullptr),
              nullptr);
    EXPECT_EQ(ZelBundleCopyResourceURLForLocalization(bundle, ZelSTR("Table"), ZelSTR("json"),
                                                      notAString, nullptr),
              nullptr);
    EXPECT_EQ(ZelBundleCopyResourceURLForLocalization(bundle, ZelSTR("Table"), ZelSTR("json"),
                                                      nullptr, notAString),
              nullptr);
    // Seven reports: two from creation, one from copying the URL, and four from lookups (null
    // name, then a non-string type, subdirectory and language).
    ASSERT_EQ(recorder.count(), 7u);
    EXPECT_EQ(recorder.all()[0].file, "runtime/src/ZelBundle");
}

TEST(ZelBundle, FailsCleanlyWhenMemoryRunsOut) {
    BundleFolder folder;
    Owned<ZelURLRef> url = directoryURL(folder.path());
    EXPECT_GT(expectNullOnEveryAllocationFailure(
                  [&](ZelAllocatorRef allocator) { return ZelBundleCreate(allocator, url); }),
              0);
    expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) -> ZelTypeRef {
        Owned<ZelBundleRef> bundle(ZelBundleCreate(allocator, url));
        // A failed creation returns null straight away; otherwise the lookup result is what the
        // helper checks.
        if (!bundle) return nullptr;
        return ZelBundleCopyResourceURLForLocalization(bundle, ZelSTR("Table"), ZelSTR("json"),
                                                       ZelSTR("sub"), ZelSTR("fr-CH"));
    });
}

} // namespace
