/*
 * Locales. A locale is its identifier and nothing more: the runtime formats only numbers, so it
 * has no locale data to look up, and it never touches the C library's own locale.
 */
#include "ZelInternal.h"

#include <cstdlib>
#include <cstring>

#define ZEL_FILE "runtime/src/ZelLocale"

struct __ZelLocale {
    ZelRuntimeBase base;
    ZelStringRef identifier;
};

namespace {

/* What a process without locale settings (or with "C" or "POSIX") speaks. */
constexpr char kPOSIXIdentifier[] = "en_US_POSIX";

/* Identifiers taken from the environment are kept to these characters; anything else (a path,
 * bytes in some other encoding) is not a locale name. */
constexpr char kIdentifierCharacters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

void localeFinalize(ZelTypeRef object) {
    ZelLocaleRef locale = static_cast<ZelLocaleRef>(object);
    if (locale->identifier) ZelRelease(locale->identifier);
}

bool localeEqual(ZelTypeRef object1, ZelTypeRef object2) {
    return ZelEqual(static_cast<ZelLocaleRef>(object1)->identifier,
                    static_cast<ZelLocaleRef>(object2)->identifier);
}

ZelHashCode localeHash(ZelTypeRef object) {
    return ZelHash(static_cast<ZelLocaleRef>(object)->identifier);
}

ZelStringRef localeCopyDescription(ZelTypeRef object) {
    return ZelStringCreateWithFormat(nullptr, ZelSTR("<ZelLocale %@>"),
                                     static_cast<ZelLocaleRef>(object)->identifier);
}

const ZelRuntimeClass gLocaleClass = {0,          "ZelLocale",          sizeof(__ZelLocale),
                                      nullptr,    localeFinalize,       localeEqual,
                                      localeHash, localeCopyDescription};

bool isLocale(ZelLocaleRef locale) { return zel::isA(locale, ZelLocaleGetTypeID()); }

/* The first of the variables that name the locale of messages, set and not empty; or NULL. */
const char *messagesLocaleSetting() {
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(name);
        if (value && *value) return value;
    }
    return nullptr;
}

/* The identifier within a setting such as "de_DE.UTF-8@euro": the part before the codeset and
 * the modifier. */
size_t identifierLength(const char *setting) { return std::strcspn(setting, ".@"); }

bool isPOSIXSetting(const char *setting, size_t length) {
    return (length == 1 && std::strncmp(setting, "C", 1) == 0) ||
           (length == 5 && std::strncmp(setting, "POSIX", 5) == 0);
}

} // namespace

ZelTypeID ZelLocaleGetTypeID(void) {
    static const ZelTypeID id = _ZelTypeRegisterClass(&gLocaleClass);
    return id;
}

ZelLocaleRef ZelLocaleCopyCurrent(void) {
    const char *setting = messagesLocaleSetting();
    const size_t length = setting ? identifierLength(setting) : 0;
    const bool usable = length > 0 && !isPOSIXSetting(setting, length) &&
                        std::strspn(setting, kIdentifierCharacters) >= length;
    zel::Ref<ZelStringRef> identifier(
        usable ? ZelStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(setting),
                                          static_cast<ZelIndex>(length), kZelStringEncodingASCII)
               : ZelStringCreateWithCString(nullptr, kPOSIXIdentifier, kZelStringEncodingASCII));
    if (!identifier) return nullptr;
    return ZelLocaleCreate(nullptr, identifier.get());
}

ZelLocaleRef ZelLocaleCreate(ZelAllocatorRef allocator, ZelStringRef identifier) {
    ZEL_REQUIRE(zel::isA(identifier, kZelStringTypeID), nullptr);
    zel::Ref<ZelStringRef> copy(ZelStringCreateCopy(allocator, identifier));
    if (!copy) return nullptr;
    __ZelLocale *locale = static_cast<__ZelLocale *>(
        const_cast<void *>(_ZelTypeCreateInstance(allocator, ZelLocaleGetTypeID())));
    if (!locale) return nullptr;
    locale->identifier = copy.release();
    return locale;
}

ZelStringRef ZelLocaleGetIdentifier(ZelLocaleRef locale) {
    ZEL_REQUIRE(isLocale(locale), nullptr);
    return locale->identifier;
}
