// Helpers of the edge SST tests: ids, a writer round trip into memory, and an
// assembler that builds an object from raw sections with correct checksums,
// so a test can craft content the writer would never produce.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/shared_bytes.h"
#include "core/uuid.h"
#include "core/xxh3.h"
#include "storage/sst/edges/format.h"
#include "storage/sst/edges/identity_binding.h"
#include "storage/sst/edges/page_checksums.h"
#include "storage/sst/edges/writer.h"

namespace tavrin::testing {

// An id whose big-endian value is (hi, lo).
inline Id16 id16(uint64_t hi, uint64_t lo = 0) {
  Id16 id;
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    id[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return id;
}

inline SharedBytes to_shared(std::vector<uint8_t> v) {
  return SharedBytes::from_vector(std::move(v));
}

inline EdgeSstRecord edge(const Id16& key, const Id16& partner, uint64_t lsn,
                          bool tombstone = false,
                          std::optional<std::string> overflow = std::nullopt,
                          std::vector<std::optional<std::string>> props = {}) {
  EdgeSstRecord r;
  r.key = key;
  r.partner = partner;
  r.lsn = lsn;
  r.tombstone = tombstone;
  r.overflow_json = std::move(overflow);
  r.property_values = std::move(props);
  return r;
}

inline EdgeSstWriterConfig config_for(std::string edge_type = "KNOWS",
                                      std::vector<std::string> props = {}) {
  EdgeSstWriterConfig c;
  c.edge_type = std::move(edge_type);
  c.property_names = std::move(props);
  return c;
}

// Writes `records` (already in order) and returns the build and its bytes.
struct WrittenSst {
  EdgeSstBuild build;
  std::vector<uint8_t> bytes;
};
inline WrittenSst write_sst(const std::vector<EdgeSstRecord>& records,
                            EdgeSstWriterConfig config = config_for()) {
  EdgeSstWriter w(std::move(config));
  for (const auto& r : records) {
    auto st = w.push_edge(r);
    EXPECT_TRUE(st.has_value()) << st.error().to_string();
  }
  auto build = std::move(w).finish();
  EXPECT_TRUE(build.has_value()) << build.error().to_string();
  WrittenSst out{std::move(*build), {}};
  auto bytes = out.build.read_object();
  EXPECT_TRUE(bytes.has_value());
  out.bytes = std::move(*bytes);
  EXPECT_EQ(out.bytes.size(), out.build.total_length);
  return out;
}

// A random edge set: `keys` keys, degrees from the distribution, one hub
// key of `hub_degree`, a fraction of tombstones; sorted as a writer wants.
struct EdgeSetSpec {
  size_t keys = 100;
  size_t max_degree = 8;
  size_t hub_degree = 0;
  double tombstone_rate = 0.1;
  bool with_properties = false;
  uint32_t seed = 1;
  // Ids drawn from a narrow high half make split blocks likely.
  bool narrow_ids = false;
};
inline std::vector<EdgeSstRecord> random_edges(const EdgeSetSpec& spec) {
  std::mt19937_64 rng(spec.seed);
  std::map<Id16, std::map<Id16, EdgeSstRecord>> by_key;
  auto rand_id = [&] {
    uint64_t hi = spec.narrow_ids ? (0x1000 + rng() % 64) : rng();
    return id16(hi, rng());
  };
  for (size_t k = 0; k < spec.keys; ++k) {
    Id16 key = rand_id();
    size_t degree = 1 + rng() % spec.max_degree;
    if (k == 0 && spec.hub_degree) degree = spec.hub_degree;
    auto& partners = by_key[key];
    for (size_t j = 0; j < degree; ++j) {
      Id16 p = rand_id();
      std::optional<std::string> overflow;
      std::vector<std::optional<std::string>> props;
      if (spec.with_properties) {
        if (rng() % 3 == 0) overflow = "{\"w\":" + std::to_string(rng() % 1000) + "}";
        props.push_back(rng() % 2 ? std::optional<std::string>(std::to_string(rng() % 50))
                                  : std::nullopt);
      }
      partners[p] = edge(key, p, 1 + rng() % 1000, (rng() % 1000) < spec.tombstone_rate * 1000,
                         overflow, props);
    }
  }
  std::vector<EdgeSstRecord> out;
  for (auto& [k, ps] : by_key) {
    for (auto& [p, r] : ps) out.push_back(r);
  }
  return out;
}

// A section as a test wants it stored.
struct RawSection {
  uint16_t kind = 0;
  std::vector<uint8_t> bytes;
  std::string name;
  uint8_t codec = 0;
};

struct AssembleOptions {
  bool binding = true;
  bool directory = true;
  Uuid uuid = Uuid::now_v7();
  uint64_t aux = 0;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
};

// Header bytes, the sections in order, a binding and a directory (with
// correct checksums over what is given) and a footer.
inline std::vector<uint8_t> assemble(const std::vector<uint8_t>& header,
                                     const std::vector<RawSection>& sections, uint64_t key_count,
                                     uint64_t edge_count, uint8_t offsets_bits, Id16 min_key,
                                     Id16 max_key, const AssembleOptions& opt = {}) {
  std::vector<uint8_t> out = header;
  std::vector<SectionRecord> records;
  for (const auto& s : sections) {
    SectionRecord r;
    r.kind = s.kind;
    r.name = s.name;
    r.codec = s.codec;
    r.offset = out.size();
    r.length = s.bytes.size();
    r.xxh3 = xxh3_64(s.bytes);
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    records.push_back(r);
  }
  if (opt.binding) {
    auto b = IdentityBinding::compute(opt.uuid, ByteView(out.data(), 64), records);
    std::vector<uint8_t> bytes;
    b->encode(bytes);
    SectionRecord r;
    r.kind = 9;
    r.offset = out.size();
    r.length = bytes.size();
    r.xxh3 = xxh3_64(bytes);
    out.insert(out.end(), bytes.begin(), bytes.end());
    records.push_back(r);
  }
  if (opt.directory) {
    auto d = PageChecksumDirectory::compute(out, records);
    std::vector<uint8_t> bytes;
    d.encode(bytes);
    SectionRecord r;
    r.kind = 8;
    r.offset = out.size();
    r.length = bytes.size();
    r.xxh3 = xxh3_64(bytes);
    out.insert(out.end(), bytes.begin(), bytes.end());
    records.push_back(r);
  }
  auto len = EdgeSstFooter::encode(records, key_count, edge_count, offsets_bits, min_key, max_key,
                                   opt.min_lsn, opt.max_lsn, opt.aux, out);
  EXPECT_TRUE(len.has_value());
  return out;
}

// The footer of a valid object (decoded), for tests that rebuild it.
inline EdgeSstFooter footer_of(const std::vector<uint8_t>& object) {
  auto len = decode_footer_trailer(object);
  auto f =
      EdgeSstFooter::decode(object.size(), ByteView(object.data() + object.size() - *len, *len));
  EXPECT_TRUE(f.has_value());
  return *f;
}

// The raw sections of a valid object (kinds 8 and 9 left out), to feed
// assemble() again after a change.
inline std::vector<RawSection> sections_of(const std::vector<uint8_t>& object) {
  std::vector<RawSection> out;
  for (const auto& r : footer_of(object).sections) {
    if (r.kind == 8 || r.kind == 9) continue;
    out.push_back(
        {r.kind,
         std::vector<uint8_t>(object.begin() + r.offset, object.begin() + r.offset + r.length),
         r.name, r.codec});
  }
  return out;
}

// The object with its id replaced by the nil id, after checking that the id
// is the only thing that differs from a rebuild around it: two builds of
// the same edges compare equal this way.
inline std::vector<uint8_t> with_nil_id(const std::vector<uint8_t>& object, const Uuid& id) {
  const EdgeSstFooter footer = footer_of(object);
  const std::vector<uint8_t> header(object.begin(), object.begin() + 64);
  auto rebuild = [&](const Uuid& with) {
    AssembleOptions opt;
    opt.uuid = with;
    opt.aux = footer.aux0;
    opt.min_lsn = footer.min_lsn;
    opt.max_lsn = footer.max_lsn;
    return assemble(header, sections_of(object), footer.key_count, footer.edge_count,
                    footer.offsets_bits, footer.min_key_id, footer.max_key_id, opt);
  };
  EXPECT_EQ(rebuild(id), object) << "the object differs from its rebuild beyond its id";
  return rebuild(Uuid());
}

inline RawSection* find_raw(std::vector<RawSection>& sections, uint16_t kind) {
  for (auto& s : sections)
    if (s.kind == kind) return &s;
  return nullptr;
}

}  // namespace tavrin::testing
