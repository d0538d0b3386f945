// Pieces of process start-up that are plain functions: the environment rule,
// the application version, and the progress sink's event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace tolvenmark::shell {

inline constexpr std::string_view kProductName = "Tolvenmark";
inline constexpr std::string_view kVersion = "0.4.6";

// With APPIMAGE set, the two web-view switches default to "1".
void prepare_environment();

// APP_VER: set once; later calls keep the first value.
void set_app_ver(std::string_view version);
std::optional<std::string> app_ver();
// The version for requests, "0.0.0" while unset.
std::string app_ver_or_default();

// The payload of "mixnet-phase" from the progress sink: exactly step, detail.
Json phase_event(std::string_view step, std::string_view detail);

}  // namespace tolvenmark::shell
