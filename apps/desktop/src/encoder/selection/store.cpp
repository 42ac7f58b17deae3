/*
 * Turns the probe record into JSON text and back, and keeps it on disk. Reading goes from load
 * through load_checked to from_text, which parses the text and then maps it onto the structs with
 * the two record descriptions. Writing goes through save, which gets its text from to_text and
 * replaces the file in one step. The keys written by to_text and those required by the records
 * must stay the same, or saved files no longer load.
 */
#include "encoder/selection/store.h"

#include "base/fs_util.h"
#include "talvenor/json/parse.h"
#include "talvenor/json/read.h"
#include "talvenor/json/write.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace talvenor::encoder::selection::store {

namespace {

// Built on the first call and then shared; C++ makes the initialisation of a local static
// thread-safe. All three keys are required, so an entry lacking one fails the whole document.
const json::Record<StoredEntry>& entry_record() {
  static const json::Record<StoredEntry> record{
      "struct StoredEntry",
      {json::required("family", &StoredEntry::family), json::required("candidate", &StoredEntry::candidate),
       json::required("outcome", &StoredEntry::outcome,
                      [](const json::Value& v) { return measure::read_outcome(v); })}};
  return record;
}

const json::Record<Stored>& stored_record() {
  static const json::Record<Stored> record{
      "struct Stored",
      {json::required("machine_key", &Stored::machine_key), json::required("probed_at_unix", &Stored::probed_at_unix),
       json::required("entries", &Stored::entries,
                      json::sequence_of([](const json::Value& v) { return entry_record().read_object(v); }))}};
  return record;
}

// Call it directly after the failed system call, since a later call may change errno.
std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::string to_text(const Stored& stored) {
  // ordered_json keeps keys in the order they are added; the plain json type would sort them by
  // name.
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["machine_key"] = stored.machine_key;
  root["probed_at_unix"] = stored.probed_at_unix;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& e : stored.entries) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["family"] = e.family;
    entry["candidate"] = e.candidate;
    entry["outcome"] = measure::to_stored_json(e.outcome);
    entries.push_back(std::move(entry));
  }
  root["entries"] = std::move(entries);
  return json::write_pretty(root);
}

std::expected<Stored, std::string> from_text(std::string_view text) {
  json::ParseOptions options;
  // With a repeated key it would be unclear which value counts, so such a text is refused.
  options.reject_duplicate_keys = true;
  auto value = json::parse(text, options);
  if (!value) return std::unexpected(value.error().text());
  auto stored = stored_record().read_object(*value);
  if (!stored) return std::unexpected(stored.error().text());
  return std::move(*stored);
}

std::expected<std::optional<Stored>, std::string> load_checked(const std::filesystem::path& path) {
  std::error_code ec;
  // The error code keeps exists from throwing. If the path cannot be examined, the answer is false
  // and the file counts as missing.
  if (!std::filesystem::exists(path, ec)) return std::optional<Stored>{};
  auto text = base::read_file(path);
  if (!text) return std::unexpected(text.error());
  auto stored = from_text(*text);
  if (!stored) return std::unexpected(stored.error());
  return std::optional<Stored>(std::move(*stored));
}

std::optional<Stored> load(const std::filesystem::path& path) {
  auto loaded = load_checked(path);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

std::expected<void, std::string> save(const std::filesystem::path& path, const Stored& stored) {
  if (path.has_parent_path()) {
    if (auto made = base::ensure_private_dir(path.parent_path()); !made) {
      return std::unexpected("dizin: " + made.error());
    }
  }
  std::string text;
  // The text is complete before the temporary file is opened, so an exception here leaves no
  // half-written file behind.
  try {
    text = to_text(stored);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("yazim: ") + e.what());
  }
  std::filesystem::path tmp = path;
  // "encoder_selection.json" becomes "encoder_selection.json.tmp" in the same directory, which
  // keeps the later rename within one file system.
  tmp.replace_extension("json.tmp");
  // Not through a link someone may have left in the directory.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("gecici dosya: " + errno_text());
  std::size_t done = 0;
  // write may accept only part of the data. Of 5000 bytes it might take 4096; the next round then
  // sends the remaining 904 from that offset.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which could overwrite errno.
      std::string err = "gecici dosya: " + errno_text();
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected("gecici dosya: " + errno_text());
  // rename swaps the file atomically, so a reader finds either the old record or the new one,
  // never a mixture.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected("tasima: " + errno_text());
  return {};
}

}  // namespace talvenor::encoder::selection::store
