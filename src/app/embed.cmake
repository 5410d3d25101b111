# Writes a C++ source that holds INPUT's bytes as ost::kIndexHtml / ost::kIndexHtmlSize.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "#include <cstddef>\nnamespace ost {\nextern const unsigned char kIndexHtml[];\nextern const std::size_t kIndexHtmlSize;\n"
  "const unsigned char kIndexHtml[] = {${bytes}0};\nconst std::size_t kIndexHtmlSize = ${size};\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
