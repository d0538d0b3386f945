// The environment rule, APP_VER and the progress event.
#include "shell/startup.h"

#include <cstdlib>
#include <mutex>

namespace tolvenmark::shell {
namespace {

std::once_flag g_app_ver_once;
std::optional<std::string> g_app_ver;
std::mutex g_app_ver_mutex;

}  // namespace

void prepare_environment() {
  if (std::getenv("APPIMAGE") == nullptr)
    return;
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    setenv(name, "1", /*overwrite=*/0);
  }
}

void set_app_ver(std::string_view version) {
  std::call_once(g_app_ver_once, [&] {
    std::lock_guard l(g_app_ver_mutex);
    g_app_ver = std::string(version);
  });
}

std::optional<std::string> app_ver() {
  std::lock_guard l(g_app_ver_mutex);
  return g_app_ver;
}

std::string app_ver_or_default() {
  return app_ver().value_or("0.0.0");
}

Json phase_event(std::string_view step, std::string_view detail) {
  Json j = Json::object();
  j["step"] = step;
  j["detail"] = detail;
  return j;
}

}  // namespace tolvenmark::shell
