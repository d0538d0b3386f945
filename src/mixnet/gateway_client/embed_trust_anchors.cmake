# Writes the PEM bundle IN into the C++ source OUT as one string.
file(READ ${IN} pem)
string(LENGTH "${pem}" length)
if(length EQUAL 0)
  message(FATAL_ERROR "empty trust anchor bundle ${IN}")
endif()
file(WRITE ${OUT} "// Generated from ${IN}.\n#include <string_view>\n"
  "namespace tolvenmark::mixnet::gateway_client::internal {\n"
  "std::string_view built_in_trust_anchors() {\n"
  "  static constexpr char kPem[] = R\"pem(${pem})pem\";\n"
  "  return std::string_view(kPem, sizeof(kPem) - 1);\n}\n}\n")
