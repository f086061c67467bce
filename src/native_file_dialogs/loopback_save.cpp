/*
 * Fetches a file over HTTP from a listener on this machine and stores it through a staging file. A
 * caller first passes the address through require_loopback_url, because stream_url_to_path does
 * not repeat that check. The transfer then calls back into a sink that creates the staging file
 * and appends each piece, and only a completed transfer is moved to its final name. The log
 * archive helpers supply a folder and a file name for such a save.
 */
#include "native_file_dialogs/loopback_save.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "loopback_http/stream.hpp"
#include "native_file_dialogs/save_layer.hpp"
#include "util/os_error.hpp"
#include "util/user_dirs.hpp"
#include "web_url/address_class.hpp"

namespace zelvo::native_file_dialogs {

namespace {

inline constexpr const char* kLogArchiveFallbackName = "zelvo-logs.zip";

std::string download_failed(std::string_view why) { return fmt::format(fmt::runtime(kDownloadFailed), why); }

}  // namespace

Result<web_url::Url> require_loopback_url(std::string_view text) {
  auto url = web_url::Url::parse(text);
  // A URL without a host is refused here, which is what allows the next check to dereference it.
  if (!url || url->scheme() != "http" || url->includes_credentials() || !url->host()) return err(kOnlyLocalHttp);
  if (!web_url::host_is_loopback(*url->host())) return err(kOnlyLocalHttp);
  return std::move(*url);
}

Result<fs::path> stream_url_to_path(const StreamSettings& settings, const web_url::Url& url,
                                    const fs::path& destination, const std::optional<std::string>& bearer_token,
                                    FinalRename rename) {
  loopback_http::StreamRequest request;
  request.url = url.href();
  request.connect_timeout = settings.connect_timeout;
  request.read_timeout = settings.read_timeout;
  if (bearer_token) request.headers.emplace_back("Authorization", "Bearer " + *bearer_token);
  // Every save needs this user's own listener, not only one with a bearer
  // token: a library file's address carries its ticket, and another local
  // user holding the backend's port (ours stopped, or listening on the
  // other loopback address only) would take the ticket and choose the
  // bytes written over the file the user picked.
  request.require_own_listener = true;

  // Filled by the sink's begin step, so a request that ends before it leaves no file behind. On
  // the error returns below, dropping this object deletes a partial file.
  std::optional<StagedFile> staged;
  loopback_http::StreamSink sink;
  sink.begin = [&]() -> Status {
    staged.emplace(ZTRY(staged_temp_file(destination)));
    return ok();
  };
  // Relies on begin having succeeded: before that there is no staged file to write to.
  sink.piece = [&](std::string_view piece) -> Status { return staged->write(piece); };

  const auto outcome = loopback_http::stream_get(request, sink);
  using Kind = loopback_http::StreamOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Transport: return err(download_failed(outcome.message));
    case Kind::Status: return err(fmt::format(fmt::runtime(kDownloadStatus), outcome.status));
    // The staging steps already word their errors for the user, so the message gets no "Download
    // failed" prefix.
    case Kind::Sink: return err(outcome.message);
    case Kind::Done: break;
  }
  // Tries the destination itself first, so the returned path differs from it only when that name
  // was taken.
  if (rename == FinalRename::NoReplace)
    return persist_under_free_name(*staged, destination.parent_path(), destination.filename().native());
  ZTRY_STATUS(staged->persist());
  return destination;
}

Result<fs::path> log_archive_directory() {
  const auto folder = ZTRY(util::download_dir_or_home());
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(folder, ec);
  if (ec) return err(fmt::format(fmt::runtime(kPrepareFailed), path_text(folder), util::os_error_text(ec)));
  return folder;
}

// Backslash and colon count as separators too: "C:\logs\run.zip" and "C:run.zip" both give
// "run.zip". The suffix test is case-sensitive, so "RUN.ZIP" gets the fallback name, as does
// ".zip" for its leading dot.
std::string log_archive_file_name(std::string_view requested) {
  std::string_view name = requested;
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  const bool acceptable = !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos &&
                          name.front() != '.' && name.size() >= 4 && name.ends_with(".zip");
  return acceptable ? std::string(name) : std::string(kLogArchiveFallbackName);
}

}  // namespace zelvo::native_file_dialogs
