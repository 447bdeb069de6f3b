/*
 * URL transfer: wget downloads into a temporary file, which is then read through the runtime's
 * file URL access, so that callers get exactly what a file URL read would give them.
 *
 * wget is spawned with an argument vector, never through a shell: the URL's text and the paths
 * reach it byte for byte whatever characters they hold, and "--" before the URL keeps a text
 * that begins with '-' from being taken as an option. Temporary files are created as their
 * names are picked, so no other process can slip a file or link in under a name between the pick
 * and wget's open.
 */
#include "KovInternal.h"

#include <KovURL.h>
#include <ZelString_Kov.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#define KOV_FILE "src/KovURL"

namespace {

constexpr char kTemporaryTemplate[] = "/tmp/KovURLDownload.XXXXXX";

/* A new empty file with a unique name from the template, removed when the object goes. The
 * descriptor is closed at once: wget and the runtime open the file by its name. */
class TemporaryFile {
public:
    TemporaryFile() {
        std::memcpy(path_, kTemporaryTemplate, sizeof kTemporaryTemplate);
        const int descriptor = mkstemp(path_);
        made_ = descriptor >= 0;
        if (made_) close(descriptor);
    }
    ~TemporaryFile() {
        if (made_) unlink(path_);
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    bool made() const { return made_; }
    const char *path() const { return path_; }

private:
    char path_[sizeof kTemporaryTemplate];
    bool made_ = false;
};

ZelURLRef createFileURL(ZelAllocatorRef allocator, const char *path) {
    kov::Ref<ZelStringRef> string(ZelStringCreateWithFileSystemRepresentation(allocator, path));
    if (!string) return nullptr;
    return ZelURLCreateWithFileSystemPath(allocator, string.get(), kZelURLPOSIXPathStyle, false);
}

/* Runs wget with the NULL-terminated arguments and waits for it; true when it exited with
 * status 0. Its standard input is /dev/null, so that it can never consume the caller's input;
 * everything else (descriptors, signal dispositions, environment) it inherits unchanged. */
bool runWget(const char *const *arguments) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    pid_t child = -1;
    const bool spawned =
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawnp(&child, arguments[0], &actions, nullptr, const_cast<char *const *>(arguments),
                     environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) return false;
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Runs wget for url into downloadPath, posting the file at postPath when it is given, and reads
 * the download on success; error is touched by the read alone. */
bool downloadAndRead(ZelAllocatorRef allocator, ZelURLRef url, const char *downloadPath,
                     const char *postPath, ZelDataRef *resourceData, ZelDictionaryRef *properties,
                     ZelArrayRef desiredProperties, int32_t &error) {
    kov::Ref<ZelURLRef> fileURL(createFileURL(allocator, downloadPath));
    kov::Ref<ZelStringRef> text(KovStringCreateCStringCopy(allocator, ZelURLGetString(url)));
    if (!fileURL || !text) return false;
    const char *target = ZelStringGetCStringPtr(text.get(), kZelStringEncodingUTF8);
    bool succeeded;
    // clang-format off
    if (postPath) {
        const char *const arguments[] = {"wget", "-q", "--tries=1", "--dns-timeout=10",
                                         "--connect-timeout=10", "-O", downloadPath,
                                         "--post-file", postPath, "--", target, nullptr};
        succeeded = runWget(arguments);
    } else {
        const char *const arguments[] = {"wget", "-q", "--tries=1", "--dns-timeout=30",
                                         "--connect-timeout=30", "-O", downloadPath,
                                         "--", target, nullptr};
        succeeded = runWget(arguments);
    }
    // clang-format on
    return succeeded &&
           ZelURLCreateDataAndPropertiesFromResource(allocator, fileURL.get(), resourceData,
                                                     properties, desiredProperties, &error);
}

/* Writes the UTF-8 bytes of postData as the file at path. A body that cannot be made reaches
 * the write as NULL, which the write refuses, so a failed encoding never posts an empty body. */
bool writeBody(ZelAllocatorRef allocator, const char *path, ZelStringRef postData, int32_t &error) {
    kov::Ref<ZelURLRef> postURL(createFileURL(allocator, path));
    if (!postURL) return false;
    kov::Ref<ZelDataRef> body(
        ZelStringCreateExternalRepresentation(nullptr, postData, kZelStringEncodingUTF8, 0));
    return ZelURLWriteDataAndPropertiesToResource(postURL.get(), body.get(), nullptr, &error);
}

} // namespace

bool KovURLCreateDataAndPropertiesFromResource(ZelAllocatorRef allocator, ZelURLRef url,
                                               ZelDataRef *resourceData,
                                               ZelDictionaryRef *properties,
                                               ZelArrayRef desiredProperties, int32_t *errorCode) {
    if (errorCode) *errorCode = kZelURLErrorImproperArguments;
    KOV_REQUIRE(_ZelTypeCheckValid(url, ZelURLGetTypeID()), false);
    KOV_REQUIRE(((desiredProperties) == NULL) ||
                    _ZelTypeCheckValid(desiredProperties, ZelArrayGetTypeID()),
                false);
    int32_t error = kZelURLErrorNone;
    bool result;
    {
        TemporaryFile download;
        result =
            download.made() && downloadAndRead(allocator, url, download.path(), nullptr,
                                               resourceData, properties, desiredProperties, error);
    }
    if (errorCode) *errorCode = error;
    return result;
}

bool KovURLCreateDataAndPropertiesFromResourceAndPostData(
    ZelAllocatorRef allocator, ZelURLRef url, ZelStringRef postData, ZelDataRef *resourceData,
    ZelDictionaryRef *properties, ZelArrayRef desiredProperties, int32_t *errorCode) {
    if (errorCode) *errorCode = kZelURLErrorImproperArguments;
    KOV_REQUIRE(_ZelTypeCheckValid(url, ZelURLGetTypeID()), false);
    KOV_REQUIRE(_ZelTypeCheckValid(postData, ZelStringGetTypeID()), false);
    KOV_REQUIRE(((desiredProperties) == NULL) ||
                    _ZelTypeCheckValid(desiredProperties, ZelArrayGetTypeID()),
                false);
    int32_t error = kZelURLErrorNone;
    bool result;
    {
        /* Destroyed in reverse: the post file goes first, then the download. */
        TemporaryFile download;
        TemporaryFile post;
        result = download.made() && post.made() &&
                 writeBody(allocator, post.path(), postData, error) &&
                 downloadAndRead(allocator, url, download.path(), post.path(), resourceData,
                                 properties, desiredProperties, error);
    }
    if (errorCode) *errorCode = error;
    return result;
}
