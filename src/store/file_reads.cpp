#include "store/file_reads.h"

#include <memory>
#include <mutex>

namespace quellor::store {

namespace {
std::mutex& observer_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<const FileReadObserver>& observer_slot() {
    static std::shared_ptr<const FileReadObserver> observer;
    return observer;
}
}  // namespace

void set_file_read_observer(FileReadObserver observer) {
    const std::lock_guard lock(observer_mutex());
    observer_slot() =
        observer ? std::make_shared<const FileReadObserver>(std::move(observer)) : nullptr;
}

void note_file_read(const std::filesystem::path& path) {
    std::shared_ptr<const FileReadObserver> observer;
    {
        const std::lock_guard lock(observer_mutex());
        observer = observer_slot();
    }
    if (observer) {
        (*observer)(path);
    }
}

}  // namespace quellor::store
