/*
 * ZelBundle.h: bundles, folders of resources with per-language variants.
 *
 * A bundle is a folder. Its resources are files named "<name>.<type>":
 *
 *   <bundle>/[<subdirectory>/]<name>.<type>                 the resource for no language
 *   <bundle>/[<subdirectory>/]<language>.lproj/<name>.<type> the resource for one language
 *
 * A language is an identifier such as "de" or "de_CH". Looking up "de_CH" takes "de_CH.lproj"
 * when it has the resource, else "de.lproj"; "de-CH" tries "de-CH.lproj" first, then the same
 * two. A language never falls back to the resource for no language. Only regular files count
 * as resources, and every lookup asks the file system anew: nothing is cached.
 * Names, types, subdirectories and languages are the caller's: they are not checked for "..".
 *
 * Two bundles of one folder are equal and hash alike, so either finds what the other keyed.
 */
#ifndef ZEL_BUNDLE_H
#define ZEL_BUNDLE_H

#include <Zel/ZelBase.h>
#include <Zel/ZelURL.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __ZelBundle *ZelBundleRef;

ZEL_EXPORT ZelTypeID ZelBundleGetTypeID(void);

/* A bundle of the folder that bundleURL (a file URL) names; NULL when it is no file URL or no
 * folder exists there. */
ZEL_EXPORT ZelBundleRef ZelBundleCreate(ZelAllocatorRef allocator, ZelURLRef bundleURL);
/* A new file URL of the bundle's folder (caller releases). */
ZEL_EXPORT ZelURLRef ZelBundleCopyBundleURL(ZelBundleRef bundle);
/* A new file URL of the resource "<name>.<type>" (type NULL or empty: "<name>") for the given
 * language (NULL: no language), in subDirName when given; NULL when there is no such file. */
ZEL_EXPORT ZelURLRef ZelBundleCopyResourceURLForLocalization(ZelBundleRef bundle,
                                                             ZelStringRef resourceName,
                                                             ZelStringRef resourceType,
                                                             ZelStringRef subDirName,
                                                             ZelStringRef localizationName);

ZEL_EXTERN_C_END

#endif
