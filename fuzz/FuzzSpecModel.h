/*
 * FuzzSpecModel.h: specifications loaded from bytes, and back in the compiler's plain model
 * (tarnspec::modelOf), so that what the loader made can be written again with the compiler's
 * writer and compared byte for byte.
 */
#ifndef RIVA_FUZZ_SPEC_MODEL_H
#define RIVA_FUZZ_SPEC_MODEL_H

#include "FuzzSupport.h"
#include "TarnSpecFile.h"

namespace fuzz {

template <typename Ref> Ref valueAt(ZelArrayRef array, ZelIndex index) {
    return static_cast<Ref>(ZelArrayGetValueAtIndex(array, index));
}

/* Every text of a loaded specification converts back to UTF-8. */
inline tarnspec::Specification modelOf(KovTarnSpecificationRef specification) {
    std::optional<tarnspec::Specification> model = tarnspec::modelOf(specification);
    FUZZ_CHECK(model);
    return std::move(*model);
}

inline Owned<KovTarnSpecificationRef> loadBytes(const std::vector<uint8_t> &file) {
    Owned<ZelDataRef> data = dataOf(file.data(), file.size());
    FUZZ_CHECK(data);
    return Owned<KovTarnSpecificationRef>(KovTarnSpecificationCreateWithData(nullptr, data));
}

} // namespace fuzz

#endif
