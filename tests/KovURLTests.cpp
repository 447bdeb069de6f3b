/*
 * URL transfer against a real HTTP server on loopback and the real wget. Every test also checks
 * that /tmp holds no download file of its own afterwards; CTest runs these tests one at a time
 * (resource lock KovURLDownload) so that no other call's files are seen mid-transfer.
 */
#include <KovURL.h>
#include <ZelData_Kov.h>

#include "HttpServer.h"
#include "ScopedEnvironment.h"
#include "TempFiles.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::bytes;
using testsupport::HttpServer;
using testsupport::Owned;

namespace {

// Collects the names in /tmp that start with "KovURLDownload." (rfind at position 0 is a prefix
// test). If /tmp cannot be opened the set is empty, so no file can be reported as left behind.
// SetUp and TearDown compare two of these snapshots.
std::set<std::string> downloadFilesInTmp() {
    std::set<std::string> names;
    if (DIR *tmp = opendir("/tmp")) {
        while (const dirent *entry = readdir(tmp))
            if (std::string(entry->d_name).rfind("KovURLDownload.", 0) == 0)
                names.insert(entry->d_name);
        closedir(tmp);
    }
    return names;
}

// Uses lstat, so a symbolic link counts as present even when its target is gone. The result
// reports whether the directory entry itself is there.
bool exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Turns each %XX into one byte, but only when two hex digits follow the '%'. A stray or short '%'
// such as "%2" at the end is copied as it is. For example "a%20b" becomes "a b" while "a%2" stays
// "a%2". Both sides of a comparison go through this, so a character wget escaped and the same
// character sent raw compare equal.
std::string percentDecoded(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // The two hex digits are parsed base 16, so "2f" gives 47, which is '/'. Adding 2 here
            // plus the loop's own increment moves past all three characters of the escape.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A byte-for-byte copy of the std::string with no encoding conversion, so the result holds
// whatever bytes the literal holds.
std::vector<uint8_t> utf8(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Built with the default (nullptr) allocator and UTF-8 encoding, then wrapped in Owned.
Owned<ZelStringRef> makeString(const std::string &text) {
    return Owned<ZelStringRef>(
        ZelStringCreateWithCString(nullptr, text.c_str(), kZelStringEncodingUTF8));
}

// The string is passed through Owned's conversion to ZelStringRef. The URL can come back null for
// text ZelURL rejects, which is why the failure tests assert it is non-null before fetching.
Owned<ZelURLRef> makeURL(const std::string &text) {
    Owned<ZelStringRef> string = makeString(text);
    return Owned<ZelURLRef>(ZelURLCreateWithString(nullptr, string, nullptr));
}

// The digits are lowercased so the text is the same whatever case ZelDataCreateHexString uses.
// This is the form sent to the server in the sha256 query.
std::string hex(ZelDataRef data) {
    Owned<ZelMutableStringRef> text(ZelDataCreateHexString(data));
    std::string result = testsupport::text(text);
    for (char &c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// A SHA-256 digest is 32 bytes, so the result is 64 lowercase hex characters. The server compares
// it with the body it received.
std::string sha256Hex(const std::vector<uint8_t> &content) {
    Owned<ZelDataRef> data = testsupport::makeData(content);
    Owned<ZelDataRef> digest(ZelDataCreateSHA256Hash(nullptr, data));
    return hex(digest);
}

/* Sentinels show that a failed call stores nothing through its out-parameters. */
const ZelDataRef kUntouchedData = reinterpret_cast<ZelDataRef>(uintptr_t{0x5a5a});
// The two sentinels differ from each other, so each out-parameter is checked on its own. They are
// only ever compared and are never dereferenced or released.
const ZelDictionaryRef kUntouchedProperties = reinterpret_cast<ZelDictionaryRef>(uintptr_t{0xa5a5});

// Holds one call's results. Every out-parameter starts with a value the call would not store, so a
// test can tell whether the call wrote it. Copying is deleted because the destructor releases what
// it holds, and a copy would release the same object twice.
struct Outcome {
    bool ok = false;
    // Starts nonzero, so EXPECT_EQ(error, 0) shows that the call itself wrote the zero.
    int32_t error = 12345;
    ZelDataRef data = kUntouchedData;
    ZelDictionaryRef properties = kUntouchedProperties;

    Outcome() = default;
    Outcome(const Outcome &) = delete;
    Outcome &operator=(const Outcome &) = delete;
    // Releases only what the call actually stored: a sentinel or a stored null is skipped.
    ~Outcome() {
        if (data != kUntouchedData && data) ZelRelease(data);
        if (properties != kUntouchedProperties && properties) ZelRelease(properties);
    }
    // Looks only at data and properties. The error code is checked separately, since failing calls
    // still set it.
    bool storedNothing() const {
        return data == kUntouchedData && properties == kUntouchedProperties;
    }
};

/* nullptr postData makes a plain request. */
void fetch(Outcome &outcome, ZelURLRef url, ZelStringRef postData = nullptr,
           ZelArrayRef desired = nullptr, ZelAllocatorRef allocator = nullptr) {
    // Chooses the post entry point when postData is non-null. Both calls get the same allocator,
    // desired keys and out-parameters.
    outcome.ok = postData ? KovURLCreateDataAndPropertiesFromResourceAndPostData(
                                allocator, url, postData, &outcome.data, &outcome.properties,
                                desired, &outcome.error)
                          : KovURLCreateDataAndPropertiesFromResource(allocator, url, &outcome.data,
                                                                      &outcome.properties, desired,
                                                                      &outcome.error);
}

// One server serves the whole suite. Each test snapshots the download files and the server's
// request count first, so TearDown and newRequests judge only what this test did.
class KovURLTest : public ::testing::Test {
protected:
    // Started once for all tests from HTTP_TEST_SERVER and destroyed after the last one.
    static void SetUpTestSuite() { server_ = std::make_unique<HttpServer>(HTTP_TEST_SERVER); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        // Port 0 means the server never started. A fatal failure in SetUp keeps the test body from
        // running.
        ASSERT_NE(server_->port(), 0) << "the test HTTP server did not start";
        // Files that were already present are excused, so only files created during this test
        // count as left behind.
        before_ = downloadFilesInTmp();
        // The server's log keeps growing across the suite, so this offset marks where this test's
        // requests begin.
        requestsBefore_ = server_->requests().size();
    }
    void TearDown() override {
        // Any download file that was not in the snapshot was left behind by this test's calls.
        for (const std::string &name : downloadFilesInTmp())
            EXPECT_TRUE(before_.count(name)) << "left behind: /tmp/" << name;
    }

    /* The log lines of the requests this test made. */
    std::vector<std::string> newRequests() const {
        // Relies on the log only growing: the entries from requestsBefore_ onward are this test's.
        // The offset is cast to long for iterator arithmetic.
        std::vector<std::string> all = server_->requests();
        return std::vector<std::string>(all.begin() + static_cast<long>(requestsBefore_),
                                        all.end());
    }

    static std::unique_ptr<HttpServer> server_;
    std::set<std::string> before_;
    size_t requestsBefore_ = 0;
};

std::unique_ptr<HttpServer> KovURLTest::server_;

// Covers an empty body, one byte, a mid-size body and 1 << 20 = 1048576 bytes. This checks that
// the stored data matches the server's pattern exactly at every size.
TEST_F(KovURLTest, DownloadGivesExactlyTheBodyBytes) {
    for (size_t length : {size_t{0}, size_t{1}, size_t{700}, size_t{1} << 20}) {
        SCOPED_TRACE(length);
        Owned<ZelURLRef> url = makeURL(server_->url("/bytes/" + std::to_string(length)));
        Outcome outcome;
        fetch(outcome, url);
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.error, 0);
        // This is a fatal check, so bytes() never reads through the sentinel pointer.
        ASSERT_NE(outcome.data, kUntouchedData);
        EXPECT_EQ(bytes(outcome.data), HttpServer::pattern(length));
    }
}

/* The server lists the download files while the transfer runs: the call's own files are there
 * under the fixed template then, one for a plain request and two for a post, and TearDown sees
 * them gone. */
TEST_F(KovURLTest, TemporaryFilesExistOnlyDuringTheTransfer) {
    // As the test comment above describes, this endpoint answers with the download files it sees
    // in /tmp while serving the request, one name per line.
    Owned<ZelURLRef> url = makeURL(server_->url("/tmp-downloads"));
    Owned<ZelStringRef> postData = makeString("body");
    // The first pass is a plain request (null post) and the second is a post.
    for (ZelStringRef post : {static_cast<ZelStringRef>(nullptr), postData.get()}) {
        SCOPED_TRACE(post ? "post" : "plain");
        Outcome outcome;
        fetch(outcome, url, post);
        ASSERT_TRUE(outcome.ok);
        std::vector<std::string> during;
        // The listing is the downloaded body, built from the data's exact length rather than
        // relying on a terminator.
        const std::string listing(reinterpret_cast<const char *>(ZelDataGetBytePtr(outcome.data)),
                                  static_cast<size_t>(ZelDataGetLength(outcome.data)));
        // Splits on '\n'; a final piece with no newline after it is ignored. Names already in
        // before_ are skipped, so only the files of this call remain.
        for (size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos;
             start = end + 1)
            if (!before_.count(listing.substr(start, end - start)))
                during.push_back(listing.substr(start, end - start));
        // One file for a plain request and two for a post, as stated above the test.
        EXPECT_EQ(during.size(), post ? 2u : 1u);
        for (const std::string &name : during) {
            // mkstemp-style templates keep their length. "KovURLDownload.XXXXXX" is 15 + 6 = 21
            // characters, so each name must be 21 characters long.
            EXPECT_EQ(name.size(), std::string("KovURLDownload.XXXXXX").size()) << name;
            // The file existed while the server listed it but must be gone once the call has
            // returned.
            EXPECT_FALSE(exists("/tmp/" + name)) << name;
        }
    }
}

TEST_F(KovURLTest, PropertiesDescribeTheDownloadedFile) {
    const void *keys[] = {kZelURLFileLength};
    // An array holding just the one key kZelURLFileLength.
    Owned<ZelArrayRef> desired(ZelArrayCreate(nullptr, keys, 1, &kZelTypeArrayCallBacks));
    Owned<ZelURLRef> url = makeURL(server_->url("/bytes/4321"));
    Outcome outcome;
    fetch(outcome, url, nullptr, desired);
    ASSERT_TRUE(outcome.ok);
    ASSERT_NE(outcome.properties, kUntouchedProperties);
    // Exactly one entry: only the key that was asked for is returned.
    EXPECT_EQ(ZelDictionaryGetCount(outcome.properties), 1);
    // Starts at -1, so a ZelNumberGetValue that wrote nothing would fail the comparison below.
    long long length = -1;
    ASSERT_TRUE(ZelNumberGetValue(
        static_cast<ZelNumberRef>(ZelDictionaryGetValue(outcome.properties, kZelURLFileLength)),
        kZelNumberLongLongType, &length));
    EXPECT_EQ(length, 4321);
}

TEST_F(KovURLTest, PostSendsTheUTF8BytesOfTheBody) {
    // The bodies are non-ASCII text, characters that mean something to a shell or in a form body,
    // and the empty string.
    const std::vector<std::string> bodies = {"Grüße aus Zürich: 23,5 °C — ✓ 温度",
                                             "a=1&b=\"$(x)\"\n`y`\\", ""};
    for (const std::string &body : bodies) {
        SCOPED_TRACE(body);
        // The digest is taken over the UTF-8 bytes of the body. The server is expected to answer
        // "match" only when the posted bytes hash to the same value.
        const std::string digest = sha256Hex(utf8(body));
        Owned<ZelURLRef> url = makeURL(server_->url("/check?sha256=" + digest));
        Owned<ZelStringRef> postData = makeString(body);
        Outcome outcome;
        fetch(outcome, url, postData);
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.error, 0);
        ASSERT_NE(outcome.data, kUntouchedData);
        EXPECT_EQ(bytes(outcome.data), utf8("match"));
    }
    // The server logs one line per request, in order, so the lines pair up with bodies by index.
    const std::vector<std::string> requests = newRequests();
    ASSERT_EQ(requests.size(), bodies.size());
    // Each log line holds the received body length between tabs. This is a byte count, not a
    // character count, and the empty body must appear as "\t0\t".
    for (size_t i = 0; i < bodies.size(); i++)
        EXPECT_NE(requests[i].find("\t" + std::to_string(bodies[i].size()) + "\t"),
                  std::string::npos)
            << requests[i];
}

TEST_F(KovURLTest, PostAnswerIsReturnedAsDownloaded) {
    Owned<ZelURLRef> url = makeURL(server_->url("/echo"));
    // The body carries non-ASCII bytes, and /echo is expected to return them unchanged.
    Owned<ZelStringRef> postData = makeString("ping \xC3\xA4\xE2\x82\xAC");
    Outcome outcome;
    fetch(outcome, url, postData);
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(bytes(outcome.data), utf8("ping \xC3\xA4\xE2\x82\xAC"));
}

/* Each failure of wget, in both request kinds: false, code 0, nothing stored. A URL that begins
 * with '-' must stay a URL: read as an option, "--version" would make wget succeed with an empty
 * download and "--input-file=" would make it fetch the URLs listed in that file. */
TEST_F(KovURLTest, FailedTransferGivesFalseWithCodeZeroAndStoresNothing) {
    testsupport::TempDirectory directory;
    // Writes a file that lists one server URL. If wget read a case below as an option naming this
    // file, it would fetch /echo/injected and the request count would rise.
    const std::string list = directory.write("urls", utf8(server_->url("/echo/injected") + "\n"));
    struct Case {
        std::string url;
        bool reachesServer;
    };
    // Only the missing resource reaches the server. The .invalid name cannot resolve, port 1 on
    // loopback is expected to refuse, and the three '-' cases must never be read as options.
    const std::vector<Case> cases = {
        {server_->url("/no/such/resource"), true}, {"http://nonexistent.invalid/", false},
        {"http://127.0.0.1:1/refused", false},     {"--version", false},
        {"--input-file=" + list, false},           {"-i" + list, false},
    };
    Owned<ZelStringRef> postData = makeString("body");
    for (const Case &c : cases) {
        for (ZelStringRef post : {static_cast<ZelStringRef>(nullptr), postData.get()}) {
            SCOPED_TRACE(c.url + (post ? " (post)" : " (plain)"));
            // Taken per call, because this loop makes several calls.
            const size_t requestsBefore = server_->requests().size();
            Owned<ZelURLRef> url = makeURL(c.url);
            // URL creation must succeed, so the failure comes from the transfer and not from
            // ZelURL.
            ASSERT_NE(url.get(), nullptr);
            Outcome outcome;
            fetch(outcome, url, post);
            EXPECT_FALSE(outcome.ok);
            // A failed transfer still sets the error code, and the expected value is 0.
            EXPECT_EQ(outcome.error, 0);
            EXPECT_TRUE(outcome.storedNothing());
            // Exactly one request for the 404 case and none otherwise. A request for
            // /echo/injected would show up here as an extra one.
            EXPECT_EQ(server_->requests().size(), requestsBefore + (c.reachesServer ? 1 : 0));
        }
    }
}

/* No shell sees the URL: its characters reach wget as they are, and wget sends them (escaping
 * what HTTP does not allow raw, which decoding undoes). */
TEST_F(KovURLTest, ShellMetacharactersInTheURLReachTheServerAndRunNothing) {
    // Every embedded touch command creates this file if a shell runs it.
    const std::string probe = "/tmp/KovURLShellProbe";
    // Removed first, so a file left from an earlier run cannot cause a false failure.
    unlink(probe.c_str());
    // Holds quotes, $( ), backticks, ';', '|', '&', "%20", $HOME, '!', '*', '?' and $$. ${IFS}
    // stands in for the space a shell would need between touch and the path.
    const std::string target = "/echo/a\"b$(touch${IFS}" + probe + ")`touch${IFS}" + probe +
                               "`\\c;touch${IFS}" + probe + "|x&y%20z'q'$HOME!*?k=$$&v=\\\"";
    Owned<ZelStringRef> postData = makeString("x");
    for (ZelStringRef post : {static_cast<ZelStringRef>(nullptr), postData.get()}) {
        SCOPED_TRACE(post ? "post" : "plain");
        const size_t requestsBefore = server_->requests().size();
        Owned<ZelURLRef> url = makeURL(server_->url(target));
        ASSERT_NE(url.get(), nullptr);
        Outcome outcome;
        fetch(outcome, url, post);
        EXPECT_TRUE(outcome.ok);
        const std::vector<std::string> requests = server_->requests();
        ASSERT_EQ(requests.size(), requestsBefore + 1);
        const std::string &line = requests.back();
        // The request target is the log field between the first and second tab.
        const size_t start = line.find('\t') + 1;
        const std::string sent = line.substr(start, line.find('\t', start) - start);
        // Both sides are decoded, so wget's escaping of a character and the raw character in
        // target compare the same.
        EXPECT_EQ(percentDecoded(sent), percentDecoded(target));
        EXPECT_FALSE(exists(probe)) << "a shell ran part of the URL";
    }
}

TEST_F(KovURLTest, OutParametersMayEachBeNull) {
    Owned<ZelURLRef> url = makeURL(server_->url("/bytes/10"));
    Owned<ZelStringRef> postData = makeString("p");
    for (ZelStringRef post : {static_cast<ZelStringRef>(nullptr), postData.get()}) {
        // Bit 1 passes the data pointer, bit 2 the properties pointer and bit 4 the error pointer.
        // The 8 masks times 2 request kinds give 16 calls.
        for (int mask = 0; mask < 8; mask++) {
            SCOPED_TRACE(std::to_string(mask) + (post ? " post" : " plain"));
            ZelDataRef data = nullptr;
            ZelDictionaryRef properties = nullptr;
            int32_t error = 777;
            ZelDataRef *dataOut = (mask & 1) ? &data : nullptr;
            ZelDictionaryRef *propertiesOut = (mask & 2) ? &properties : nullptr;
            int32_t *errorOut = (mask & 4) ? &error : nullptr;
            const size_t requestsBefore = server_->requests().size();
            const bool ok =
                post ? KovURLCreateDataAndPropertiesFromResourceAndPostData(
                           nullptr, url, post, dataOut, propertiesOut, nullptr, errorOut)
                     : KovURLCreateDataAndPropertiesFromResource(nullptr, url, dataOut,
                                                                 propertiesOut, nullptr, errorOut);
            EXPECT_TRUE(ok);
            // The request is made even when no result is wanted, as with mask 0.
            EXPECT_EQ(server_->requests().size(), requestsBefore + 1);
            // When data is not asked for it stays nullptr, which bytes() is expected to turn into
            // an empty vector.
            EXPECT_EQ(bytes(data), (mask & 1) ? HttpServer::pattern(10) : std::vector<uint8_t>{});
            EXPECT_EQ(properties != nullptr, (mask & 2) != 0);
            // With a null error pointer the call cannot write, so 777 remains. Otherwise the call
            // must store 0.
            EXPECT_EQ(error, (mask & 4) ? 0 : 777);
            if (data) ZelRelease(data);
            if (properties) ZelRelease(properties);
        }
    }
}

TEST_F(KovURLTest, WgetThatCannotBeStartedIsAFailure) {
    testsupport::TempDirectory emptyDirectory;
    // PATH names only an empty directory, so wget cannot be found and started.
    testsupport::ScopedEnvironment environment({{"PATH", emptyDirectory.path().c_str()}});
    Owned<ZelURLRef> url = makeURL(server_->url("/bytes/10"));
    Owned<ZelStringRef> postData = makeString("p");
    for (ZelStringRef post : {static_cast<ZelStringRef>(nullptr), postData.get()}) {
        Outcome outcome;
        fetch(outcome, url, post);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, 0);
        EXPECT_TRUE(outcome.storedNothing());
    }
    // Since wget never started, no request may reach the server.
    EXPECT_TRUE(newRequests().empty());
}

TEST_F(KovURLTest, ResultsComeFromTheGivenAllocatorAndFailedAllocationsLeakNothing) {
    Owned<ZelURLRef> url = makeURL(server_->url("/bytes/100"));
    Owned<ZelStringRef> postData = makeString("p");
    for (ZelStringRef post : {static_cast<ZelStringRef>(nullptr), postData.get()}) {
        SCOPED_TRACE(post ? "post" : "plain");
        // With failAt(0) the first call is expected to succeed. That run counts how many allocator
        // calls a full transfer makes.
        testsupport::FailingAllocator failing;
        failing.failAt(0);
        long total = 0;
        {
            Outcome outcome;
            fetch(outcome, url, post, nullptr, failing.get());
            ASSERT_TRUE(outcome.ok);
            EXPECT_EQ(ZelGetAllocator(outcome.data), failing.get());
            EXPECT_EQ(ZelGetAllocator(outcome.properties), failing.get());
            total = failing.calls();
        }
        EXPECT_EQ(failing.outstanding(), 0);
        // More than 3 calls shows that the paths, file URLs and results all go through the
        // allocator.
        EXPECT_GT(total, 3) << "paths, file URLs and results are not made with the allocator";
        // Each run fails one more allocation index, from 1 to total. Every such run must fail,
        // store nothing, leave an error of 0 or below and leak nothing.
        for (long n = 1; n <= total; n++) {
            SCOPED_TRACE(n);
            failing.failAt(n);
            Outcome outcome;
            fetch(outcome, url, post, nullptr, failing.get());
            EXPECT_FALSE(outcome.ok);
            EXPECT_TRUE(outcome.storedNothing());
            EXPECT_LE(outcome.error, 0);
        }
        EXPECT_EQ(failing.outstanding(), 0);
        // Repeats TearDown's check here so a leftover file is reported under this request kind's
        // trace.
        for (const std::string &name : downloadFilesInTmp())
            EXPECT_TRUE(before_.count(name)) << "left behind: /tmp/" << name;
    }
}

// Three bad arguments are tried: a ZelString passed as the URL, a null postData, and a ZelString
// passed as the desired-property array. Each must trip the recorded type assertion and set
// kZelURLErrorImproperArguments.
TEST_F(KovURLTest, BadArgumentsAreReportedAndFetchNothing) {
    AssertionRecorder recorder;
    Owned<ZelStringRef> notAURL = makeString("http://127.0.0.1/");
    Owned<ZelURLRef> url = makeURL(server_->url("/bytes/1"));
    int32_t error = 0;
    ZelDataRef data = kUntouchedData;
    EXPECT_FALSE(KovURLCreateDataAndPropertiesFromResource(
        nullptr, reinterpret_cast<ZelURLRef>(notAURL.get()), &data, nullptr, nullptr, &error));
    EXPECT_TRUE(recorder.saw("_ZelTypeCheckValid(url, ZelURLGetTypeID())"));
    EXPECT_EQ(error, kZelURLErrorImproperArguments);
    error = 0;
    EXPECT_FALSE(KovURLCreateDataAndPropertiesFromResourceAndPostData(nullptr, url, nullptr, &data,
                                                                      nullptr, nullptr, &error));
    EXPECT_TRUE(recorder.saw("_ZelTypeCheckValid(postData, ZelStringGetTypeID())"));
    EXPECT_EQ(error, kZelURLErrorImproperArguments);
    error = 0;
    EXPECT_FALSE(KovURLCreateDataAndPropertiesFromResource(
        nullptr, url, &data, nullptr, reinterpret_cast<ZelArrayRef>(notAURL.get()), &error));
    EXPECT_TRUE(recorder.saw("((desiredProperties) == NULL) || "
                             "_ZelTypeCheckValid(desiredProperties, ZelArrayGetTypeID())"));
    EXPECT_EQ(error, kZelURLErrorImproperArguments);
    // None of the three calls may store data or send a request.
    EXPECT_EQ(data, kUntouchedData);
    EXPECT_TRUE(newRequests().empty());
}

} // namespace
