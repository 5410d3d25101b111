// The index file reader: any bytes give no index, or an index whose image reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "indexer/index_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto index = ost::decode_index_file(bytes);
  if (!index) return 0;
  const std::string image = ost::encode_index_file(*index);
  auto again = ost::decode_index_file(image);
  if (!again || again->docs.size() != index->docs.size()) std::abort();
  for (size_t i = 0; i < index->docs.size(); ++i)
    if (again->docs[i].path != index->docs[i].path || again->docs[i].text != index->docs[i].text ||
        again->docs[i].token_count != index->docs[i].token_count)
      std::abort();
  if (again->postings.size() != index->postings.size()) std::abort();
  return 0;
}
