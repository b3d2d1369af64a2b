// Sanitizer builds switch task stacks with Boost.Context's ucontext implementation, whose
// switches carry the sanitizers' fiber annotations. Its headers leave one function to the
// library, which the system's Boost.Context (built for its assembly switch) does not
// carry: the thread's current activation record, defined here. Built only with
// QUARN_SANITIZE.
#include <boost/context/fiber.hpp>

#if !defined(BOOST_USE_UCONTEXT)
#error "only for builds with BOOST_USE_UCONTEXT"
#endif

namespace boost::context::detail {

fiber_activation_record*& fiber_activation_record::current() noexcept {
  // The thread's own context, made the first time the thread switches.
  thread_local fiber_activation_record threadContext;
  thread_local fiber_activation_record* current = &threadContext;
  return current;
}

}  // namespace boost::context::detail
