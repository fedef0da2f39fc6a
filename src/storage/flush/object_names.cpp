/*
 * Builds object names by joining the id's text, a part word and a suffix. Free text goes through
 * object_name_component, while `part` and a composite index name are inserted as they stand.
 * composite_index_name therefore encodes its properties itself, and its result can go straight to
 * composite_sidecar_name.
 */
#include "storage/flush/object_names.h"

#include "core/blake3.h"
#include "core/hex.h"
#include "core/xxh3.h"

namespace tavrin {

namespace {

// "~" is not plain, so a literal one becomes "~7E" and cannot be taken for the start of an escape.
bool plain_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

ByteView bytes_of(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

std::string object_name_component(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  // The unsigned type keeps bytes from 0x80 up from giving a negative index into kHex; byte 0xC3
  // becomes "~C3".
  for (unsigned char c : name) {
    if (plain_byte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('~');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (out.size() <= kMaxNameComponentBytes) return out;
  // With 48 bytes kept, an escape starting at index 47 cuts to 47 and one at 46 cuts to 46; one at
  // 45 ends at 47 and stays whole.
  size_t keep = kLongNameKeptBytes;
  // Never cut an escape in two: step back over a partial "~X".
  if (out[keep - 1] == '~') {
    keep -= 1;
  } else if (out[keep - 2] == '~') {
    keep -= 2;
  }
  out.resize(keep);
  // Hashes the raw name, so long names that share their kept prefix still differ. The result has
  // at most 48 + 2 + 32 = 82 bytes.
  const Blake3Digest digest = blake3(bytes_of(name));
  out += "~~";
  out += hex_encode(ByteView(digest.data(), 16));
  return out;
}

std::string composite_index_name(std::span<const std::string> properties) {
  std::string joined;
  for (size_t i = 0; i < properties.size(); ++i) {
    // "+" is escaped inside a component, so {"a", "b"} gives "a+b" while {"a+b"} gives "a~2Bb".
    if (i) joined.push_back('+');
    joined += object_name_component(properties[i]);
  }
  if (joined.size() > kMaxNameComponentBytes) return hex_u64(xxh3_64(bytes_of(joined)));
  return joined;
}

std::string flush_nodes_sst_name(const Uuid& id) { return id.to_string() + "-nodes.parquet"; }

std::string bloom_sidecar_name(const Uuid& id, std::string_view part, std::string_view scope) {
  return id.to_string() + "-" + std::string(part) + "-" + object_name_component(scope) + ".bloom";
}

std::string unique_sidecar_name(const Uuid& id, std::string_view scope, std::string_view property,
                                bool legacy) {
  return id.to_string() + "-nodes-" + object_name_component(scope) + ".idx_" +
         object_name_component(property) + (legacy ? ".bin" : ".pidx");
}

std::string equality_sidecar_name(const Uuid& id, std::string_view scope, std::string_view property,
                                  bool legacy) {
  return id.to_string() + "-nodes-" + object_name_component(scope) + ".eqidx_" +
         object_name_component(property) + (legacy ? ".bin" : ".pidx");
}

std::string composite_sidecar_name(const Uuid& id, std::string_view scope,
                                   std::string_view index_name) {
  // Encoding index_name again would turn its "+" separators into "~2B".
  return id.to_string() + "-nodes-" + object_name_component(scope) + ".eqtix_" +
         std::string(index_name) + ".pidx";
}

std::string edge_sst_name(const Uuid& id, std::string_view part, std::string_view edge_type,
                          bool with_edge_points) {
  return id.to_string() + "-" + std::string(part) + "-" + object_name_component(edge_type) +
         (with_edge_points ? ".ep.csr" : ".csr");
}

std::string edge_point_sidecar_object_name(const Uuid& id, std::string_view part,
                                           std::string_view edge_type) {
  return id.to_string() + "-" + std::string(part) + "-" + object_name_component(edge_type) +
         ".epidx";
}

}  // namespace tavrin
