// The service that the processor route tests call.
namespace cpp mirel_test

service ProcessorTest {
  string echo(1: string text),
  // The caller's remote address and the value of the named request header, as the
  // handler finds them in the call's HttpContext.
  list<string> whoami(1: string header),
  binary blob(1: binary data),
  oneway void note(1: string text),
}
