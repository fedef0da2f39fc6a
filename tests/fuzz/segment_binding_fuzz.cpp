// Feeds arbitrary bytes to the delta-footer record decoders: the binding
// (CommonDeltaFooter), the statistics variant, the dictionary block list,
// the native filter directory and a lone filter value. Each returns a value
// or an error without crashing or reserving memory for counts its bytes
// cannot hold; a decoded binding encodes back to the bytes it was read from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "storage/sst/search_delta/segment_binding.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView bytes(data, size);
  {
    WireReader r(bytes);
    if (auto f = CommonDeltaFooter::deserialize(r)) {
      std::string wire;
      f->encode(wire);
      if (wire.size() != r.position() || std::memcmp(wire.data(), data, wire.size()) != 0)
        std::abort();
      if (!f->encoded_len_check(wire.size())) std::abort();
      (void)f->validate_binding(SearchLsmState{}, f->segment);
    }
  }
  {
    WireReader r(bytes);
    (void)decode_search_enum_variant(r);
  }
  {
    WireReader r(bytes);
    if (auto l = decode_search_record_list(r)) {
      std::string wire;
      WireWriter w(wire);
      encode_dictionary_block_list(w, *l);
      if (wire.size() != r.position()) std::abort();
    }
  }
  {
    WireReader r(bytes);
    if (auto d = decode_filter_directory(r)) {
      std::string wire;
      WireWriter w(wire);
      encode_filter_directory(w, *d);
      if (wire.size() != r.position()) std::abort();
    }
  }
  {
    WireReader r(bytes);
    if (auto v = FilterValue::decode(r)) {
      if (FilterValue::cmp(*v, *v) != 0) std::abort();
    }
  }
  return 0;
}
