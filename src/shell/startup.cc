// The environment rule, APP_VER and the progress event.
#include "shell/startup.h"

#include <cstdlib>

#include "transport/transport.h"

namespace tolvenmark::shell {

void prepare_environment() {
  if (std::getenv("APPIMAGE") == nullptr)
    return;
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    setenv(name, "1", /*overwrite=*/0);
  }
}

// The one value lives with the transport, which stamps it into requests.
void set_app_ver(std::string_view version) {
  transport::set_app_ver(version);
}

std::optional<std::string> app_ver() {
  return transport::app_ver();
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
