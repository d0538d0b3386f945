// The page's storage commands: the conversation vault and pending list on
// the runtime's blocking pool, and the clearing of the web view's own data.
// The dispatcher supplies the resolved data directory and the pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"

namespace tolvenmark::vault::commands {

using Json = nlohmann::ordered_json;
// A command's answer: the JSON value for the page, or the failure text.
using Answer = std::expected<Json, std::string>;
// The result of data_dir for the calling application.
using DataDir = std::expected<std::filesystem::path, std::string>;

boost::asio::awaitable<Answer> vault_list(runtime::BlockingPool& pool, DataDir dir);
// The stored session, or null.
boost::asio::awaitable<Answer> vault_load(runtime::BlockingPool& pool, DataDir dir, std::string id);
// The saved conversation's Meta; `updated` absent stamps the current time.
boost::asio::awaitable<Answer> vault_save(runtime::BlockingPool& pool,
                                          DataDir dir,
                                          Json session,
                                          std::optional<std::uint64_t> updated);
boost::asio::awaitable<Answer> vault_remove(runtime::BlockingPool& pool,
                                            DataDir dir,
                                            std::string id);
boost::asio::awaitable<Answer> pending_load(runtime::BlockingPool& pool, DataDir dir);
boost::asio::awaitable<Answer> pending_save(runtime::BlockingPool& pool, DataDir dir, Json list);

// Asks the web view to clear all of its browsing data; `done` runs once,
// on any thread (WebView::clear_browsing_data).
using ClearBrowsingData =
    std::function<void(std::function<void(std::expected<void, std::string>)> done)>;
// Null once the shell has taken the request, or the shell's failure text.
boost::asio::awaitable<Answer> vault_purge_webdata(ClearBrowsingData clear);

}  // namespace tolvenmark::vault::commands
