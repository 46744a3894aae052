# Builds the program's own list of trusted roots from Debian's copy of the public
# root program (ca-certificates), so TLS never depends on the machine's store.
# Called as: cmake -DCA_DIR=<dir of .crt files> -DOUT=<generated .cc> -P embed_ca_roots.cmake
file(GLOB certs "${CA_DIR}/*.crt")
list(SORT certs)
if(NOT certs)
  message(FATAL_ERROR "no root certificates found in ${CA_DIR}")
endif()
set(pem "")
foreach(cert ${certs})
  file(READ "${cert}" text)
  string(APPEND pem "${text}")
  if(NOT text MATCHES "\n$")
    string(APPEND pem "\n")
  endif()
endforeach()
string(HEX "${pem}" hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
list(LENGTH certs count)
file(WRITE "${OUT}.tmp"
"// Generated at build time from ${count} root certificates; do not edit.
#include \"api/ca_roots.h\"

namespace pelmar::core {
namespace {
constexpr char kRoots[] = {${bytes}0};
}  // namespace

std::string_view builtin_ca_roots_pem() { return {kRoots, sizeof(kRoots) - 1}; }

}  // namespace pelmar::core
")
file(RENAME "${OUT}.tmp" "${OUT}")
