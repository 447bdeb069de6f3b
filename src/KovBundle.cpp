/*
 * Localized strings. Three caches, all keyed by bundle:
 *
 *   localizations by bundle        the preferred languages (an immutable array)
 *   strings by language, table     table name -> language (or "(Default)") -> parsed table, or a
 *     and bundle                   null value for a table that could not be loaded
 *   strings by table and bundle    table name -> merged table: every key of the preferred
 *                                  languages' tables and the default table, first one winning
 *
 * A lookup after the first in a table is one look-up in its merged table. Changing the
 * preferred languages drops the bundle's merged tables only: they are merged again from the
 * parsed tables, without reading a file.
 */
#include "KovInternal.h"

#include <KovBundle.h>

#define KOV_FILE "src/KovBundle"

namespace {

ZelMutableDictionaryRef __bundleLocalizationsByBundle = nullptr;
ZelMutableDictionaryRef __bundleStringsDictByLanguageAndTableAndBundle = nullptr;
ZelMutableDictionaryRef __bundleStringsDictByTableAndBundle = nullptr;

template <typename T> void releaseField(T &field) {
    if (field) ZelRelease(field);
    field = nullptr;
}

ZelMutableDictionaryRef createCache() {
    return ZelDictionaryCreateMutable(kZelAllocatorSystemDefault, 0,
                                      &kZelTypeDictionaryKeyCallBacks,
                                      &kZelTypeDictionaryValueCallBacks);
}

bool bundleCachesExist() {
    return __bundleLocalizationsByBundle && __bundleStringsDictByLanguageAndTableAndBundle &&
           __bundleStringsDictByTableAndBundle;
}

bool isString(ZelTypeRef object) { return _ZelTypeCheckValid(object, ZelStringGetTypeID()); }

ZelStringRef retained(ZelStringRef string) { return static_cast<ZelStringRef>(ZelRetain(string)); }

/* The dictionary stored in outer under key (borrowed), made empty and stored first when there
 * is none; NULL when memory runs out. */
ZelMutableDictionaryRef innerDictionary(ZelMutableDictionaryRef outer, const void *key) {
    if (const void *existing = ZelDictionaryGetValue(outer, key))
        return static_cast<ZelMutableDictionaryRef>(const_cast<void *>(existing));
    kov::Ref<ZelMutableDictionaryRef> inner(ZelDictionaryCreateMutable(
        kZelAllocatorSystemDefault, 0, &kZelCopyStringDictionaryKeyCallBacks,
        &kZelTypeDictionaryValueCallBacks));
    if (!inner || !ZelDictionarySetValue(outer, key, inner.get())) return nullptr;
    return inner.get();
}

/* The parsed table file of one language (NULL: the default table), or NULL when there is no
 * such file or it holds no JSON object. */
ZelDictionaryRef loadStrings(ZelBundleRef bundle, ZelStringRef table, ZelStringRef language) {
    kov::Ref<ZelURLRef> url(
        ZelBundleCopyResourceURLForLocalization(bundle, table, ZelSTR("json"), nullptr, language));
    if (!url) return nullptr;
    ZelDataRef data = nullptr;
    int32_t errorCode = 0;
    if (!ZelURLCreateDataAndPropertiesFromResource(kZelAllocatorSystemDefault, url.get(), &data,
                                                   nullptr, nullptr, &errorCode))
        return nullptr;
    kov::Ref<ZelDataRef> contents(data);
    kov::Ref<ZelPropertyListRef> strings(ZelPropertyListCreateWithData(
        kZelAllocatorSystemDefault, contents.get(), kZelPropertyListImmutable, nullptr, nullptr));
    /* A table is an object; any other JSON value has no keys to offer. */
    if (!strings || ZelGetTypeID(strings.get()) != ZelDictionaryGetTypeID()) return nullptr;
    return static_cast<ZelDictionaryRef>(strings.release());
}

/* The cached table of one language (NULL: the default table), loaded and cached on first use
 * (borrowed). A table that failed to load is cached as a null value and never read again.
 * complete is cleared when memory ran out on the way, so that the caller does not keep a merge
 * that lacks this table. */
ZelDictionaryRef __KovBundleGetCachedLocalizedStringsForLocalization(ZelBundleRef bundle,
                                                                     ZelStringRef table,
                                                                     ZelStringRef language,
                                                                     bool *complete) {
    ZelMutableDictionaryRef tables =
        innerDictionary(__bundleStringsDictByLanguageAndTableAndBundle, bundle);
    ZelMutableDictionaryRef languages = tables ? innerDictionary(tables, table) : nullptr;
    if (!languages) {
        *complete = false;
        return nullptr;
    }
    const ZelStringRef cacheKey = language ? language : ZelSTR("(Default)");
    const void *cached = nullptr;
    if (ZelDictionaryGetValueIfPresent(languages, cacheKey, &cached))
        return static_cast<ZelDictionaryRef>(cached);
    kov::Ref<ZelDictionaryRef> strings(loadStrings(bundle, table, language));
    if (!ZelDictionarySetValue(languages, cacheKey, strings.get())) {
        *complete = false;
        return nullptr;
    }
    return strings.get();
}

struct Merge {
    ZelMutableDictionaryRef mergedTable;
    bool complete;
};

/* Adds a pair unless an earlier table has the key. Only strings are handed out as strings, so
 * a member of another kind is left out. */
void __KovBundleAddKeyAndValueApplier(const void *key, const void *value, void *context) {
    Merge *merge = static_cast<Merge *>(context);
    if (!isString(value)) return;
    if (!ZelDictionaryAddValue(merge->mergedTable, key, value)) merge->complete = false;
}

void addStrings(Merge &merge, ZelBundleRef bundle, ZelStringRef table, ZelStringRef language) {
    ZelDictionaryRef strings = __KovBundleGetCachedLocalizedStringsForLocalization(
        bundle, table, language, &merge.complete);
    if (strings) ZelDictionaryApplyFunction(strings, __KovBundleAddKeyAndValueApplier, &merge);
}

/* A new merged table of the bundle's preferred languages, in order, then its default table;
 * complete is false when memory ran out on the way and strings may be missing. */
ZelMutableDictionaryRef createMergedTable(ZelBundleRef bundle, ZelStringRef table, bool *complete) {
    Merge merge = {ZelDictionaryCreateMutable(kZelAllocatorSystemDefault, 0,
                                              &kZelCopyStringDictionaryKeyCallBacks,
                                              &kZelTypeDictionaryValueCallBacks),
                   true};
    if (!merge.mergedTable) return nullptr;
    ZelArrayRef languages =
        static_cast<ZelArrayRef>(ZelDictionaryGetValue(__bundleLocalizationsByBundle, bundle));
    const ZelIndex count = languages ? ZelArrayGetCount(languages) : 0;
    for (ZelIndex i = 0; i < count; i++) {
        ZelStringRef language = static_cast<ZelStringRef>(ZelArrayGetValueAtIndex(languages, i));
        if (isString(language)) addStrings(merge, bundle, table, language);
    }
    addStrings(merge, bundle, table, nullptr);
    *complete = merge.complete;
    return merge.mergedTable;
}

/* The merged table's string for key, else value itself; retained for the caller. */
ZelStringRef copyString(ZelDictionaryRef mergedTable, ZelStringRef key, ZelStringRef value) {
    const void *string = ZelDictionaryGetValue(mergedTable, key);
    return retained(string ? static_cast<ZelStringRef>(string) : value);
}

} // namespace

