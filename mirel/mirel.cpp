#include "mirel/mirel.hpp"

#include <stdexcept>

#include "mirel/httpserver.hpp"
#include "platform/http/files/files.hpp"
#include "scrollan/logging/logging.hpp"

namespace mirel {

namespace http = platform::http;

namespace {

void checkPattern(const std::string& pattern) {
  if (pattern.empty() || pattern[0] != '/') {
    throw std::invalid_argument("pattern error,[" + pattern + "] must begin with '/'");
  }
}

// The dispatch relies on both maps being there, and on a suffix handler once a suffix is.
void checkFilter(const stub& s) {
  const Filter* f = s._filter.get();
  if (!f) return;
  // Tested first because the next check calls Len() through suffixMap.
  if (!f->suffixMap || !f->matchMap) {
    throw std::invalid_argument("mirel: route [" + s._pattern + "] has a filter without its maps");
  }
  if (f->suffixMap->Len() > 0 && !f->suffixHandler) {
    throw std::invalid_argument("mirel: route [" + s._pattern + "] has suffixes but no suffix handler");
  }
}

// An HTTP method is a token: visible ASCII without separators.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  // Unsigned, so bytes above 0x7f compare as large values. What passes is 0x21 to 0x7e minus the
  // separators: GET is accepted, GET/ is not.
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

stub newStub(std::string pattern, std::string dir, std::shared_ptr<Filter> filter, HandlerFunc handler,
             std::shared_ptr<apache::thrift::TProcessor> processor, TTYPE ttype) {
  // Must come before the return, which moves pattern away.
  checkPattern(pattern);
  return stub{std::move(pattern), std::move(dir), std::move(filter), std::move(handler), std::move(processor), ttype};
}

Mirel::Mirel() : Server(std::make_shared<http::Server>()), _serverMux(std::make_shared<http::ServeMux>()) {
  // Server and this object share one mux, so routes mounted later in _Handle reach the server
  // without setting Handler again.
  Server->Handler = _serverMux;
}

std::shared_ptr<Mirel> NewMirel() { return std::make_shared<Mirel>(); }

void Mirel::checkOpen(std::string_view what, std::string_view pattern) const {
  if (_started.load(std::memory_order_acquire)) {
    throw std::logic_error("mirel: " + std::string(what) + " [" + std::string(pattern) +
                           "] refused: the server has already started");
  }
}

void Mirel::HandleStatic(const std::string& pattern, const std::string& dir, HttpContextFunc hook) {
  HandleStaticFilter(pattern, dir, nullptr, std::move(hook));
}

void Mirel::HandleStaticFilter(const std::string& pattern, const std::string& dir, std::shared_ptr<Filter> filter,
                               HttpContextFunc hook) {
  checkOpen("static route", pattern);
  HandlerFunc handler;
  // An empty hook leaves handler empty; wrapping it would give a non-empty handler that throws
  // std::bad_function_call when run.
  if (hook) {
    handler = [hook = std::move(hook)](http::ResponseWriter& w, http::Request& r) { hook(newHttpContext(&w, r)); };
  }
  AddStaticHandler(newStub(pattern, dir, std::move(filter), std::move(handler), nullptr, 0));
}

void Mirel::Handle(const std::string& pattern, HttpContextFunc hook, std::shared_ptr<Filter> filter) {
  checkOpen("hook route", pattern);
  // Checked before wrapping, since the lambda below is never empty and would pass the handler
  // check in HandleFunc.
  if (!hook) throw std::invalid_argument("mirel: hook route [" + pattern + "] needs a hook");
  HandleFunc(
      pattern,
      [hook = std::move(hook)](http::ResponseWriter& w, http::Request& r) { hook(newHttpContext(&w, r)); },
      std::move(filter));
}

void Mirel::HandleFunc(const std::string& pattern, HandlerFunc handler, std::shared_ptr<Filter> filter) {
  checkOpen("hook route", pattern);
  if (!handler) throw std::invalid_argument("mirel: hook route [" + pattern + "] needs a handler");
  AddHandler(newStub(pattern, "", std::move(filter), std::move(handler), nullptr, 0));
}

void Mirel::AddStaticHandler(stub s) {
  checkOpen("static route", s._pattern);
  checkPattern(s._pattern);
  checkFilter(s);
  _staticHandlers.push_back(std::move(s));
}

void Mirel::AddHandler(stub s) {
  checkOpen("hook route", s._pattern);
  checkPattern(s._pattern);
  checkFilter(s);
  _handlers.push_back(std::move(s));
}

// Accepts a route without a handler as well; _Handle passes over it when mounting.
void Mirel::AddWebsocketHandler(wsStub s) {
  checkOpen("websocket route", s._pattern);
  checkPattern(s._pattern);
  _wss.push_back(std::move(s));
}

void Mirel::_addProcessor(const std::string& pattern, std::shared_ptr<apache::thrift::TProcessor> processor,
                          TTYPE ttype) {
  checkOpen("processor route", pattern);
  if (!processor) throw std::invalid_argument("mirel: processor route [" + pattern + "] needs a processor");
  if (ttype != TtypeJson && ttype != TtypeBinary && ttype != TtypeCompact) {
    throw std::invalid_argument("mirel: processor route [" + pattern + "] has an unknown protocol kind " +
                                std::to_string(ttype));
  }
  // newStub checks the pattern, and without a filter there is nothing for checkFilter to do, so
  // the stub goes straight into its list.
  _processors.push_back(newStub(pattern, "", nullptr, nullptr, std::move(processor), ttype));
}

// One limit serves all stub routes, whatever the order of calls, because mount reads _maxBytes
// only at start.
void Mirel::SetMaxBytes(int64_t n) {
  checkOpen("body limit", std::to_string(n));
  _maxBytes = n;
}

void Mirel::SetMethod(const std::string& pattern, const std::string& method) {
  checkOpen("method pin", pattern);
  checkPattern(pattern);
  if (!isToken(method)) throw std::invalid_argument("mirel: method pin [" + pattern + "] needs an HTTP method");
  // A second pin for the same pattern replaces the first, and the method keeps the case it was
  // given in.
  _methodpattern[pattern] = method;
}

void Mirel::mount(const stub& s, std::shared_ptr<http::Handler> staticHandler) {
  if (s._filter) s._filter->_freeze();
  auto h = std::make_shared<httpHandler>(_maxBytes, s, std::move(staticHandler), this);
  if (s._pattern.empty()) {
    _serverMux->Handle(s._pattern, h);  // refused by the route table
    return;
  }
  // With pattern "/", a request for /docs/a.html reaches the handler as docs/a.html.
  _serverMux->Handle(s._pattern, http::StripPrefix(s._pattern, h));
}

void Mirel::_Handle() {
  // Raised before the loops, so a later registration throws instead of growing a list that is
  // being walked.
  _started.store(true, std::memory_order_release);
  for (const auto& s : _processors) mount(s, nullptr);
  for (const auto& s : _handlers) mount(s, nullptr);
  for (const auto& s : _staticHandlers) mount(s, http::FileServer(s._dir));
  for (const auto& ws : _wss) {
    // Mounted without StripPrefix, so these handlers are given the full request path.
    if (ws._handler) _serverMux->Handle(ws._pattern, ws._handler);
  }
}

void Mirel::SetOnListening(ListeningFunc hook) {
  checkOpen("listening hook", "");
  _onListening = std::move(hook);
}

kettrin::Error Mirel::HttpStart(const std::string& addr) {
  _Handle();
  Server->Addr = addr;
  kettrin::Error err;
  if (!_onListening) {
    err = Server->ListenAndServe();
  } else {
    // Bound here rather than inside the server, so the hook runs between bind and serve.
    auto [listener, lerr] = http::Listen("tcp", addr);
    // Copied to the outer err so that a failed bind reaches the log line and the return below.
    err = lerr;
    if (!err) {
      _onListening(listener->Addr());
      err = Server->Serve(listener);
      (void)listener->Close();
    }
  }
  if (err) Logger().Error("mirel start error:", err);
  return err;
}

kettrin::Error Mirel::HttpStartTlsBytes(const std::string& addr, std::string_view certPEM, std::string_view keyPEM) {
  _Handle();
  Server->Addr = addr;
  auto config = std::make_shared<http::TLSConfig>();
  auto [cert, err] = http::X509KeyPair(certPEM, keyPEM);
  // A bad key pair ends the start before a port is bound, but _Handle has already closed
  // registration.
  if (err) return err;
  config->NextProtos.push_back("http/1.1");
  config->Certificates.push_back(std::move(cert));
  // Replaces a config set earlier through TLSConfig; the server and the TLS listener share this
  // one.
  TLSConfig(config);
  auto [listener, lerr] = http::Listen("tcp", addr);
  if (lerr) return lerr;
  if (_onListening) _onListening(listener->Addr());
  auto tlsListener = http::NewTLSListener(listener, config);
  kettrin::Error serr = Server->Serve(tlsListener);
  (void)tlsListener->Close();
  return serr;
}

void Mirel::TLSConfig(std::shared_ptr<http::TLSConfig> config) { Server->TLSConfig = std::move(config); }

kettrin::Error Mirel::Close() {
  if (!Server) return {};
  return Server->Close();
}

kettrin::Error Mirel::Shutdown(std::chrono::milliseconds grace) {
  if (!Server) return {};
  return Server->Shutdown(grace);
}

}  // namespace mirel
