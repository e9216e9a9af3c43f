// The frame dump's file name kept within the file-name limit of Linux file
// systems and NTFS.
#pragma once

#include <cstddef>
#include <string>

namespace quorlane::dump_file_name {

// The longest file name, in bytes, that the file systems take.
constexpr std::size_t kMaxLength = 255;

// name itself when it fits; otherwise its start, cut to fit, followed by "_",
// 16 hex digits of the 64-bit FNV-1a hash of the whole name and extension.
std::string fitting(const std::string& name, const std::string& extension);

}  // namespace quorlane::dump_file_name
