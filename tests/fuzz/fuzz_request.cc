// Raw request bytes through the framing and admission, as a connection reads them: where the head
// ends, the request line and fields, the verdict (status and route), the Content-Length rules and
// the JSON body that follows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "agent/settings/config.h"
#include "agent/http/http.h"
#include "agent/render/render.h"
#include "agent/http/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent;
  static const std::vector<std::string> patterns = default_origins();
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const HeadFraming f = frame_head(received);
  if (f.state != HeadFraming::State::complete) return 0;
  if (f.end > received.size() || f.end < f.skipped) std::abort();
  const auto parsed = parse_head(received.substr(f.skipped, f.end - f.skipped));
  const auto* head = std::get_if<RequestHead>(&parsed);
  if (head == nullptr) return 0;
  const RequestVerdict v = judge(*head, 9876, patterns);
  const int status = verdict_status(v);
  // A route runs only for an admitted GET or POST on a path of the table.
  if (v.verdict == Verdict::route && status != 0) std::abort();
  if (v.path.empty()) std::abort();  // route_path gives "/" for nothing
  try {
    const long long length = body_length(head->content_length);
    if (length > 0 && static_cast<std::size_t>(length) <= size - f.end) {
      parse_body(received.substr(f.end, static_cast<std::size_t>(length)));
    }
  } catch (const PayloadError&) {
  } catch (const std::runtime_error&) {  // a Content-Length that is no number
  }
  return 0;
}
