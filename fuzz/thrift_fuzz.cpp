// The Thrift body reader of processor routes: the input is a request body, read in the
// JSON, binary or compact protocol (picked by the first byte) by a processor that skips
// whatever call it finds. Declared and unknown body lengths are both exercised.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>

#include "mirel/httpserver.hpp"
#include "mirel/mirel.hpp"
#include "platform/http/handler_testing.hpp"

namespace {

using apache::thrift::protocol::TProtocol;

class skipProcessor final : public apache::thrift::TProcessor {
 public:
  bool process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol>, void*) override {
    std::string name;
    apache::thrift::protocol::TMessageType type;
    int32_t seq;
    in->readMessageBegin(name, type, seq);
    in->skip(apache::thrift::protocol::T_STRUCT);
    in->readMessageEnd();
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused calls are logged on standard output, once per input: keep the run quiet.
  int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto processor = std::make_shared<skipProcessor>();
  const mirel::TTYPE kinds[] = {mirel::TtypeJson, mirel::TtypeBinary, mirel::TtypeCompact};
  const uint8_t pick = data[0];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  platform::http::testing::RecordingWriter w;
  platform::http::Request r = platform::http::testing::MakeRequest("POST", "/rpc");
  r.ContentLength = (pick & 0x10) ? -1 : static_cast<int64_t>(body.size());
  r.Body = std::make_shared<platform::http::testing::StringBody>(std::move(body), (pick & 0x20) ? 3 : 1 << 20);
  mirel::processorHandler(w, r, processor, kinds[pick % 3]);
  return 0;
}
