/*
 * Bundles. A bundle is the URL of a folder and the folder's path; looking up a resource is
 * building the path where it would be and asking the file system whether a regular file is
 * there. Nothing is cached: a file added later is found by the next lookup.
 *
 * Paths are built as runtime strings from the bundle's allocator and handed to the file system
 * in a buffer from the same allocator, so no C++ exception can arise on the way.
 */
#include "ZelInternal.h"

#include <climits>
#include <sys/stat.h>

#define ZEL_FILE "runtime/src/ZelBundle"

struct __ZelBundle {
    ZelRuntimeBase base;
    ZelURLRef url;     /* the folder, as a directory URL (ending in '/') */
    ZelStringRef path; /* the folder's path, without a trailing '/' */
};

namespace {

void bundleFinalize(ZelTypeRef object) {
    ZelBundleRef bundle = static_cast<ZelBundleRef>(object);
    if (bundle->url) ZelRelease(bundle->url);
    if (bundle->path) ZelRelease(bundle->path);
}

bool bundleEqual(ZelTypeRef object1, ZelTypeRef object2) {
    return ZelEqual(static_cast<ZelBundleRef>(object1)->url,
                    static_cast<ZelBundleRef>(object2)->url);
}

ZelHashCode bundleHash(ZelTypeRef object) {
    return ZelHash(static_cast<ZelBundleRef>(object)->url);
}

ZelStringRef bundleCopyDescription(ZelTypeRef object) {
    return ZelStringCreateWithFormat(nullptr, ZelSTR("<ZelBundle %@>"),
                                     static_cast<ZelBundleRef>(object)->url);
}

const ZelRuntimeClass gBundleClass = {0,          "ZelBundle",          sizeof(__ZelBundle),
                                      nullptr,    bundleFinalize,       bundleEqual,
                                      bundleHash, bundleCopyDescription};

bool isBundle(ZelBundleRef bundle) { return zel::isA(bundle, ZelBundleGetTypeID()); }
bool isOptionalString(ZelStringRef string) {
    return string == NULL || zel::isA(string, kZelStringTypeID);
}

enum class Lookup { Found, Missing, Failed };

/* Whether a file of the given kind (S_IFREG, S_IFDIR) is at path; Failed when memory runs out
 * before the file system could be asked. */
Lookup findFile(ZelAllocatorRef allocator, ZelStringRef path, mode_t kind) {
    char *buffer = static_cast<char *>(ZelAllocatorAllocate(allocator, PATH_MAX));
    if (!buffer) return Lookup::Failed;
    struct stat status;
    const bool found = ZelStringGetFileSystemRepresentation(path, buffer, PATH_MAX) &&
                       stat(buffer, &status) == 0 && (status.st_mode & S_IFMT) == kind;
    ZelAllocatorDeallocate(allocator, buffer);
    return found ? Lookup::Found : Lookup::Missing;
}

/* Appends '/' and component to path; false when memory runs out. */
bool appendComponent(ZelMutableStringRef path, ZelStringRef component) {
    return ZelStringAppend(path, ZelSTR("/")) && ZelStringAppend(path, component);
}

/* The folders a language's resources may lie in, most specific first: the identifier as given,
 * then with '-' read as '_' ("de-CH" is "de_CH"), then its language alone ("de"). A name that
 * does not apply is NULL; complete() is false when memory did not allow one that does. */
class LanguageFolders {
public:
    LanguageFolders(ZelAllocatorRef allocator, ZelStringRef language) {
        const ZelIndex length = ZelStringGetLength(language);
        ZelIndex separator = kZelNotFound;
        bool hasDash = false;
        for (ZelIndex i = length - 1; i >= 0; i--) {
            const ZelUniChar c = ZelStringGetCharacterAtIndex(language, i);
            if (c == '-' || c == '_') separator = i;
            if (c == '-') hasDash = true;
        }
        names_[0] = ZelStringCreateCopy(allocator, language);
        complete_ = names_[0] != nullptr;
        if (hasDash) {
            names_[1] = createUnderscored(allocator, language);
            complete_ = complete_ && names_[1];
        }
        if (separator > 0) {
            names_[2] =
                ZelStringCreateWithSubstring(allocator, language, ZelRangeMake(0, separator));
            complete_ = complete_ && names_[2];
        }
    }
    LanguageFolders(const LanguageFolders &) = delete;
    LanguageFolders &operator=(const LanguageFolders &) = delete;
    ~LanguageFolders() {
        for (ZelStringRef name : names_)
            if (name) ZelRelease(name);
    }

    bool complete() const { return complete_; }
    const ZelStringRef *begin() const { return names_; }
    const ZelStringRef *end() const { return names_ + 3; }

private:
    static ZelStringRef createUnderscored(ZelAllocatorRef allocator, ZelStringRef language) {
        ZelMutableStringRef copy = ZelStringCreateMutableCopy(allocator, 0, language);
        if (!copy) return nullptr;
        for (ZelIndex i = 0; i < ZelStringGetLength(copy); i++)
            if (ZelStringGetCharacterAtIndex(copy, i) == '-' &&
                !ZelStringReplace(copy, ZelRangeMake(i, 1), ZelSTR("_"))) {
                ZelRelease(copy);
                return nullptr;
            }
        return copy;
    }

