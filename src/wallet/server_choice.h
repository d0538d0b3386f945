// Which chat server every request goes to: the wallet's choice, else the
// environment, else the command-line client's configuration file, else the
// built-in address. Remade from its sources at every use.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wallet/wallet.h"

namespace tolvenmark::wallet {

// The operator's chat server ("identity.encryption@gateway", base58).
inline constexpr std::string_view kDefaultServerAddress =
    "Ay4bTM4pjcdoa1yb1YqcSnFYB4FUF6XW8McA683FqiHC.F98FgpFqmwbBadXeRCc1kNdSpY6ZLJTZhs1bHmQENmDE@"
    "3GEtHo5Vboz4f6eTSpwakg5Ei2bZLHpwfsCp6Eye68eU";

// The stand-in the source carries until a deployment names its chat server:
// it reaches nothing, so it is never offered as the official server.
inline constexpr std::string_view kPlaceholderServerAddress =
    "Ay4bTM4pjcdoa1yb1YqcSnFYB4FUF6XW8McA683FqiHC.F98FgpFqmwbBadXeRCc1kNdSpY6ZLJTZhs1bHmQENmDE@"
    "3GEtHo5Vboz4f6eTSpwakg5Ei2bZLHpwfsCp6Eye68eU";
constexpr bool built_in_server_is_placeholder() {
  return kPlaceholderServerAddress == kDefaultServerAddress;
}

inline constexpr const char* kServerAddressVariable = "KELVO_SERVER_ADDRESS";
inline constexpr const char* kConfigVariable = "KELVO_CONFIG";

// The transport's address check (Transport::validate_address): success, or
// the rejection's text.
using AddressCheck = std::function<std::expected<void, std::string>(std::string_view)>;
using DataDirSource = std::function<std::expected<std::filesystem::path, std::string>()>;

// The address in use for `wallet`. Never fails.
std::string server_addr(const Wallet& wallet, const AddressCheck& check);

// `explicit_address` when it is given and not blank (checked; trimmed), else
// the address in use for the wallet in the data directory.
std::expected<std::string, std::string> resolve_server(
    std::optional<std::string_view> explicit_address,
    const DataDirSource& data_dir,
    const AddressCheck& check);

// Removes Unicode White_Space from both ends of a UTF-8 text.
std::string_view trim_white_space(std::string_view text);

namespace internal {
// The server address the configuration file's text names, when it is valid.
std::optional<std::string> config_file_server(std::string_view text, const AddressCheck& check);
}  // namespace internal

}  // namespace tolvenmark::wallet
