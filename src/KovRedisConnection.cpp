/*
 * Redis connection: hiredis's synchronous client with replies built as runtime objects.
 *
 * hiredis's reader builds each reply through a table of creator functions; ours makes runtime
 * objects and puts each one straight into its parent array, so a finished reply needs no second
 * pass and a reply dropped half-way is one release of its top object. Every reader the client
 * library makes starts with its own default table, so ours goes onto the reader after every
 * connect and every reconnect, whatever the reconnect's outcome: a reader with the default table
 * would hand back a hiredis reply where a runtime object is expected.
 *
 * Nothing here throws: hiredis is C, the runtime reports failures by results, and one command
 * works in fixed arrays on the stack.
 */
#include "KovInternal.h"

#include <KovRedisConnection.h>

#include <hiredis/hiredis.h>

#include <pthread.h>
#include <signal.h>
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#define KOV_FILE "src/KovRedisConnection"

struct __KovRedisConnection {
    ZelRuntimeBase base;
    redisContext *context;
};

namespace {

int32_t __KovRedisConnectionDebug = 0;

bool __KovRedisConnectionInitializeInstance(ZelTypeRef instance) {
    static_cast<__KovRedisConnection *>(const_cast<void *>(instance))->context = nullptr;
    return true;
}

void __KovRedisConnectionFinalizeInstance(ZelTypeRef instance) {
    auto *connection = static_cast<__KovRedisConnection *>(const_cast<void *>(instance));
    if (connection->context) redisFree(connection->context);
    connection->context = nullptr;
}

const ZelRuntimeClass __kKovRedisConnectionTypeClass = {0,
                                                        "KovRedisConnection",
                                                        sizeof(__KovRedisConnection),
                                                        __KovRedisConnectionInitializeInstance,
                                                        __KovRedisConnectionFinalizeInstance,
                                                        nullptr,
                                                        nullptr,
                                                        nullptr};

ZelTypeID __kKovRedisConnectionTypeID = 0;

/* ---- Replies as runtime objects ----------------------------------------------------------- */

/* Puts object at the task's index in its parent array: appended when the index is the count (as
 * hiredis delivers elements in order), replaced otherwise. */
bool placeInParent(const redisReadTask *task, ZelTypeRef object) {
    auto array = static_cast<ZelMutableArrayRef>(task->parent->obj);
    const ZelIndex index = task->idx;
    const ZelIndex length = ZelArrayGetCount(array);
    KOV_REQUIRE(index >= 0, false);
    KOV_REQUIRE(index <= length, false);
    return index == length ? ZelArrayAppendValue(array, object)
                           : ZelArraySetValueAtIndex(array, index, object);
}

/* Hands a new reply object to the reader. An element goes into its parent, which then holds the
 * only reference; the top object keeps its own and becomes the reply. NULL, when the object could
 * not be made or placed, makes the reader drop the whole reply through its top object, so the
 * command never returns part of one. */
void *adoptReplyObject(const redisReadTask *task, ZelTypeRef object) {
    if (!object) return nullptr;
    if (!task->parent) return const_cast<void *>(object);
    const bool placed = placeInParent(task, object);
    ZelRelease(object);
    return placed ? const_cast<void *>(object) : nullptr;
}

/* Bulk strings, status replies and error replies alike. */
void *__KovRedisConnectionCreateString(const redisReadTask *task, char *bytes, size_t length) {
    if (length > static_cast<size_t>(LONG_MAX)) return nullptr;
    return adoptReplyObject(task, ZelDataCreate(nullptr, reinterpret_cast<const uint8_t *>(bytes),
                                                static_cast<ZelIndex>(length)));
}

/* The elements come through their own calls; their count need not be trusted here. */
void *__KovRedisConnectionCreateArray(const redisReadTask *task, int) {
    return adoptReplyObject(task, ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks));
}

void *__KovRedisConnectionCreateInteger(const redisReadTask *task, long long value) {
    return adoptReplyObject(task, ZelNumberCreate(nullptr, kZelNumberLongLongType, &value));
}

