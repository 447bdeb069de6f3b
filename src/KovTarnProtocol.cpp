/*
 * The Tarn protocol object: a registered type with no state of its own.
 */
#include "KovInternal.h"

#include <KovTarnHeaderSet.h>

#define KOV_FILE "src/KovTarnProtocol"

// Holds only the runtime base, so no instance carries data of its own.
struct __KovTarnProtocol {
    ZelRuntimeBase base;
};

namespace {

// Nothing to set up or free.
bool __KovTarnProtocolInitializeInstance(ZelTypeRef) { return true; }
void __KovTarnProtocolFinalizeInstance(ZelTypeRef) {}

const ZelRuntimeClass __kKovTarnProtocolTypeClass = {0,
                                                     "KovTarnProtocol",
                                                     sizeof(__KovTarnProtocol),
                                                     __KovTarnProtocolInitializeInstance,
                                                     __KovTarnProtocolFinalizeInstance,
                                                     nullptr,
                                                     nullptr,
                                                     nullptr};

// KovTarnProtocolCreate returns null while this ID reads 0.
ZelTypeID __kKovTarnProtocolTypeID = 0;

} // namespace

ZelTypeID KovTarnProtocolGetTypeID(void) {
    return kov::registeredTypeID(__kKovTarnProtocolTypeID, __kKovTarnProtocolTypeClass);
}

bool _KovTarnProtocolInitializeModule(void) { return true; }

// The variable arguments are never read; each call makes a new instance, or gives null when the
// type ID is 0 or the instance cannot be created.
KovTarnProtocolRef KovTarnProtocolCreate(ZelAllocatorRef allocator, ...) {
    const ZelTypeID typeID = KovTarnProtocolGetTypeID();
    if (typeID == 0) return nullptr;
    return static_cast<KovTarnProtocolRef>(_ZelTypeCreateInstance(allocator, typeID));
}
