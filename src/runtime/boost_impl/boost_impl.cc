// The compiled parts of Boost.Asio (with its TLS layer) and Boost.Beast, built
// once here: the whole tree defines the two *_SEPARATE_COMPILATION macros, so
// no other file compiles these bodies again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