/* kZelNull ignores the retain and release of its placing. */
void *__KovRedisConnectionCreateNil(const redisReadTask *task) {
    return adoptReplyObject(task, kZelNull);
}

void __KovRedisConnectionFreeObject(void *object) { ZelRelease(object); }

const redisReplyObjectFunctions __kKovRedisConnectionObjectFunctions = {
    __KovRedisConnectionCreateString, __KovRedisConnectionCreateArray,
    __KovRedisConnectionCreateInteger, __KovRedisConnectionCreateNil,
    __KovRedisConnectionFreeObject};

/* The reader only reads the table; its field is not const. */
void installObjectFunctions(redisContext *context) {
    if (context->reader)
        context->reader->fn =
            const_cast<redisReplyObjectFunctions *>(&__kKovRedisConnectionObjectFunctions);
}

/* ---- Connecting --------------------------------------------------------------------------- */

template <typename Open>
KovRedisConnectionRef createConnected(ZelAllocatorRef allocator, const Open &open) {
    const ZelTypeID typeID = KovRedisConnectionGetTypeID();
    if (typeID == 0) return nullptr;
    kov::Ref<KovRedisConnectionRef> connection(
        static_cast<KovRedisConnectionRef>(_ZelTypeCreateInstance(allocator, typeID)));
    if (!connection) return nullptr;
    auto *state = const_cast<__KovRedisConnection *>(connection.get());
    state->context = open();
    if (!state->context || state->context->err) return nullptr;
    installObjectFunctions(state->context);
    return connection.release();
}

/* ---- Commands ----------------------------------------------------------------------------- */

/* The bytes of one command's arguments. Data objects are held until the command is done; the
 * vector points into them. */
struct CommandArguments {
    int count = 0;
    ZelDataRef data[REDIS_SEND_COMMAND_MAX_ARGUMENTS];
    const char *bytes[REDIS_SEND_COMMAND_MAX_ARGUMENTS];
    size_t lengths[REDIS_SEND_COMMAND_MAX_ARGUMENTS];

    CommandArguments() = default;
    CommandArguments(const CommandArguments &) = delete;
    CommandArguments &operator=(const CommandArguments &) = delete;
    ~CommandArguments() {
        for (int i = 0; i < count; i++)
            ZelRelease(data[i]);
    }

    void append(ZelDataRef argument) {
        data[count] = argument;
        /* Empty data may have no bytes at all; hiredis copies from the pointer regardless. */
        const uint8_t *start = ZelDataGetBytePtr(argument);
        bytes[count] = start ? reinterpret_cast<const char *>(start) : "";
        lengths[count] = static_cast<size_t>(ZelDataGetLength(argument));
        count++;
    }
    bool is(int index, const char *keyword) const {
        const size_t length = std::strlen(keyword);
        return lengths[index] == length && strncasecmp(bytes[index], keyword, length) == 0;
    }
    bool startsWithOneOf(int index, const char *characters) const {
        return lengths[index] > 0 &&
               std::memchr(characters, bytes[index][0], std::strlen(characters)) != nullptr;
    }
};

ZelDataRef createDataWithText(const char *text) {
    return ZelDataCreate(nullptr, reinterpret_cast<const uint8_t *>(text),
                         static_cast<ZelIndex>(std::strlen(text)));
}

/* Integers go with their full signed 64-bit value, whatever the width of long. A floating-point
 * number goes as the 32-bit float it reads as, with six digits after the point. */
ZelDataRef createNumberText(ZelNumberRef number) {
    char text[64];
    if (ZelNumberIsFloatType(number)) {
        float value = 0;
        ZelNumberGetValue(number, kZelNumberFloatType, &value);
        std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    } else {
        int64_t value = 0;
        ZelNumberGetValue(number, kZelNumberSInt64Type, &value);
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    }
    return createDataWithText(text);
}

/* The bytes an argument is sent as, in a data object the caller releases; NULL when memory ran
 * out or the text has no UTF-8 form. */
