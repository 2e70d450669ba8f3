// character.json as another program or an older version may have left it: the normaliser and
// the store's listing keep every value, and a listed record saves and reads back.
#include "config/constants.h"
#include "store/character_store.h"
#include "support/record_target.h"

using quellor::config::Json;
using quellor::store::CharacterStore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quellor::fuzz::DataRoot::get();
    static const CharacterStore store;
    static const quellor::fuzz::RecordKind kind{
        store.characters_dir(),
        "character.json",
        &CharacterStore::_normalize,
        [] { return store.list_characters(); },
        [](const Json& record) { return store.save_character(record); },
        {"version", "scenarios", "publishing", "discover_stats"},
        {"publishing", "discover_stats"},
        {"id", "created_at", "updated_at", "version"},
        true,
    };
    quellor::fuzz::run_record_target(kind, data, size);
    return 0;
}
