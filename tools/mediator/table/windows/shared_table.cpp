// The whole table is committed when the mapping is made (SEC_COMMIT): its
// 2.3 GB count against the system's commit charge from the start, while
// physical pages are taken only as frames fill them. Committing slot by
// slot (SEC_RESERVE) would need the table to commit memory as it hands out
// slots, and committed section pages cannot be given back while the
// mapping lives, so it would save commit charge only until every slot was
// once filled.
#include "table/windows/shared_table.h"

#include <windows.h>

#include <stdexcept>

#include "relay/relay.h"
#include "table/frame_table.h"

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