ZelDataRef createArgumentBytes(ZelTypeRef argument) {
    const ZelTypeID type = ZelGetTypeID(argument);
    if (type == ZelDataGetTypeID()) return static_cast<ZelDataRef>(ZelRetain(argument));
    if (type == ZelNumberGetTypeID()) return createNumberText(static_cast<ZelNumberRef>(argument));
    if (type == ZelBooleanGetTypeID())
        return createDataWithText(
            ZelBooleanGetValue(static_cast<ZelBooleanRef>(argument)) ? "true" : "false");
    if (type == ZelStringGetTypeID())
        return ZelStringCreateExternalRepresentation(nullptr, static_cast<ZelStringRef>(argument),
                                                     kZelStringEncodingUTF8, 0);
    kov::Ref<ZelStringRef> description(ZelCopyDescription(argument));
    if (!description) return nullptr;
    return ZelStringCreateExternalRepresentation(nullptr, description.get(), kZelStringEncodingUTF8,
                                                 0);
}

/* CONFIG SET parameters whose value is a password or a key's passphrase. */
bool isSecretParameter(const CommandArguments &arguments, int index) {
    for (const char *name :
         {"requirepass", "masterauth", "tls-key-file-pass", "tls-client-key-file-pass"})
        if (arguments.is(index, name)) return true;
    return false;
}

/* Whether argument index of a command carries a password, judged by the arguments before it:
 * every argument of AUTH; the password of HELLO's AUTH username password; the password of
 * MIGRATE's AUTH password or AUTH2 username password, which come before its KEYS; the value
 * after a secret parameter in CONFIG SET parameter value ...; and the rules of ACL SETUSER name
 * rule ... that add or remove a password or its hash (>, <, #, !). A key or name that reads like
 * one of these keywords can mask an argument that is no secret; that costs a log line's detail,
 * never a password. */
bool isSecret(const CommandArguments &arguments, int index) {
    if (index == 0) return false;
    if (arguments.is(0, "AUTH")) return true;
    if (arguments.is(0, "CONFIG"))
        return index >= 3 && index % 2 == 1 && arguments.is(1, "SET") &&
               isSecretParameter(arguments, index - 1);
    if (arguments.is(0, "ACL"))
        return index >= 3 && arguments.is(1, "SETUSER") && arguments.startsWithOneOf(index, "><#!");
    if (arguments.is(0, "HELLO")) return index >= 3 && arguments.is(index - 2, "AUTH");
    if (arguments.is(0, "MIGRATE")) {
        for (int i = 1; i < index; i++)
            if (arguments.is(i, "KEYS")) return false;
        return arguments.is(index - 1, "AUTH") || (index >= 3 && arguments.is(index - 2, "AUTH2"));
    }
    return false;
}

void logArgument(const CommandArguments &arguments, int index, ZelTypeRef argument) {
    ZelLog(kZelLogLevelNotice, ZelSTR("KovRedisConnectionSendCommand: %d = %@\n"), index,
           isSecret(arguments, index) ? ZelSTR("********") : argument);
}

/* Converts the arguments in order, logging each when debugging; false when one cannot be. */
bool convertArguments(CommandArguments &converted, int32_t count, const ZelTypeRef *arguments,
                      bool debug) {
    for (int i = 0; i < count; i++) {
        ZelDataRef data = createArgumentBytes(arguments[i]);
        if (!data) return false;
        converted.append(data);
        if (debug) logArgument(converted, i, arguments[i]);
    }
    return true;
}

/* Keeps SIGPIPE from the process while a command writes to a socket whose peer may be gone:
 * hiredis writes with write(), and a server that restarts must cost a failed command, not the
 * process. The signal is held back on this thread only; one that the command raised is taken
 * off again, and the thread's mask is restored. A thread that already blocks SIGPIPE is left as
 * it is. */
