/*
 * Exercises a URL type over file paths and texts. File URLs are built from POSIX paths,
 * percent-escaped, and turned back into the same paths; texts are kept as given, checked for
 * spaces, control characters and NULs, and resolved against a base. Reading a file URL yields its
 * bytes and a dictionary of properties, limited to any keys asked for, and writing replaces the
 * content and may set the mode; failures leave the out-parameters null and report an error code.
 * The helpers use the default allocator; the last test passes failing ones instead.
 */
#include "TempFiles.h"
#include "TestSupport.h"

#include <Zel/Zel.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using testsupport::bytes;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::FailingAllocator;
using testsupport::makeData;
using testsupport::makeString;
using testsupport::Owned;
using testsupport::TempDirectory;
using testsupport::text;

namespace {

Owned<ZelURLRef> fileURL(const std::string &path, bool isDirectory = false) {
    return Owned<ZelURLRef>(ZelURLCreateWithFileSystemPath(nullptr, makeString(path),
                                                           kZelURLPOSIXPathStyle, isDirectory));
}

Owned<ZelURLRef> url(const std::string &s, ZelURLRef base = nullptr) {
    return Owned<ZelURLRef>(ZelURLCreateWithString(nullptr, makeString(s), base));
}

// A path that cannot be had comes back as "(null)", so refusals compare as plain strings.
std::string pathOf(ZelURLRef u) {
    Owned<ZelStringRef> path(ZelURLCopyFileSystemPath(u, kZelURLPOSIXPathStyle));
    return path ? text(path) : "(null)";
}

// Starts at -1, a value no file length can have, so a missing key or failed conversion also shows
// in the returned number.
long long lengthProperty(ZelDictionaryRef properties) {
    long long length = -1;
    auto number = static_cast<ZelNumberRef>(ZelDictionaryGetValue(properties, kZelURLFileLength));
    EXPECT_TRUE(number && ZelNumberGetValue(number, kZelNumberLongLongType, &length));
    return length;
}

} // namespace

TEST(ZelURL, FilePathsAreEscapedAndComeBackUnchanged) {
    struct Case {
        std::string path;
        bool isDirectory;
        std::string text;
        std::string back;
    };
    // Each byte outside the allowed set becomes %XX, including each byte of the two-byte UTF-8
    // letter and the % itself (%25); the directory flag adds a trailing slash that the path coming
    // back drops, except for the root, which stays "/".
    const Case cases[] = {
        {"/tmp/a b/\xC3\xBC.json", false, "file:///tmp/a%20b/%C3%BC.json",
         "/tmp/a b/\xC3\xBC.json"},
        {"/tmp/100%?#\"$`\\", false, "file:///tmp/100%25%3F%23%22%24%60%5C", "/tmp/100%?#\"$`\\"},
        {"/data/bundle", true, "file:///data/bundle/", "/data/bundle"},
        {"/", true, "file:///", "/"},
    };
    for (const Case &c : cases) {
        Owned<ZelURLRef> u(fileURL(c.path, c.isDirectory));
        ASSERT_TRUE(u) << c.path;
        EXPECT_EQ(text(ZelURLGetString(u)), c.text);
        Owned<ZelStringRef> description(ZelCopyDescription(u));
        // The description of a URL is its text alone.
        EXPECT_EQ(text(description), c.text);
        EXPECT_EQ(pathOf(u), c.back);
    }
}

TEST(ZelURL, RelativePathsStartAtTheCurrentDirectory) {
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // A relative path is joined to the current directory, so "some/file" run in /home/x gives
    // /home/x/some/file.
    EXPECT_EQ(pathOf(fileURL("some/file")), std::string(cwd) + "/some/file");
}

