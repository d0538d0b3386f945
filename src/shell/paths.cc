// Data directory and the entity-model lookup.
#include "shell/paths.h"

#include <cstdlib>
#include <system_error>

namespace tolvenmark::shell {

std::expected<std::filesystem::path, std::string> data_dir(const App& app) {
  return app.app_data_dir();
}

std::optional<std::pair<std::filesystem::path, std::filesystem::path>> smart_paths(const App& app) {
  // A directory that cannot be determined is passed over, so one failure still leaves the other to
  // be searched.
  for (auto base : {app.resource_dir(), app.app_data_dir()}) {
    if (!base)
      continue;
    auto model = *base / "models/gliner/model.onnx";
    auto tokenizer = *base / "models/gliner/tokenizer.json";
    std::error_code ec;
    // Both files have to sit under the same base; a model in one and a tokenizer in the other do
    // not make a pair. With the error_code form, a failed lookup counts as absent instead of
    // throwing.
    if (std::filesystem::is_regular_file(model, ec) &&
        std::filesystem::is_regular_file(tokenizer, ec)) {
      return std::pair{model, tokenizer};
    }
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> platform_app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is ignored: with XDG_DATA_HOME=data and HOME=/home/u the result lies
  // under /home/u/.local/share.
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg) / kAppIdentifier;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return std::unexpected(std::string("unknown path"));
  return std::filesystem::path(home) / ".local/share" / kAppIdentifier;
}

std::expected<std::filesystem::path, std::string> platform_resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(ec.message());
  auto dir = exe.parent_path();
  // An installed program in …/bin keeps its resources in …/lib/tolvenmark.
  if (dir.filename() == "bin")
    return dir.parent_path() / "lib/tolvenmark";
  // Run from a directory not named bin, the program looks for its resources beside itself.
  return dir;
}

}  // namespace tolvenmark::shell
