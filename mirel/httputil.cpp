#include "mirel/httputil.hpp"

#include <boost/context/detail/exception.hpp>

#include <array>
#include <cstring>

#include "kettrin/util/util.hpp"
#include "platform/websocket/websocket.hpp"
#include "scrollan/logging/logging.hpp"

namespace mirel {

namespace {

std::atomic<int64_t> connSeq{0};

}  // namespace

// Made on first use rather than by a static initialiser: the logging library's own
// process-wide state lives in another translation unit, whose initialisation order
// relative to this one is unspecified.
scrollan::logging::Logging& Logger() {
  // Never destroyed: io threads may still report faults while the process exits.
  static std::shared_ptr<scrollan::logging::Logging>* logger = [] {
    auto* l = new std::shared_ptr<scrollan::logging::Logging>(scrollan::logging::NewLogger());
    (*l)->SetFormat(scrollan::logging::FmtDate | scrollan::logging::FmtTime | scrollan::logging::FmtMicroseconds);
    (*l)->SetLevel(scrollan::logging::LevelError);
    return l;
  }();
  return **logger;
}

void logFault(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const boost::context::detail::forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    Logger().Error(std::string(e.what()));
  } catch (const std::string& s) {
    Logger().Error(s);
  } catch (const char* s) {
    Logger().Error(std::string(s ? s : "<nil>"));
  } catch (...) {
    Logger().Error(std::string("unknown fault"));
  }
}

kettrin::Error Websocket::Close() {
  auto conn = Conn;
  if (!conn) return kettrin::Error("mirel: websocket has no connection");
  return conn->Close();
}

void Websocket::_onErrorChan() {
  myRecover([this] {
    if (!Error || !_OnError || _doErrorFunc.load(std::memory_order_acquire)) return;
    std::lock_guard lock(*_mutex);
    if (!_doErrorFunc.load(std::memory_order_relaxed)) {
      _doErrorFunc.store(true, std::memory_order_release);
      _OnError(*this);
    }
  });
}

std::shared_ptr<Websocket> NewWebsocket(int64_t id) { return std::make_shared<Websocket>(id); }

int64_t nextSeq() { return connSeq.fetch_add(1, std::memory_order_relaxed) + 1; }

int64_t wsIdFrom(uint32_t crc, int64_t seq) {
  // The low half is the sequence number's low 32 bits read as signed and sign-extended, so
  // a set bit 31 fills the high half with ones and the CRC drops out.
  auto low = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(seq))));
  auto v = static_cast<int64_t>((static_cast<uint64_t>(crc) << 32) | low);
  if (v >= 0 || v == INT64_MIN) return v;
  return -v;
}

int64_t wsId(int64_t seq) {
  std::array<uint8_t, 16> b;
  auto r = kettrin::Int64ToBytes(kettrin::RandId());
  auto now = kettrin::Int64ToBytes(kettrin::UnixNano());
  std::memcpy(b.data(), r.data(), 8);
  std::memcpy(b.data() + 8, now.data(), 8);
  return wsIdFrom(kettrin::CRC32(b), seq);
}

namespace {

// A request's facts and its connection record in one allocation: a context is made for every
// request a hook sees, and each allocation showed in its cost. Either handle keeps both.
struct InfoAndRecord {
  explicit InfoAndRecord(int64_t id) : ws(id) {}
  HttpInfo info;
  Websocket ws;
};

}  // namespace

std::shared_ptr<HttpContext> newHttpContext(platform::http::ResponseWriter* w,
                                            std::shared_ptr<platform::http::Request> r) {
  auto both = std::make_shared<InfoAndRecord>(wsId(nextSeq()));
  std::shared_ptr<HttpInfo> info(both, &both->info);
  info->Path = r->Url.Path;
  info->Uri = r->RequestURI;
  info->Method = r->Method;
  info->Host = r->Host;
  info->RemoteAddr = r->RemoteAddr;
  info->UserAgent = r->Header->Get("User-Agent");
  info->Referer = r->Header->Get("Referer");
  info->Header = r->Header;

  auto ctx = std::make_shared<HttpContext>();
  ctx->WS = std::shared_ptr<Websocket>(both, &both->ws);
  ctx->w = w;
  ctx->r = std::move(r);
  ctx->ReqInfo = std::move(info);
  return ctx;
}

std::shared_ptr<HttpContext> newHttpContext(platform::http::ResponseWriter* w, platform::http::Request& r) {
  // Borrowed: the request outlives the hook call it is made for.
  return newHttpContext(w, std::shared_ptr<platform::http::Request>(std::shared_ptr<void>(), &r));
}

}  // namespace mirel