TEST(ZelURL, PathsOfOtherURLsAndBrokenEscapesAreRefused) {
    // localhost counts as this machine, the scheme matches in any case, and query and fragment are
    // dropped from the path.
    EXPECT_EQ(pathOf(url("file://localhost/etc/hosts")), "/etc/hosts");
    EXPECT_EQ(pathOf(url("FILE:///x?query#fragment")), "/x");
    // Refused: other schemes, other hosts, an escape cut short (%2), one that is not hex (%zz), an
    // escaped NUL, file: without //, and text with no scheme.
    for (const char *bad : {"http://host/x", "file://otherhost/x", "file:///a%2", "file:///a%zz",
                            "file:///a%00b", "file:x", "relative/path"})
        EXPECT_EQ(pathOf(url(bad)), "(null)") << bad;
    char buffer[8];
    // "/a b" and its NUL need 5 bytes and fit the 8-byte buffer; "/12345678" needs 10 and is
    // refused rather than cut short.
    EXPECT_TRUE(ZelURLGetFileSystemRepresentation(url("file:///a%20b"), buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "/a b");
    EXPECT_FALSE(ZelURLGetFileSystemRepresentation(url("file:///12345678"), buffer, sizeof buffer));
}

TEST(ZelURL, TextsAreKeptAsGivenAndCheckedForSpaces) {
    Owned<ZelURLRef> u(url("HTTP://example.org/a?b=\"$`\\"));
    ASSERT_TRUE(u);
    // The text keeps its upper-case scheme and its unescaped quote, dollar, backquote and
    // backslash, while the scheme copied out below is lowered to "http".
    EXPECT_EQ(text(ZelURLGetString(u)), "HTTP://example.org/a?b=\"$`\\");
    Owned<ZelStringRef> scheme(ZelURLCopyScheme(u));
    EXPECT_EQ(text(scheme), "http");
    EXPECT_EQ(ZelURLCopyScheme(url("no-scheme")), nullptr);
    // An empty text and texts with a space, a tab or DEL give no URL.
    for (const char *bad : {"", "http://a b", "http://a\tb", "http://a\x7f"})
        EXPECT_FALSE(url(bad)) << bad;
    const uint8_t withNul[] = {'/', 'a', 0, 'b'};
    Owned<ZelStringRef> nulText(
        ZelStringCreateWithBytes(nullptr, withNul, 4, kZelStringEncodingUTF8));
    ASSERT_TRUE(nulText);
    // The four bytes make a string with a NUL inside; both the URL text and the path are refused
    // rather than read up to the NUL.
    EXPECT_EQ(ZelURLCreateWithString(nullptr, nulText, nullptr), nullptr);
    EXPECT_EQ(ZelURLCreateWithFileSystemPath(nullptr, nulText, kZelURLPOSIXPathStyle, false),
              nullptr)
        << "a path is never cut short at a NUL";
    // Two URLs made from the same text are equal and hash alike.
    EXPECT_TRUE(ZelEqual(url("http://x/"), url("http://x/")));
    EXPECT_EQ(ZelHash(url("http://x/")), ZelHash(url("http://x/")));
}

TEST(ZelURL, RelativeTextsResolveAgainstTheBase) {
    Owned<ZelURLRef> base(url("http://host:8080/dir/page?q=1"));
    // A relative segment replaces the base's last segment "page" and drops its query; a leading
    // slash keeps only scheme, host and port; a text with its own scheme ignores the base.
    EXPECT_EQ(text(ZelURLGetString(url("other", base))), "http://host:8080/dir/other");
    EXPECT_EQ(text(ZelURLGetString(url("/root", base))), "http://host:8080/root");
    EXPECT_EQ(text(ZelURLGetString(url("ftp://elsewhere/", base))), "ftp://elsewhere/");
    // A base with no path gets "/" before the segment.
    EXPECT_EQ(text(ZelURLGetString(url("x", url("http://host")))), "http://host/x");
    Owned<ZelURLRef> appended(ZelURLCreateCopyAppendingPathComponent(
        nullptr, fileURL("/data", true), makeString("de.lproj/a b.json"), false));
    EXPECT_EQ(text(ZelURLGetString(appended)), "file:///data/de.lproj/a%20b.json");
}

TEST(ZelURL, ReadsTheBytesAndPropertiesOfAFile) {
    TempDirectory dir;
    // A NUL and 0xFF among the bytes show the content is taken as raw bytes, not text.
    const std::vector<uint8_t> content = {'a', 0, 'b', 0xFF, 0};
    const std::string path = dir.write("f.bin", content);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ZelDataRef data = nullptr;
    ZelDictionaryRef properties = nullptr;
    // Set to 1 first, so the 0 expected after the call shows the call wrote it.
    int32_t error = 1;
    ASSERT_TRUE(ZelURLCreateDataAndPropertiesFromResource(nullptr, fileURL(path), &data,
                                                          &properties, nullptr, &error));
    Owned<ZelDataRef> ownedData(data);
    Owned<ZelDictionaryRef> ownedProperties(properties);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(bytes(data), content);
    // Without a list of desired keys all four properties come back: existence, length, POSIX mode
    // and modification time.
    EXPECT_EQ(ZelDictionaryGetCount(properties), 4);
    EXPECT_EQ(ZelDictionaryGetValue(properties, kZelURLFileExists), kZelBooleanTrue);
    EXPECT_EQ(lengthProperty(properties), 5);
    int mode = 0;
    ZelNumberGetValue(
        static_cast<ZelNumberRef>(ZelDictionaryGetValue(properties, kZelURLFilePOSIXMode)),
        kZelNumberIntType, &mode);
    EXPECT_EQ(mode, 0640);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    double modified = 0;
    ZelNumberGetValue(static_cast<ZelNumberRef>(
                          ZelDictionaryGetValue(properties, kZelURLFileLastModificationTime)),
                      kZelNumberDoubleType, &modified);
    // The modification time is absolute time; adding the interval since 1970 gives Unix seconds,
    // which must match stat's within a second.
    EXPECT_NEAR(modified + kZelAbsoluteTimeIntervalSince1970, double(info.st_mtim.tv_sec), 1.0);
}

TEST(ZelURL, DesiredPropertiesAndAMissingFile) {
    TempDirectory dir;
    const std::string path = dir.write("f", {1, 2, 3});
    const void *keys[] = {kZelURLFileLength};
    Owned<ZelArrayRef> desired(ZelArrayCreate(nullptr, keys, 1, &kZelTypeArrayCallBacks));
    ZelDictionaryRef properties = nullptr;
    ASSERT_TRUE(ZelURLCreateDataAndPropertiesFromResource(nullptr, fileURL(path), nullptr,
                                                          &properties, desired, nullptr));
    Owned<ZelDictionaryRef> owned(properties);
    // Asking for the length alone yields a dictionary of that one key.
    EXPECT_EQ(ZelDictionaryGetCount(properties), 1);
    EXPECT_EQ(lengthProperty(properties), 3);

    /* Existence alone can be asked of a file that is not there; its bytes cannot. */
    Owned<ZelURLRef> missing(fileURL(dir.path() + "/missing"));
    ZelDictionaryRef absent = nullptr;
    // No data pointer is passed, so a missing file still succeeds, with only the existence key,
    // set to false.
    ASSERT_TRUE(ZelURLCreateDataAndPropertiesFromResource(nullptr, missing, nullptr, &absent,
                                                          nullptr, nullptr));
    Owned<ZelDictionaryRef> ownedAbsent(absent);
    EXPECT_EQ(ZelDictionaryGetCount(absent), 1);
    EXPECT_EQ(ZelDictionaryGetValue(absent, kZelURLFileExists), kZelBooleanFalse);

    const void *unknown[] = {ZelSTR("kSomethingElse")};
    Owned<ZelArrayRef> badKeys(ZelArrayCreate(nullptr, unknown, 1, &kZelTypeArrayCallBacks));
    int32_t error = 0;
    ZelDictionaryRef none = nullptr;
    // One unknown key fails the whole call, sets kZelURLErrorUnknownPropertyKey and leaves the
    // dictionary null.
    EXPECT_FALSE(ZelURLCreateDataAndPropertiesFromResource(nullptr, fileURL(path), nullptr, &none,
                                                           badKeys, &error));
    EXPECT_EQ(error, kZelURLErrorUnknownPropertyKey);
    EXPECT_EQ(none, nullptr);
}

TEST(ZelURL, TheLengthOfAFilePastTwoGiB) {
    /* A month of recordings is more than 2 GiB; on a 32-bit CPU stat() reports such a file only
     * with 64-bit file offsets. The file is sparse, so it costs no disk. */
    TempDirectory dir;
    const std::string path = dir.write("big", {1, 2, 3});
    // 2^31 + 3 = 2147483651 bytes, just past the largest signed 32-bit value 2147483647, so a
    // length squeezed through 32 bits would come back wrong; lengthProperty reads it as a long
    // long.
    const off64_t length = (off64_t{1} << 31) + 3;
    // Extends the three-byte file to that length without writing the bytes between.
    ASSERT_EQ(truncate64(path.c_str(), length), 0);
    const void *keys[] = {kZelURLFileLength};
    Owned<ZelArrayRef> desired(ZelArrayCreate(nullptr, keys, 1, &kZelTypeArrayCallBacks));
    ZelDictionaryRef properties = nullptr;
    int32_t error = 0;
    ASSERT_TRUE(ZelURLCreateDataAndPropertiesFromResource(nullptr, fileURL(path), nullptr,
                                                          &properties, desired, &error))
        << "error " << error;
    Owned<ZelDictionaryRef> owned(properties);
    EXPECT_EQ(lengthProperty(properties), length);
}

TEST(ZelURL, ReadFailuresStoreNothingAndSayWhy) {
    TempDirectory dir;
    const std::string file = dir.write("f", {1});
    struct Case {
        Owned<ZelURLRef> url;
        int32_t error;
    };
    // A path below a regular file counts as not found; a directory and a file URL on another host
    // are improper arguments; a non-file scheme is unknown. Each URL is owned by its case for the
    // whole loop.
    Case cases[] = {
        {fileURL(dir.path() + "/missing"), kZelURLErrorResourceNotFound},
        {fileURL(file + "/below"), kZelURLErrorResourceNotFound},
        {fileURL(dir.path(), true), kZelURLErrorImproperArguments},
        {url("http://localhost/f"), kZelURLErrorUnknownScheme},
        {url("file://elsewhere/f"), kZelURLErrorImproperArguments},
    };
    for (const Case &c : cases) {
        ZelDataRef data = nullptr;
        ZelDictionaryRef properties = nullptr;
        int32_t error = 0;
        EXPECT_FALSE(ZelURLCreateDataAndPropertiesFromResource(nullptr, c.url, &data, &properties,
                                                               nullptr, &error))
            << text(ZelURLGetString(c.url));
        EXPECT_EQ(error, c.error) << text(ZelURLGetString(c.url));
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(properties, nullptr);
    }
}

TEST(ZelURL, WritingReplacesTheContentAndKeepsOrSetsTheMode) {
    TempDirectory dir;
    const std::string path = dir.write("f", std::vector<uint8_t>(100, 'x'));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    int32_t error = 1;
    // Three bytes replace a hundred, so the file must be truncated, not overwritten from the
    // start.
    ASSERT_TRUE(ZelURLWriteDataAndPropertiesToResource(fileURL(path), makeData({'n', 0, 'w'}),
                                                       nullptr, &error));
    EXPECT_EQ(error, 0);
    ZelDataRef data = nullptr;
    ASSERT_TRUE(ZelURLCreateDataAndPropertiesFromResource(nullptr, fileURL(path), &data, nullptr,
                                                          nullptr, nullptr));
    Owned<ZelDataRef> owned(data);
    EXPECT_EQ(bytes(data), (std::vector<uint8_t>{'n', 0, 'w'}));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "an existing file keeps its mode";

    const int mode = 0644;
    Owned<ZelNumberRef> modeNumber(ZelNumberCreate(nullptr, kZelNumberIntType, &mode));
    const void *keys[] = {kZelURLFilePOSIXMode};
    const void *values[] = {modeNumber.get()};
    Owned<ZelDictionaryRef> properties(ZelDictionaryCreate(nullptr, keys, values, 1,
                                                           &kZelTypeDictionaryKeyCallBacks,
                                                           &kZelTypeDictionaryValueCallBacks));
    const std::string created = dir.path() + "/new";
    // A new file takes its mode from the properties; empty data gives a file of size 0.
    ASSERT_TRUE(ZelURLWriteDataAndPropertiesToResource(fileURL(created), makeData({}), properties,
                                                       nullptr));
    ASSERT_EQ(stat(created.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    ASSERT_EQ(chmod(created.c_str(), 0600), 0);
    // Null data with properties changes only the mode, undoing the chmod to 0600 just made.
    ASSERT_TRUE(
        ZelURLWriteDataAndPropertiesToResource(fileURL(created), nullptr, properties, nullptr));
    ASSERT_EQ(stat(created.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "properties alone change the mode";
}

TEST(ZelURL, WriteFailuresSayWhy) {
    TempDirectory dir;
    int32_t error = 0;
    // A missing parent directory is reported as resource not found.
    EXPECT_FALSE(ZelURLWriteDataAndPropertiesToResource(fileURL(dir.path() + "/no/such/f"),
                                                        makeData({1}), nullptr, &error));
    EXPECT_EQ(error, kZelURLErrorResourceNotFound);
    EXPECT_FALSE(ZelURLWriteDataAndPropertiesToResource(url("http://host/f"), makeData({1}),
                                                        nullptr, &error));
    EXPECT_EQ(error, kZelURLErrorUnknownScheme);
    // Neither data nor properties leaves nothing to write, so the call is refused.
    EXPECT_FALSE(ZelURLWriteDataAndPropertiesToResource(fileURL(dir.path() + "/f"), nullptr,
                                                        nullptr, &error));
    EXPECT_EQ(error, kZelURLErrorImproperArguments);
    const void *keys[] = {kZelURLFilePOSIXMode};
    const void *values[] = {ZelSTR("rw-r--r--")};
    Owned<ZelDictionaryRef> properties(ZelDictionaryCreate(nullptr, keys, values, 1,
                                                           &kZelTypeDictionaryKeyCallBacks,
                                                           &kZelTypeDictionaryValueCallBacks));
    // A mode given as a string instead of a number is refused before the file is created, as the
    // access check below shows.
    EXPECT_FALSE(ZelURLWriteDataAndPropertiesToResource(fileURL(dir.path() + "/f"), makeData({1}),
                                                        properties, &error));
    EXPECT_EQ(error, kZelURLErrorImproperArguments);
    EXPECT_NE(access((dir.path() + "/f").c_str(), F_OK), 0) << "nothing written on a refusal";
}

TEST(ZelURL, EveryAllocationComesFromTheCallersAllocator) {
    TempDirectory dir;
    const std::string path = dir.write("f", std::vector<uint8_t>(10000, 7));
    Owned<ZelStringRef> pathString(makeString(path));
    Owned<ZelURLRef> u(fileURL(path));
    /* A failed first append leaves the text empty: what follows must not look at its last byte. */
    Owned<ZelStringRef> relative(makeString("sub dir/f"));
    // Absolute and relative paths, each as file and as directory, since a relative one is also
    // joined to the current directory.
    for (const ZelStringRef p : {pathString.get(), relative.get()})
        for (const bool isDirectory : {false, true})
            expectNullOnEveryAllocationFailure([&](ZelAllocatorRef a) {
                return ZelURLCreateWithFileSystemPath(a, p, kZelURLPOSIXPathStyle, isDirectory);
            });
    expectNullOnEveryAllocationFailure([&](ZelAllocatorRef a) {
        return ZelURLCreateCopyAppendingPathComponent(a, u, ZelSTR("g h"), true);
    });
    // The explicit ZelTypeRef return type lets both branches, null and data, share one type; the
    // properties are released here so only the data stands as the result.
    expectNullOnEveryAllocationFailure([&](ZelAllocatorRef a) -> ZelTypeRef {
        ZelDataRef data = nullptr;
        ZelDictionaryRef properties = nullptr;
        if (!ZelURLCreateDataAndPropertiesFromResource(a, u, &data, &properties, nullptr, nullptr))
            return nullptr;
        ZelRelease(properties);
        return data;
    });
}
