/*
 * Builds the raw-body request by which the page hands over a file: the bytes are the payload, the
 * name travels base64-encoded in a header, and further headers follow it.
 */
#include "downloads_fixture.hpp"

#include "util/crypto.hpp"

namespace zt {

CommandReply DownloadsTest::call_bytes(const std::string& command, const std::string& name, const std::string& bytes,
                                       std::vector<std::pair<std::string, std::string>> extra_headers) {
  CommandRequest request;
  request.command = command;
  request.payload = zelvo::framework::Bytes(bytes.begin(), bytes.end());
  request.headers = {{"x-zelvo-default-name", zelvo::util::base64_encode(zelvo::util::as_bytes(name))}};
  for (auto& header : extra_headers) request.headers.push_back(std::move(header));
  return call_command(table, *app, std::move(request));
}

}  // namespace zt
