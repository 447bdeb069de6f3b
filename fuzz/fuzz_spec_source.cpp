/*
 * The specification compiler's JSON source (the tool's parseSource). Its only way to refuse a
 * source is a SourceError: any other exception escapes and counts as a crash. A source it takes
 * must compile to a file that the library loads back into the same model, and its canonical
 * form (formatSource) must parse back into a model that compiles to the same bytes.
 */
#include "FuzzSpecModel.h"
#include "SpecSource.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    initialize();
    const std::string text(reinterpret_cast<const char *>(data), size);
    tarnspec::Specification model;
    try {
        model = rivarudazo::parseSource(text);
    } catch (const rivarudazo::SourceError &) {
        return 0;
    }
    const Bytes file = tarnspec::write(model);
    Owned<KovTarnSpecificationRef> specification = loadBytes(file);
    FUZZ_CHECK(specification);
    FUZZ_CHECK(tarnspec::write(modelOf(specification)) == file);

    const std::string canonical = rivarudazo::formatSource(model);
    tarnspec::Specification again;
    try {
        again = rivarudazo::parseSource(canonical);
    } catch (const rivarudazo::SourceError &error) {
        std::fprintf(stderr, "canonical source refused: %s\n%s", error.what(), canonical.c_str());
        std::abort();
    }
    FUZZ_CHECK(tarnspec::write(again) == file);
    FUZZ_CHECK(rivarudazo::formatSource(again) == canonical);
    return 0;
}
