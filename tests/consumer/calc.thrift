// The Thrift consumer's service.
namespace cpp calc

exception Overflow {
  1: string why,
}

service Calc {
  i32 add(1: i32 a, 2: i32 b) throws (1: Overflow overflow),
  // The address the server saw the call come from.
  string caller(),
}
