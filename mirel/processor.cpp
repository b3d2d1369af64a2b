#include "mirel/processor.hpp"

#include <thrift/TConfiguration.h>
#include <thrift/TProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mirel/httpserver.hpp"
#include "mirel/mirel.hpp"
#include "scrollan/logging/logging.hpp"

namespace mirel {

namespace http = platform::http;
using apache::thrift::TConfiguration;
using apache::thrift::TConnectionInfo;
using apache::thrift::TProcessor;
using apache::thrift::TProcessorFactory;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolFactory;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

// A stream transport over the request body and the response writer. Reads pull from the
// body as it arrives, through a buffer that only grows with bytes actually received; writes
// collect the reply until the processor flushes it into the response.
class httpTransport : public apache::thrift::transport::TVirtualTransport<httpTransport> {
 public:
  // knownSize: what the protocol may count on reading at most (see knownMessageSize), or
  // -1 for the configuration's limit.
  httpTransport(std::shared_ptr<TConfiguration> config, http::Body& body, int64_t knownSize,
                http::ResponseWriter& w, const CallContext* call)
      : TVirtualTransport(std::move(config)), _body(body), _w(w), _call(call) {
    if (knownSize >= 0 && knownSize <= getMaxMessageSize()) updateKnownMessageSize(static_cast<long>(knownSize));
  }

  const CallContext* call() const { return _call; }

  bool isOpen() const override { return true; }

  uint32_t read(uint8_t* buf, uint32_t len) {
    if (len == 0) return 0;
    if (available() == 0 && !fill(1)) return 0;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(len, available()));
    std::memcpy(buf, _rbuf.data() + _rpos, n);
    _rpos += n;
    countConsumedMessageBytes(n);
    return n;
  }

  // Two kinds of caller: one that brings its own buffer only peeks for a fast path and
  // copes with null; one without a buffer (a string body) needs exactly *len bytes and
  // would otherwise allocate *len bytes up front, so for it the bytes are gathered here
  // as they arrive, and a body that ends first is the end of the stream.
  const uint8_t* borrow(uint8_t* buf, uint32_t* len) {
    if (available() < *len) {
      if (buf != nullptr) return nullptr;
      checkReadBytesAvailable(*len);
      while (available() < *len) {
        if (!fill(*len)) throw TTransportException(TTransportException::END_OF_FILE, "No more data to read.");
      }
    }
    *len = static_cast<uint32_t>(std::min<size_t>(available(), std::numeric_limits<uint32_t>::max()));
    return reinterpret_cast<const uint8_t*>(_rbuf.data() + _rpos);
  }

  void consume(uint32_t len) {
    if (len > available()) throw TTransportException(TTransportException::BAD_ARGS, "consume did not follow a borrow.");
    _rpos += len;
    countConsumedMessageBytes(len);
  }

  void write(const uint8_t* buf, uint32_t len) { _wbuf.append(reinterpret_cast<const char*>(buf), len); }

  void flush() override {
    if (_wbuf.empty()) return;
    auto [n, err] = _w.Write(_wbuf);
    _wbuf.clear();
    if (err) throw TTransportException(TTransportException::UNKNOWN, err.Text());
    (void)n;
  }

 private:
  static constexpr size_t kChunk = 4096;

  size_t available() const { return _rend - _rpos; }

  // One read from the body, making room for `want` unread bytes in all. The buffer at most
  // doubles per read, so its size follows the bytes received, not the size asked for.
  bool fill(size_t want) {
    if (_eof) return false;
    if (_rpos == _rend) {
      _rpos = _rend = 0;
    } else if (_rpos > 0 && _rend == _rbuf.size()) {
      std::memmove(_rbuf.data(), _rbuf.data() + _rpos, _rend - _rpos);
      _rend -= _rpos;
      _rpos = 0;
    }
    if (_rend == _rbuf.size()) {
      size_t grown = std::max(kChunk, std::min(want, 2 * _rbuf.size()));
      _rbuf.resize(std::max(grown, _rbuf.size() + 1));
    }
    for (;;) {
      auto [n, err] = _body.Read(std::span<char>(_rbuf.data() + _rend, _rbuf.size() - _rend));
      _rend += n;
      if (err == kettrin::EOF_()) {
        _eof = true;
      } else if (err && n == 0) {
        throw TTransportException(TTransportException::UNKNOWN, err.Text());
      }
      if (n > 0 || _eof) return n > 0;
    }
  }

