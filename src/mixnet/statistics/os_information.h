// The operating-system description carried by the statistics report.
#pragma once

#include <optional>
#include <string>

namespace tolvenmark::mixnet::statistics {

struct OsInformation {
  std::string os_type;
  std::optional<std::string> os_version;
  std::string os_arch;

  // From the texts of /etc/os-release, /etc/lsb-release and the kernel's
  // machine name; a missing, empty or malformed text gives the fallbacks.
  static OsInformation from_texts(const std::optional<std::string>& os_release,
                                  const std::optional<std::string>& lsb_release,
                                  const std::optional<std::string>& machine);
  // Reads the files and uname now.
  static OsInformation read_system();

  // {"os_type":..,"os_version":..|null,"os_arch":..}
  std::string to_json() const;
  friend bool operator==(const OsInformation&, const OsInformation&) = default;
};

}  // namespace tolvenmark::mixnet::statistics
