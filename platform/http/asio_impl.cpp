// The one translation unit that compiles Asio and Beast (the other units include their
// headers only), which keeps their cost out of every other file's build.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