  http::Body& _body;
  http::ResponseWriter& _w;
  const CallContext* _call;
  std::vector<char> _rbuf;
  size_t _rpos = 0;
  size_t _rend = 0;
  bool _eof = false;
  std::string _wbuf;
};

// A body read whole beforehand: its bytes, then the error that ended the read (or the end).
class bufferedBody final : public http::Body {
 public:
  bufferedBody(std::string bytes, kettrin::Error end) : _bytes(std::move(bytes)), _end(std::move(end)) {}
  std::pair<size_t, kettrin::Error> Read(std::span<char> dst) override {
    if (dst.empty()) return {0, {}};
    if (_pos == _bytes.size()) return {0, _end};
    size_t n = std::min(dst.size(), _bytes.size() - _pos);
    std::memcpy(dst.data(), _bytes.data() + _pos, n);
    _pos += n;
    return {n, {}};
  }
  kettrin::Error Close() override { return {}; }
  size_t size() const { return _bytes.size(); }

 private:
  std::string _bytes;
  size_t _pos = 0;
  kettrin::Error _end;
};

// Reads a body of unknown length whole, up to one byte past the message limit (a call
// longer than that fails on its own). Memory follows the bytes received.
std::shared_ptr<bufferedBody> readWhole(http::Body& body, int64_t limit) {
  std::string bytes;
  kettrin::Error end;
  char chunk[16 << 10];
  while (static_cast<int64_t>(bytes.size()) <= limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof chunk, limit + 1 - static_cast<int64_t>(bytes.size())));
    auto [n, err] = body.Read(std::span<char>(chunk, want));
    bytes.append(chunk, n);
    if (err) {
      end = err;
      break;
    }
  }
  if (!end && static_cast<int64_t>(bytes.size()) > limit) end = kettrin::EOF_();
  return std::make_shared<bufferedBody>(std::move(bytes), std::move(end));
}

// The largest string a call can carry: no more than its body, when the body's length is
// declared. Zero would mean "no limit" to the protocols, hence at least 1.
int32_t stringLimit(int64_t declaredLength, TConfiguration& config) {
  int64_t limit = config.getMaxMessageSize();
  if (declaredLength >= 0) limit = std::min(limit, declaredLength);
  return static_cast<int32_t>(std::max<int64_t>(limit, 1));
}

// A declared body length bounds every size a call can declare: as the transport's known
// message size it makes the protocols refuse oversized containers before allocating them.
// The compact protocol checks a string's length against what is left only after it has
// consumed the string, so the string counts twice there.
int64_t knownMessageSize(int64_t declaredLength, TTYPE ttype) {
  if (declaredLength < 0) return -1;
  return ttype == TtypeCompact ? 2 * declaredLength : declaredLength;
}

std::shared_ptr<TProtocolFactory> protocolFactory(TTYPE ttype, int32_t stringLimit) {
  switch (ttype) {
    case TtypeJson:
      return std::make_shared<apache::thrift::protocol::TJSONProtocolFactory>();
    case TtypeBinary:
      return std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>(stringLimit, 0, false, true);
    case TtypeCompact:
      return std::make_shared<apache::thrift::protocol::TCompactProtocolFactory>(stringLimit, 0);
    default:
      return nullptr;
  }
}