bool _KovBundleInitializeModule(void) {
    /* A second start-up begins with empty caches; what the first one kept is dropped. */
    releaseField(__bundleStringsDictByLanguageAndTableAndBundle);
    releaseField(__bundleStringsDictByTableAndBundle);
    releaseField(__bundleLocalizationsByBundle);
    __bundleStringsDictByLanguageAndTableAndBundle = createCache();
    if (!__bundleStringsDictByLanguageAndTableAndBundle) return false;
    __bundleStringsDictByTableAndBundle = createCache();
    if (!__bundleStringsDictByTableAndBundle) return false;
    __bundleLocalizationsByBundle = createCache();
    return __bundleLocalizationsByBundle != nullptr;
}

void KovBundleSetPreferredLanguages(ZelBundleRef bundle, ZelArrayRef languages) {
    KOV_REQUIRE(_ZelTypeCheckValid(bundle, ZelBundleGetTypeID()));
    KOV_REQUIRE(((languages) == NULL) || _ZelTypeCheckValid(languages, ZelArrayGetTypeID()));
    KOV_REQUIRE(bundleCachesExist());
    if (languages) {
        kov::Ref<ZelArrayRef> copy(ZelArrayCreateCopy(kZelAllocatorSystemDefault, languages));
        if (!copy || !ZelDictionarySetValue(__bundleLocalizationsByBundle, bundle, copy.get()))
            return;
    } else {
        ZelDictionaryRemoveValue(__bundleLocalizationsByBundle, bundle);
    }
    ZelDictionaryRemoveValue(__bundleStringsDictByTableAndBundle, bundle);
}

ZelStringRef KovBundleCopyLocalizedString(ZelBundleRef bundle, ZelStringRef key, ZelStringRef value,
                                          ZelStringRef table) {
    KOV_REQUIRE(_ZelTypeCheckValid(bundle, ZelBundleGetTypeID()), nullptr);
    KOV_REQUIRE(_ZelTypeCheckValid(key, ZelStringGetTypeID()), nullptr);
    KOV_REQUIRE(_ZelTypeCheckValid(value, ZelStringGetTypeID()), nullptr);
    KOV_REQUIRE(_ZelTypeCheckValid(table, ZelStringGetTypeID()), nullptr);
    KOV_REQUIRE(bundleCachesExist(), retained(value));

    ZelMutableDictionaryRef mergedTables =
        innerDictionary(__bundleStringsDictByTableAndBundle, bundle);
    if (!mergedTables) return retained(value);
    if (ZelDictionaryRef mergedTable =
            static_cast<ZelDictionaryRef>(ZelDictionaryGetValue(mergedTables, table)))
        return copyString(mergedTable, key, value);
    bool complete = false;
    kov::Ref<ZelMutableDictionaryRef> mergedTable(createMergedTable(bundle, table, &complete));
    if (!mergedTable) return retained(value);
    /* A merge that memory cut short serves this lookup but is not kept. */
    if (complete) ZelDictionarySetValue(mergedTables, table, mergedTable.get());
    return copyString(mergedTable.get(), key, value);
}
