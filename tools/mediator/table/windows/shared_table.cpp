// The whole table is committed when the mapping is made (SEC_COMMIT): its
// 6.8 GB count against the system's commit charge from the start, while
// physical pages are taken only as frames fill them. Committing slot by
// slot (SEC_RESERVE) would need the table to commit memory as it hands out
// slots, and committed section pages cannot be given back while the
// mapping lives, so it would save commit charge only until every slot was
// once filled.
#include "table/windows/shared_table.h"

#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "table/frame_table.h"
#include "table/shared_table.h"

namespace quorlane::tools {
namespace {

HANDLE gMapping = nullptr;  // the main process's mapping, while it is mapped

}  // namespace

std::wstring tableMappingName() {
    return L"Local\\quorlane-mediator-" + std::to_wstring(GetCurrentProcessId()) + L"-table";
}

void* mapTableMemory(std::size_t size) {
    const auto bytes = static_cast<unsigned long long>(size);
    gMapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT,
                                  static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes),
                                  tableMappingName().c_str());
    if (gMapping == nullptr) throw std::runtime_error("cannot make the frame table's mapping");
    void* const memory = MapViewOfFile(gMapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (memory == nullptr) {
        (void)CloseHandle(gMapping);
        gMapping = nullptr;
        throw std::runtime_error("cannot map the frame table");
    }
    return memory;
}

void unmapTableMemory(void* memory, std::size_t) {
    if (memory == nullptr) return;
    (void)UnmapViewOfFile(memory);
    (void)CloseHandle(gMapping);
    gMapping = nullptr;
}

// Committed section pages stay until the mapping goes (see above).
bool sharedPagesReleasable() { return false; }
bool releaseSharedPages(void* /*pages*/, std::size_t /*size*/) { return false; }

// The waiters poll the word.
void wakeWordWaiters(std::atomic<std::uint32_t>& /*word*/) {}

void waitWhileUnchanged(std::atomic<std::uint32_t>& word, std::uint32_t seen, int ms) {
    constexpr int kStepMs = 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (word.load() == seen && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
}

void* mapNamedTable(const std::wstring& name) {
    const HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (mapping == nullptr) throw std::runtime_error("cannot open the frame table's mapping");
    void* const memory =
        MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, FrameTable::sharedSize());
    // The view keeps the mapping alive.
    (void)CloseHandle(mapping);
    if (memory == nullptr) throw std::runtime_error("cannot map the frame table");
    return memory;
}

void unmapNamedTable(void* memory) { (void)UnmapViewOfFile(memory); }

}  // namespace quorlane::tools
