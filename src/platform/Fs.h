#pragma once
// Files: unique temporary names, whole-file reads, and atomic replacement
// (write a temporary in the same folder, flush, rename over the old file).
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vs {

// A name "<dir>/<prefix>XXXXXX" that no file had when it was made (the file is
// created empty, mode 0600). Empty on failure.
std::string UniqueTempName(const std::string& dir, const std::string& prefix);

bool ReadWholeFile(const std::string& path, std::string* out);
// Writes data to path atomically: a reader sees the old or the new file, never
// part of one. Mode applies to the new file. On failure errno tells why.
bool AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
bool MakeDirs(const std::string& path, mode_t mode = 0755);
bool FileExists(const std::string& path);
std::string DirName(const std::string& path);
std::string JoinPath(const std::string& dir, const std::string& name);

} // namespace vs