kettrin::Error runCall(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<TProcessor>& processor,
                       TTYPE ttype) {
  auto config = std::make_shared<TConfiguration>();
  // The compact protocol sets aside room for a string as soon as it has read the string's
  // declared length, checked only against the string limit: a body of unknown length would
  // let a few bytes claim the whole message limit, 100 MB (committed at once on Windows, or
  // on Linux with overcommit off). Such a body is read whole first, so that its length
  // bounds what a call may declare, as a declared length does.
  int64_t length = r.ContentLength;
  std::shared_ptr<bufferedBody> whole;
  if (ttype == TtypeCompact && length < 0) {
    whole = readWhole(*r.Body, config->getMaxMessageSize());
    length = static_cast<int64_t>(whole->size());
  }
  auto factory = protocolFactory(ttype, stringLimit(length, *config));
  if (!factory) return kettrin::Error("mirel: unknown protocol kind " + std::to_string(ttype));
  CallContext call(newHttpContext(&w, r));
  auto transport = std::make_shared<httpTransport>(config, whole ? *whole : *r.Body, knownMessageSize(length, ttype),
                                                   w, &call);
  std::shared_ptr<TProtocol> protocol = factory->getProtocol(transport);
  try {
    if (!processor->process(protocol, protocol, &call)) {
      return kettrin::Error("thrift: the processor could not handle the call");
    }
  } catch (const std::exception& e) {
    // Thrift's own exceptions derive from std::exception; a coroutine's forced unwind does
    // not, and passes through as it must.
    return kettrin::Error(e.what());
  }
  return {};
}

class perCallProcessor : public TProcessor {
 public:
  explicit perCallProcessor(std::shared_ptr<TProcessorFactory> factory) : _factory(std::move(factory)) {}

  bool process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol> out, void* connectionContext) override {
    TConnectionInfo info{in, out, in->getTransport()};
    std::shared_ptr<TProcessor> p = _factory->getProcessor(info);
    if (!p) throw apache::thrift::TException("thrift: the processor factory made no processor");
    if (auto h = getEventHandler()) p->setEventHandler(h);
    return p->process(in, out, connectionContext);
  }

 private:
  std::shared_ptr<TProcessorFactory> _factory;
};

}  // namespace

void processorHandler(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<TProcessor>& processor,
                      TTYPE ttype) {
  kettrin::Error err = runCall(w, r, processor, ttype);
  if (err) Logger().Error("processorHandler Error:", err);
}

const CallContext* CallContextOf(const TTransport* transport) {
  auto* t = dynamic_cast<const httpTransport*>(transport);
  return t ? t->call() : nullptr;
}

const CallContext* CallContextOf(const TConnectionInfo& info) {
  if (info.transport) {
    if (const CallContext* c = CallContextOf(info.transport.get())) return c;
  }
  if (info.input) return CallContextOf(info.input->getTransport().get());
  return nullptr;
}

std::shared_ptr<HttpContext> HttpContextOf(const TConnectionInfo& info) {
  const CallContext* c = CallContextOf(info);
  return c ? c->Value(kHttpContextKey) : nullptr;
}

std::shared_ptr<TProcessor> NewPerCallProcessor(std::shared_ptr<TProcessorFactory> factory) {
  if (!factory) throw std::invalid_argument("mirel: NewPerCallProcessor needs a processor factory");
  return std::make_shared<perCallProcessor>(std::move(factory));
}

void Mirel::AddProcessor(const std::string& pattern, std::shared_ptr<TProcessor> processor) {
  _addProcessor(pattern, std::move(processor), TtypeJson);
}

void Mirel::AddBinaryProcessor(const std::string& pattern, std::shared_ptr<TProcessor> processor) {
  _addProcessor(pattern, std::move(processor), TtypeBinary);
}

void Mirel::AddCompactProcessor(const std::string& pattern, std::shared_ptr<TProcessor> processor) {
  _addProcessor(pattern, std::move(processor), TtypeCompact);
}

}  // namespace mirel
