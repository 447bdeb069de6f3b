/*
 * KovURL.h: fetching a URL's resource, with a plain request or after posting a body, through the
 * system's wget command.
 *
 * Each call runs wget (one attempt, quiet) into a temporary file "/tmp/KovURLDownload.XXXXXX",
 * reads that file through ZelURLCreateDataAndPropertiesFromResource and so gives the same
 * results as that call gives for a file URL. The calls block until wget ends: a plain request
 * allows 30 seconds each for the name look-up and the connection, a post request 10 seconds
 * each. wget gets the URL's text unchanged as one argument (no shell sees it) and reads no input
 * of the caller's. The temporary files exist only during the call and are removed on every path.
 *
 * Results: true when wget succeeded and the downloaded file was read. resourceData, properties
 * and desiredProperties mean what they mean for ZelURLCreateDataAndPropertiesFromResource (each
 * may be NULL); what is stored through them belongs to the caller, and nothing is stored on
 * failure. errorCode (may be NULL) receives 0 or a ZelURLError:
 *  - 0 when wget failed in a plain request (no such host, no connection, an error status, a time
 *    out), or when no temporary file could be made;
 *  - in a post request that wrote its body, the write's code when wget failed or was not run;
 *  - the read's code when the downloaded file was read;
 *  - kZelURLErrorImproperArguments for a bad argument.
 * The allocator (NULL for the default) serves the temporary paths, their file URLs and the
 * results. Nothing is logged. The calls wait for their own wget child only; in a process that
 * sets SIGCHLD to SIG_IGN the child's status is lost and the calls fail.
 */
#ifndef KOV_URL_H
#define KOV_URL_H

#include <KovBase.h>

ZEL_EXTERN_C_BEGIN

/* Downloads url's resource with a plain request. */
KOV_EXPORT bool KovURLCreateDataAndPropertiesFromResource(ZelAllocatorRef allocator, ZelURLRef url,
                                                          ZelDataRef *resourceData,
                                                          ZelDictionaryRef *properties,
                                                          ZelArrayRef desiredProperties,
                                                          int32_t *errorCode);
/* Posts the UTF-8 bytes of postData to url and downloads the answer. */
KOV_EXPORT bool KovURLCreateDataAndPropertiesFromResourceAndPostData(
    ZelAllocatorRef allocator, ZelURLRef url, ZelStringRef postData, ZelDataRef *resourceData,
    ZelDictionaryRef *properties, ZelArrayRef desiredProperties, int32_t *errorCode);

ZEL_EXTERN_C_END

#endif
