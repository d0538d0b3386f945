// The files the launcher leaves in its state folder for the program and
// scripts that read them while it runs.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tolvenmark::localnet {

// Writes `text` and a line end as `name` in `state`, through a temporary
// file renamed over it, so a reader never sees half of it. Gives the path.
inline std::filesystem::path write_state_file(const std::filesystem::path& state,
                                              const std::string& name,
                                              const std::string& text) {
  const auto file = state / name;
  const auto temp = state / (name + ".tmp");
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text << "\n";
    if (!out)
      throw std::runtime_error("cannot write " + temp.string());
  }
  std::filesystem::rename(temp, file);
  return file;
}

}  // namespace tolvenmark::localnet
