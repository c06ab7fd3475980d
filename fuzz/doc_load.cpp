// Saved documents come from disk and from other devices' files: loading must refuse what is not
// a well-formed history, never crash, and what loads must save and load again unchanged. Reading
// the saved connections out of whatever loaded must not crash either.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "library/connection_document.hpp"
#include "toolkit/doc/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mavo_ui::doc;
    ActorId actor;
    actor.bytes.fill(0xAB);
    const auto loaded = Document::load(std::span(data, size), actor);
    if (!loaded) {
        if (loaded.error().empty()) std::abort();
        return 0;
    }
    const auto again = Document::load(loaded->save(), actor);
    if (!again || again->heads() != loaded->heads() ||
        again->keys(ObjId::root()) != loaded->keys(ObjId::root())) {
        std::abort();
    }
    (void)remote::load_connections(*loaded);
    return 0;
}
