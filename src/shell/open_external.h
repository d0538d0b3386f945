// Hands an http(s) URL to the desktop's URL opener.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolvenmark::shell {

// Starts `xdg-open URL` without a shell and returns once it has started.
std::expected<void, std::string> open_external(std::string_view url);

}  // namespace tolvenmark::shell
