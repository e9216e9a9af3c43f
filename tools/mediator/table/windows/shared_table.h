// The frame table's memory on Windows: a named file mapping that the main
// process makes (mapTableMemory in table/shared_table.h) and its render workers map by
// name.
#pragma once

#include <string>

namespace quorlane::tools {

// The name of this main process's mapping, unique to it.
std::wstring tableMappingName();

// Maps the table of the mapping called name, made by the main process.
// Throws std::runtime_error when it cannot.
void* mapNamedTable(const std::wstring& name);
void unmapNamedTable(void* memory);

}  // namespace quorlane::tools
