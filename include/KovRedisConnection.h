/*
 * KovRedisConnection.h: a synchronous client connection to a Redis server, over TCP or a Unix
 * domain socket, that speaks in runtime objects.
 *
 * A command is a C array of 1 to REDIS_SEND_COMMAND_MAX_ARGUMENTS objects, sent as they convert:
 * data as its bytes; an integer number as its decimal text (the full signed 64-bit value); a
 * floating-point number read as a 32-bit float and written with six digits after the point
 * (1.5 goes as "1.500000"); a boolean as "true" or "false"; a string, or any other object, as the
 * UTF-8 text of its description. The reply comes back as objects:
 *
 *   server reply                        object
 *   bulk string, status, error reply    immutable data of the reply's bytes (an error's text
 *                                       without its leading '-')
 *   integer                             number of kZelNumberLongLongType
 *   array                               mutable array of the elements' objects, in order
 *   nil                                 kZelNull
 *
 * An error reply is an answer, not a failure: it comes back as data. A command fails (NULL) when
 * the connection does: the command is then tried once more on a new connection to the same
 * server, which may run it twice if the first attempt reached the server. A reply the client
 * cannot read whole (a broken connection mid-reply, arrays nested more than eight deep, no memory)
 * is dropped whole: the command returns NULL, never a part of the reply.
 *
 * A new connection is not authenticated again: when the server asks for a password, the command
 * that reconnected is answered with a NOAUTH error reply (as data), and the process sends AUTH
 * again before it goes on. The library keeps no password.
 *
 * A failed write on a connection whose server went away raises no SIGPIPE in the process: the
 * signal is held back on the calling thread while a command runs and is dropped if the command
 * raised it.
 *
 * Debug log: while the module's debug level is not 0, every command logs one line per argument
 * and one with the reply through ZelLog at level 5. The level is 1 after KovInitialize when the
 * environment variable KovRedisConnectionDebug exists (even empty), else 0. Secrets are masked in
 * these lines: the arguments of AUTH, the password of HELLO's AUTH option, the password of
 * MIGRATE's AUTH and AUTH2 options, the values CONFIG SET gives to requirepass, masterauth and
 * the TLS key passphrases, and ACL SETUSER's password rules (those starting with >, <, # or !).
 *
 * Commands block until the reply has been read or the connection failed; the library sets no
 * time-out. A connection is used from one thread at a time.
 */
#ifndef KOV_REDIS_CONNECTION_H
#define KOV_REDIS_CONNECTION_H

#include <KovBase.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __KovRedisConnection *KovRedisConnectionRef;

/* The most arguments, the command name included, that one command takes. */
enum { REDIS_SEND_COMMAND_MAX_ARGUMENTS = 20 };

/* The type identifier; registers the type on first call. */
KOV_EXPORT ZelTypeID KovRedisConnectionGetTypeID(void);
/* Sets the debug level to 1 when the environment variable KovRedisConnectionDebug exists, else to
 * 0. Returns true. */
KOV_EXPORT bool _KovRedisConnectionInitializeModule(void);

/* A new connection to host (a name or an address) at port. The caller releases it; NULL when the
 * connection cannot be made. */
KOV_EXPORT KovRedisConnectionRef KovRedisConnectionCreateConnectedToHost(ZelAllocatorRef allocator,
                                                                         ZelStringRef host,
                                                                         int32_t port);
/* A new connection to the Unix domain socket at path. The caller releases it; NULL when the
 * connection cannot be made. */
KOV_EXPORT KovRedisConnectionRef
KovRedisConnectionCreateConnectedToUnixSocket(ZelAllocatorRef allocator, ZelStringRef path);

/* Sends the command of numArguments objects and returns its reply, which the caller releases
 * (kZelNull may be released too); NULL when the command failed. */
KOV_EXPORT ZelTypeRef KovRedisConnectionSendCommand(KovRedisConnectionRef connection,
                                                    int32_t numArguments,
                                                    const ZelTypeRef *arguments);

/* Adds delta to the module's debug level and returns the new level; any level but 0 logs. */
KOV_EXPORT int32_t KovRedisConnectionChangeDebugLevel(int32_t delta);

/* Does nothing: a connection closes when its last reference is released. */
KOV_EXPORT void KovRedisConnectionInvalidate(KovRedisConnectionRef connection);

ZEL_EXTERN_C_END

#endif
