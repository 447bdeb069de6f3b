/*
 * Tests the locale object. ZelLocaleCopyCurrent must take its identifier from LC_ALL, LC_MESSAGES
 * and LANG without touching the C library's locale, and a created locale must keep its own copy of
 * the identifier and compare, hash and describe itself by it. It also checks how bad arguments and
 * failed allocations are reported. ScopedEnvironment sets or unsets the three variables for one
 * case at a time.
 */
#include "ScopedEnvironment.h"
#include "TestSupport.h"

#include <clocale>
#include <string>

using testsupport::AssertionRecorder;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::Owned;
using testsupport::ScopedEnvironment;
using testsupport::text;

namespace {

// One row of the table: the three variable values, where nullptr means unset, and the identifier
// expected from them.
struct CurrentCase {
    const char *lcAll, *lcMessages, *lang; /* NULL: unset */
    const char *identifier;
};

// The first non-empty variable in the order LC_ALL, LC_MESSAGES, LANG decides the identifier, with
// any codeset after '.' and modifier after '@' dropped. For example, "en_US.ISO-8859-1@euro" gives
// "en_US". When nothing is usable, the identifier is "en_US_POSIX".
const CurrentCase kCurrentCases[] = {
    {nullptr, nullptr, nullptr, "en_US_POSIX"},
    {nullptr, nullptr, "de", "de"},
    {nullptr, nullptr, "de_DE.UTF-8", "de_DE"},
    {nullptr, nullptr, "sr_RS@latin", "sr_RS"},
    {nullptr, nullptr, "en_US.ISO-8859-1@euro", "en_US"},
    {nullptr, "fr_CH", "de_DE.UTF-8", "fr_CH"},
    {"en_US.UTF-8", "fr_CH", "de_DE", "en_US"},
    /* An empty variable counts as unset. */
    {"", "", "fr_CH.UTF-8", "fr_CH"},
    {"", nullptr, "", "en_US_POSIX"},
    /* "C" and "POSIX" win over the variables after them. */
    {"C", nullptr, "de_DE", "en_US_POSIX"},
    {nullptr, "C.UTF-8", "de_DE", "en_US_POSIX"},
    {nullptr, nullptr, "POSIX", "en_US_POSIX"},
    /* What is no locale name is read as none. */
    {nullptr, nullptr, "/usr/lib/locale/de_DE", "en_US_POSIX"},
    {nullptr, nullptr, "d\xc3\xa9_CH", "en_US_POSIX"},
    {nullptr, nullptr, ".UTF-8", "en_US_POSIX"},
};

TEST(ZelLocale, CopyCurrentReadsTheMessagesSettingsInOrder) {
    for (const CurrentCase &c : kCurrentCases) {
        // The environment object is made inside the loop body, so each case sets all three
        // variables afresh.
        ScopedEnvironment environment{
            {"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}};
        Owned<ZelLocaleRef> locale(ZelLocaleCopyCurrent());
        ASSERT_NE(locale.get(), nullptr);
        EXPECT_EQ(text(ZelLocaleGetIdentifier(locale)), c.identifier)
            << "LC_ALL=" << (c.lcAll ? c.lcAll : "(unset)")
            << " LC_MESSAGES=" << (c.lcMessages ? c.lcMessages : "(unset)")
            << " LANG=" << (c.lang ? c.lang : "(unset)");
    }
}

TEST(ZelLocale, CopyCurrentLeavesTheCLibraryLocaleAlone) {
    // setlocale with a NULL name only queries the locale, so comparing the two queries shows that
    // ZelLocaleCopyCurrent left the C library's locale alone.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ScopedEnvironment environment{{"LC_ALL", "de_DE.UTF-8"}};
    Owned<ZelLocaleRef> locale(ZelLocaleCopyCurrent());
    EXPECT_EQ(text(ZelLocaleGetIdentifier(locale)), "de_DE");
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
}

TEST(ZelLocale, KeepsACopyOfItsIdentifierAndComparesByIt) {
    Owned<ZelMutableStringRef> identifier(ZelStringCreateMutable(nullptr, 0));
    ZelStringAppendCString(identifier, "fr_CH", kZelStringEncodingUTF8);
    Owned<ZelLocaleRef> locale(ZelLocaleCreate(nullptr, identifier));
    // Changing the caller's mutable string after creation does not change the identifier the
    // locale already holds.
    ZelStringAppendCString(identifier, ".UTF-8", kZelStringEncodingUTF8);
    EXPECT_EQ(text(ZelLocaleGetIdentifier(locale)), "fr_CH");
    EXPECT_EQ(ZelGetTypeID(locale.get()), ZelLocaleGetTypeID());

    Owned<ZelLocaleRef> same(ZelLocaleCreate(nullptr, ZelSTR("fr_CH")));
    Owned<ZelLocaleRef> other(ZelLocaleCreate(nullptr, ZelSTR("fr")));
    EXPECT_TRUE(ZelEqual(locale, same));
    EXPECT_EQ(ZelHash(locale), ZelHash(same));
    EXPECT_FALSE(ZelEqual(locale, other));

    Owned<ZelStringRef> description(ZelCopyDescription(locale));
    EXPECT_EQ(text(description), "<ZelLocale fr_CH>");
}

TEST(ZelLocale, BadArgumentsAreReported) {
    AssertionRecorder recorder;
    EXPECT_EQ(ZelLocaleCreate(nullptr, nullptr), nullptr);
    // A string passed as a locale gets NULL back. The first report names the locale's source file.
    EXPECT_EQ(ZelLocaleGetIdentifier(reinterpret_cast<ZelLocaleRef>(ZelSTR("de"))), nullptr);
    ASSERT_EQ(recorder.count(), 2u);
    EXPECT_EQ(recorder.all()[0].file, "runtime/src/ZelLocale");
}

TEST(ZelLocale, CreateFailsCleanlyWhenMemoryRunsOut) {
    Owned<ZelMutableStringRef> identifier(ZelStringCreateMutable(nullptr, 0));
    ZelStringAppendCString(identifier, "de_CH", kZelStringEncodingUTF8);
    const long allocations = expectNullOnEveryAllocationFailure(
        [&](ZelAllocatorRef allocator) { return ZelLocaleCreate(allocator, identifier); });
    // One allocation is for the locale and one for the copy of its identifier, and failing either
    // one must make creation return NULL.
    EXPECT_EQ(allocations, 2) << "the locale and the copy of its identifier";
}

} // namespace
