/*
 * KovBundle.h: localized strings from JSON string tables among a bundle's resources.
 *
 * A string table is a JSON file "<table>.json" holding one object whose members map keys to
 * strings. A bundle (ZelBundle.h) keeps one per language and one for no language, the default:
 *
 *   <bundle>/Alerts.json            the default table "Alerts"
 *   <bundle>/de.lproj/Alerts.json   its German strings
 *   <bundle>/en.lproj/Alerts.json   its English strings
 *
 * A lookup takes the string of the first of the bundle's preferred languages whose table has
 * the key, else the default table's, else the value the caller gives. A language "de_CH" reads
 * "de_CH.lproj" when it holds the table, else "de.lproj".
 *
 * Every table file is read at most once per process, on first use, and kept: a file that was
 * missing, unreadable, not JSON or not a JSON object adds no strings, and is not read again
 * even after it is fixed. Members whose values are not strings are left out. Every bundle used
 * here is kept until the process ends. The caches are made by KovInitialize: before it, a
 * lookup is reported through _ZelAssert and yields the caller's value.
 */
#ifndef KOV_BUNDLE_H
#define KOV_BUNDLE_H

#include <KovBase.h>

ZEL_EXTERN_C_BEGIN

/* Creates the module's empty caches, replacing any from an earlier call; false when one could
 * not be made. KovInitialize calls it. */
KOV_EXPORT bool _KovBundleInitializeModule(void);

/* Sets the bundle's preferred languages, most preferred first: an array of language identifier
 * strings (copied, so later changes to it have no effect; items that are not strings are
 * skipped), or NULL for none. Strings already read from table files are kept. */
KOV_EXPORT void KovBundleSetPreferredLanguages(ZelBundleRef bundle, ZelArrayRef languages);

/* The localized string for key in the string table named table, or value itself when no table
 * of the bundle has the key. The caller releases the result; NULL for a bad argument. */
KOV_EXPORT ZelStringRef KovBundleCopyLocalizedString(ZelBundleRef bundle, ZelStringRef key,
                                                     ZelStringRef value, ZelStringRef table);

ZEL_EXTERN_C_END

#endif
