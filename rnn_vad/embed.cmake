# Writes OUTPUT, a C++ source defining rnn_vad::kModelBytes / kModelSize from the binary file INPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "// Generated from rnnoise_model.bin; do not edit.\n#include <cstddef>\n\nnamespace rnn_vad {\nextern const unsigned char kModelBytes[];\nextern const size_t kModelSize;\nconst unsigned char kModelBytes[] = {${bytes}};\nconst size_t kModelSize = ${size};\n}  // namespace rnn_vad\n")
