/*
 * KovInternal.h: what the library's source files share.
 */
#ifndef KOV_INTERNAL_H
#define KOV_INTERNAL_H

#include "ZelRef.h"

#include <Zel/Zel.h>

#include <cstdint>

/*
 * Argument checks report a failed test through _ZelAssert with the function's name, the source
 * path and the text of the test, then return value from the calling function. KOV_FILE names
 * the source file ("src/KovTarnHeader") and is defined by each source file. The assertion
 * handler only ever hears of failed tests, so a test that holds costs no call.
 */
#define KOV_REQUIRE(condition, ...)                                                                \
    do {                                                                                           \
        if (__builtin_expect(!(condition), 0)) {                                                   \
            _ZelAssert(__func__, KOV_FILE, __LINE__, false, #condition);                           \
            return __VA_ARGS__;                                                                    \
        }                                                                                          \
    } while (0)

namespace kov {

/* The runtime's holder of one reference (ZelRef.h). */
using zel::Ref;

/*
 * The client of an object that calls back as a stream does: the events it asked for, its
 * call-back and a copy of its context, whose info is retained while the client is set. It lives
 * inside instances that the runtime hands out zeroed, which is no client.
 */
template <typename CallBack> struct Client {
    uint32_t events;
    CallBack callBack;
    ZelStreamClientContext context;

    bool wants(uint32_t event) const { return (events & event) != 0; }

    /* Events 0, no call-back or no context clear the client. The new info is retained before the
     * old is released: passing the same info again must not let its last reference go in
     * between. The old info goes last, with the client already replaced, so that its release may
     * do anything, the owner's end included. */
    void set(ZelOptionFlags newEvents, CallBack newCallBack,
             const ZelStreamClientContext *newContext);
    void clear() { set(0, nullptr, nullptr); }

    /* Calls the client with the arguments and then its info, which is held across the call: the
     * client may clear or replace itself, and so release its info, inside it. Nothing of the
     * client is read after the call. The owner holds itself if it reads its own fields after. */
    template <typename... Arguments> void notify(Arguments... arguments) const {
        const CallBack call = callBack;
        const ZelStreamClientContext held = context;
        void *info = held.retain ? const_cast<void *>(held.retain(held.info)) : held.info;
        call(arguments..., info);
        if (held.release) held.release(info);
    }
};

template <typename CallBack>
void Client<CallBack>::set(ZelOptionFlags newEvents, CallBack newCallBack,
                           const ZelStreamClientContext *newContext) {
    const ZelStreamClientContext previous = context;
    if (newEvents != 0 && newCallBack && newContext) {
        events = static_cast<uint32_t>(newEvents);
        callBack = newCallBack;
        context = *newContext;
        if (newContext->retain)
            context.info = const_cast<void *>(newContext->retain(newContext->info));
    } else {
        events = 0;
        callBack = nullptr;
        context = ZelStreamClientContext{};
    }
    if (previous.release) previous.release(previous.info);
}

/* True for a live instance of a registered type: the runtime's own test, inline for the paths
 * that run once per byte. */
inline bool isInstance(ZelTypeRef object, ZelTypeID typeID) {
    const ZelRuntimeBase *base = static_cast<const ZelRuntimeBase *>(object);
    return typeID != 0 && base && base->_cookie == kZelRuntimeCookie && base->_typeID == typeID;
}

/* Registers a class on first use; a failed registration leaves the identifier 0 for a retry. */
inline ZelTypeID registeredTypeID(ZelTypeID &typeID, const ZelRuntimeClass &classRecord) {
    if (typeID == 0) typeID = _ZelTypeRegisterClass(&classRecord);
    return typeID;
}

/* Little-endian fields, byte by byte: the device does not forgive unaligned access. */
inline uint16_t readLE16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline uint32_t readLE32(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}
inline uint64_t readLE64(const uint8_t *bytes) {
    return static_cast<uint64_t>(readLE32(bytes)) |
           (static_cast<uint64_t>(readLE32(bytes + 4)) << 32);
}
inline void writeLE16(uint8_t *bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}
inline void writeLE32(uint8_t *bytes, uint32_t value) {
    writeLE16(bytes, static_cast<uint16_t>(value));
    writeLE16(bytes + 2, static_cast<uint16_t>(value >> 16));
}
inline void writeLE64(uint8_t *bytes, uint64_t value) {
    writeLE32(bytes, static_cast<uint32_t>(value));
    writeLE32(bytes + 4, static_cast<uint32_t>(value >> 32));
}

} // namespace kov

#endif
