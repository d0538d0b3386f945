// The compiled part of Boost.URL (Debian ships it header-only). Other areas that
// use Boost.URL link this library instead of compiling it a second time.
#include <boost/url/src.hpp>