class SigpipeHold {
public:
    SigpipeHold() {
        sigemptyset(&sigpipe_);
        sigaddset(&sigpipe_, SIGPIPE);
        held_ = pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_) == 0 &&
                !sigismember(&previous_, SIGPIPE);
    }
    SigpipeHold(const SigpipeHold &) = delete;
    SigpipeHold &operator=(const SigpipeHold &) = delete;
    ~SigpipeHold() {
        if (!held_) return;
        /* Only a failed write raises the signal, and every failure passes through noteFailure. */
        if (failed_) {
            const struct timespec now = {0, 0};
            while (sigtimedwait(&sigpipe_, nullptr, &now) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    void noteFailure() { failed_ = true; }

private:
    sigset_t sigpipe_;
    sigset_t previous_;
    bool held_ = false;
    bool failed_ = false;
};

bool hasFailed(const redisContext *context) {
    return context->err != 0 || context->reader == nullptr;
}

/* One sending; NULL when the connection failed. hiredis only reads the vector. */
void *sendOnce(redisContext *context, const CommandArguments &arguments) {
    if (!context->reader) return nullptr;
    return redisCommandArgv(context, arguments.count, const_cast<const char **>(arguments.bytes),
                            arguments.lengths);
}

/* A new socket and a new reader for the same server. */
bool reconnect(redisContext *context) {
    const bool connected = redisReconnect(context) == REDIS_OK;
    installObjectFunctions(context);
    return connected && !hasFailed(context);
}

/* Sends, and once more on a new connection when the first sending found the connection broken.
 * After a second failure the context reconnects once more, so that it does not stay broken; the
 * next command reconnects again if that did not work either. */
ZelTypeRef sendWithRetry(redisContext *context, const CommandArguments &arguments) {
    SigpipeHold hold;
    void *reply = sendOnce(context, arguments);
    if (!hasFailed(context)) return reply;
    hold.noteFailure();
    if (!reconnect(context)) return nullptr;
    reply = sendOnce(context, arguments);
    if (!hasFailed(context)) return reply;
    reconnect(context);
    return nullptr;
}

} // namespace

ZelTypeID KovRedisConnectionGetTypeID(void) {
    return kov::registeredTypeID(__kKovRedisConnectionTypeID, __kKovRedisConnectionTypeClass);
}

bool _KovRedisConnectionInitializeModule(void) {
    __KovRedisConnectionDebug = std::getenv("KovRedisConnectionDebug") ? 1 : 0;
    return true;
}

KovRedisConnectionRef KovRedisConnectionCreateConnectedToHost(ZelAllocatorRef allocator,
                                                              ZelStringRef host, int32_t port) {
    return createConnected(allocator, [&]() -> redisContext * {
        char name[128];
        if (!ZelStringGetCString(host, name, sizeof name, kZelStringEncodingUTF8)) return nullptr;
        return redisConnect(name, port);
    });
}

KovRedisConnectionRef KovRedisConnectionCreateConnectedToUnixSocket(ZelAllocatorRef allocator,
                                                                    ZelStringRef path) {
    return createConnected(allocator, [&]() -> redisContext * {
        char name[1024];
        if (!ZelStringGetCString(path, name, sizeof name, kZelStringEncodingUTF8)) return nullptr;
        return redisConnectUnix(name);
    });
}

ZelTypeRef KovRedisConnectionSendCommand(KovRedisConnectionRef connection, int32_t numArguments,
                                         const ZelTypeRef *arguments) {
    KOV_REQUIRE(_ZelTypeCheckValid(connection, KovRedisConnectionGetTypeID()), nullptr);
    KOV_REQUIRE(numArguments > 0, nullptr);
    KOV_REQUIRE(arguments, nullptr);
    KOV_REQUIRE(numArguments <= REDIS_SEND_COMMAND_MAX_ARGUMENTS, nullptr);
    const bool debug = __KovRedisConnectionDebug != 0;
    CommandArguments converted;
    ZelTypeRef reply = nullptr;
    if (convertArguments(converted, numArguments, arguments, debug))
        reply = sendWithRetry(connection->context, converted);
    if (debug) ZelLog(kZelLogLevelNotice, ZelSTR("KovRedisConnectionSendCommand: R = %@\n"), reply);
    return reply;
}

int32_t KovRedisConnectionChangeDebugLevel(int32_t delta) {
    /* Wraps rather than overflows. */
    __KovRedisConnectionDebug = static_cast<int32_t>(
        static_cast<uint32_t>(__KovRedisConnectionDebug) + static_cast<uint32_t>(delta));
    return __KovRedisConnectionDebug;
}

void KovRedisConnectionInvalidate(KovRedisConnectionRef) {}
