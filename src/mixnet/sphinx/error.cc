// Texts of the Sphinx error.
#include "mixnet/sphinx/error.h"

namespace tolvenmark::mixnet::sphinx {

// Turns a Sphinx error into two texts: message() starts from the description and debug_string()
// from the enumerator's name, and both add the detail only when it is set. The switches have no
// default, so a compiler can warn about a new kind; a value outside the enum gets the fallback
// text.
std::string_view description(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidPacket:
      return "packet processing failure";
    case ErrorKind::InvalidHeader:
      return "header processing failure";
    case ErrorKind::InvalidPayload:
      return "payload processing failure";
    case ErrorKind::InvalidSURB:
      return "SURB processing failure";
    case ErrorKind::InvalidRouting:
      return "routing information processing failure";
  }
  return "unknown failure";
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidPacket:
      return "InvalidPacket";
    case ErrorKind::InvalidHeader:
      return "InvalidHeader";
    case ErrorKind::InvalidPayload:
      return "InvalidPayload";
    case ErrorKind::InvalidSURB:
      return "InvalidSURB";
    case ErrorKind::InvalidRouting:
      return "InvalidRouting";
  }
  return "Unknown";
}

std::string Error::message() const {
  std::string out(description(kind));
  if (detail) {
    out += ": ";
    out += *detail;
  }
  return out;
}

std::string Error::debug_string() const {
  std::string out(kind_name(kind));
  // InvalidHeader with the detail "bad size" gives InvalidHeader { message: "bad size" }; without
  // a detail only the name remains.
  if (detail) {
    out += " { message: \"";
    out += *detail;
    out += "\" }";
  }
  return out;
}

}  // namespace tolvenmark::mixnet::sphinx
