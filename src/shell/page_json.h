// Reading the JSON text the web view makes of the page's command arguments.
#pragma once

#include <string_view>

#include "shell/app.h"

namespace tolvenmark::shell {

// A page string may hold a lone UTF-16 surrogate (a cut emoji, say), which the
// web view writes as an escape such as "\ud83d" that no JSON reader accepts;
// each such escape is read as U+FFFD, so one odd character does not lose a
// whole command's arguments. Text that is not JSON comes back discarded.
Json read_page_json(std::string_view text);

}  // namespace tolvenmark::shell