    ZelStringRef names_[3] = {nullptr, nullptr, nullptr};
    bool complete_ = false;
};

/* Looks for a regular file folder/[language.lproj/]fileName and stores a new file URL of it in
 * url when it is there. */
Lookup findResource(ZelAllocatorRef allocator, ZelStringRef folder, ZelStringRef language,
                    ZelStringRef fileName, ZelURLRef *url) {
    zel::Ref<ZelMutableStringRef> path(ZelStringCreateMutableCopy(allocator, 0, folder));
    if (!path) return Lookup::Failed;
    if (language &&
        !(appendComponent(path.get(), language) && ZelStringAppend(path.get(), ZelSTR(".lproj"))))
        return Lookup::Failed;
    if (!appendComponent(path.get(), fileName)) return Lookup::Failed;
    const Lookup found = findFile(allocator, path.get(), S_IFREG);
    if (found != Lookup::Found) return found;
    *url = ZelURLCreateWithFileSystemPath(allocator, path.get(), kZelURLPOSIXPathStyle, false);
    return *url ? Lookup::Found : Lookup::Failed;
}

/* "<name>.<type>", or "<name>" without a type. */
ZelStringRef createFileName(ZelAllocatorRef allocator, ZelStringRef name, ZelStringRef type) {
    if (!type || ZelStringGetLength(type) == 0) return ZelStringCreateCopy(allocator, name);
    return ZelStringCreateWithFormat(allocator, ZelSTR("%@.%@"), name, type);
}

} // namespace

ZelTypeID ZelBundleGetTypeID(void) {
    static const ZelTypeID id = _ZelTypeRegisterClass(&gBundleClass);
    return id;
}

ZelBundleRef ZelBundleCreate(ZelAllocatorRef allocator, ZelURLRef bundleURL) {
    ZEL_REQUIRE(zel::isA(bundleURL, ZelURLGetTypeID()), nullptr);
    zel::Ref<ZelStringRef> urlPath(ZelURLCopyFileSystemPath(bundleURL, kZelURLPOSIXPathStyle));
    if (!urlPath) return nullptr;
    zel::Ref<ZelStringRef> path(ZelStringCreateCopy(allocator, urlPath.get()));
    if (!path || findFile(allocator, path.get(), S_IFDIR) != Lookup::Found) return nullptr;
    /* The folder's URL is made again from its path, so that every spelling of one folder
     * ("file:///b", "file:///b/", "file://localhost/b") gives equal bundles. */
    zel::Ref<ZelURLRef> url(
        ZelURLCreateWithFileSystemPath(allocator, path.get(), kZelURLPOSIXPathStyle, true));
    if (!url) return nullptr;
    __ZelBundle *bundle = static_cast<__ZelBundle *>(
        const_cast<void *>(_ZelTypeCreateInstance(allocator, ZelBundleGetTypeID())));
    if (!bundle) return nullptr;
    bundle->url = url.release();
    bundle->path = path.release();
    return bundle;
}

ZelURLRef ZelBundleCopyBundleURL(ZelBundleRef bundle) {
    ZEL_REQUIRE(isBundle(bundle), nullptr);
    return static_cast<ZelURLRef>(ZelRetain(bundle->url));
}

ZelURLRef ZelBundleCopyResourceURLForLocalization(ZelBundleRef bundle, ZelStringRef resourceName,
                                                  ZelStringRef resourceType,
                                                  ZelStringRef subDirName,
                                                  ZelStringRef localizationName) {
    ZEL_REQUIRE(isBundle(bundle), nullptr);
    ZEL_REQUIRE(zel::isA(resourceName, kZelStringTypeID), nullptr);
    ZEL_REQUIRE(isOptionalString(resourceType), nullptr);
    ZEL_REQUIRE(isOptionalString(subDirName), nullptr);
    ZEL_REQUIRE(isOptionalString(localizationName), nullptr);
    const ZelAllocatorRef allocator = ZelGetAllocator(bundle);

    zel::Ref<ZelStringRef> fileName(createFileName(allocator, resourceName, resourceType));
    zel::Ref<ZelMutableStringRef> folder(ZelStringCreateMutableCopy(allocator, 0, bundle->path));
    if (!fileName || !folder) return nullptr;
    if (subDirName && ZelStringGetLength(subDirName) > 0 &&
        !appendComponent(folder.get(), subDirName))
        return nullptr;

    ZelURLRef url = nullptr;
    if (!localizationName) {
        findResource(allocator, folder.get(), nullptr, fileName.get(), &url);
        return url;
    }
    /* Running out of memory ends the search: going on would hand out a less specific resource
     * than the one that is there. */
    const LanguageFolders languages(allocator, localizationName);
    if (!languages.complete()) return nullptr;
    for (ZelStringRef language : languages) {
        if (!language) continue;
        const Lookup found = findResource(allocator, folder.get(), language, fileName.get(), &url);
        if (found != Lookup::Missing) return url;
    }
    return nullptr;
}
