// The example service: a few calls that show a Thrift service on processor routes, one of
// which answers from the HTTP request that carried it.
namespace cpp example
namespace py example_echo

// Who made the call, as the server saw the HTTP request.
struct Caller {
  1: string remoteAddr,
  // The value of the request header asked for; empty when the request had none.
  2: string header,
  // The connection id of the request's context.
  3: i64 connectionId,
}

exception Refused {
  1: string reason,
}

service Echo {
  string echo(1: string text),
  Caller whoami(1: string header),
  // Refused when the sum does not fit in 32 bits.
  i32 add(1: i32 a, 2: i32 b) throws (1: Refused refused),
}
