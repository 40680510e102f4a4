/*
 * Keeps each list sorted by identifier after every insertion and fills a missing identifier from
 * the caller's source file. The two process-wide lists are function-local statics, created on
 * first use.
 */
#include "tw/core/migrations_list.h"

#include <algorithm>
#include <filesystem>

namespace tw::core {

std::string MigrationIdFromPath(std::string_view path) {
  return std::filesystem::path(path).stem().string();
}

void MigrationsList::Add(Migration m, std::source_location loc) {
  if (m.File.empty()) m.File = MigrationIdFromPath(loc.file_name());
  items_.push_back(std::move(m));
  // Strings are compared, not numbers, so "10_b" sorts before "2_a". The stable sort keeps
  // registration order among equal identifiers.
  std::stable_sort(items_.begin(), items_.end(),
                   [](const Migration& a, const Migration& b) { return a.File < b.File; });
}

void MigrationsList::Register(Func up, Func down, std::string file, std::source_location loc) {
  Migration m;
  m.File = std::move(file);
  m.Up = std::move(up);
  m.Down = std::move(down);
  Add(std::move(m), loc);
}

bool MigrationsList::Has(std::string_view file) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Migration& m) { return m.File == file; });
}

void MigrationsList::Copy(const MigrationsList& other) {
  // Each copied entry re-sorts this list. The default location is taken here, so an entry with an
  // empty identifier would be named "migrations_list".
  for (const auto& m : other.Items()) Register(m.Up, m.Down, m.File);
}

MigrationsList& SystemMigrations() {
  static MigrationsList list;
  return list;
}

MigrationsList& AppMigrations() {
  static MigrationsList list;
  return list;
}

}  // namespace tw::core
