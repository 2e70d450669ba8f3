// persona.json as another program or an older version may have left it: the normaliser and the
// store's listing keep every value, and a listed record saves and reads back.
#include "config/constants.h"
#include "store/persona_store.h"
#include "support/record_target.h"

using quellor::config::Json;
using quellor::store::PersonaStore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quellor::fuzz::DataRoot::get();
    static const PersonaStore store;
    static const std::filesystem::path dir = quellor::config::data_locations().PERSONAS_DIR;
    static const quellor::fuzz::RecordKind kind{
        dir,
        "persona.json",
        &PersonaStore::_normalize,
        [] { return store.list_personas(); },
        [](const Json& record) { return store.save_persona(record); },
        {"version", "name", "address_as", "pronouns", "appearance", "description"},
        {},
        {"id", "created_at", "updated_at"},
        false,
    };
    quellor::fuzz::run_record_target(kind, data, size);
    return 0;
}
