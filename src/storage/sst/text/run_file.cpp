/*
 * Without a given directory, a failure in /var/tmp is dropped and only the last place tried
 * reports its error.
 */
#include "storage/sst/text/run_file.h"

namespace tavrin {

StorageResult<ScratchFile> create_spool_file(const std::optional<std::filesystem::path>& dir) {
  if (dir) return ScratchFile::create_in(*dir);
  if (auto f = ScratchFile::create_in("/var/tmp")) return f;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return ScratchFile::create_in(tmp);
}

}  // namespace tavrin
