# cmake -DIN_DIR=<folder of .crt files> -DOUT=<file.cpp> -P embed_roots.cmake
# Joins the folder's PEM certificates (in name order) and writes them as one raw string literal
# behind net::builtin_roots().
file(GLOB files ${IN_DIR}/*.crt)
list(SORT files)
set(pem "")
foreach(f IN LISTS files)
  file(READ ${f} one)
  string(APPEND pem "${one}\n")
endforeach()
set(IN ${IN_DIR})
string(FIND "${pem}" ")velmor_pem\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string delimiter")
endif()
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "${IN} holds no PEM certificate")
endif()
# g++ accepts long raw strings, but keep each literal piece modest and let the compiler join them.
string(LENGTH "${pem}" len)
set(body "")
set(pos 0)
while(pos LESS len)
  string(SUBSTRING "${pem}" ${pos} 16000 piece)
  string(APPEND body "R\"velmor_pem(${piece})velmor_pem\"\n")
  math(EXPR pos "${pos} + 16000")
endwhile()
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.
#include <string_view>
namespace net {
namespace {
constexpr char PEM[] =
${body};
}
std::string_view builtin_roots() { return std::string_view(PEM, sizeof PEM - 1); }
}  // namespace net
")
file(RENAME ${OUT}.tmp ${OUT})
