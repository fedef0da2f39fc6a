// A writer of whole-body text index objects ("TAVRFT02"), which the program
// only reads: for tests that need such objects, damaged ones included.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "storage/sst/search_delta/wire.h"
#include "storage/sst/text/v2/format.h"
#include "text_v3_test_util.h"

namespace tavrin::testing {

struct BodyTerm {
  std::string term;
  std::vector<text_v2::TextBodyPosting> postings;
};

// The object, terms written in the order given (repeats allowed).
inline std::string encode_text_body(uint32_t doc_count, uint64_t total_len,
                                    const std::vector<NodeId>& ids,
                                    const std::vector<uint32_t>& lens,
                                    const std::vector<BodyTerm>& terms) {
  std::string out(text_v2::kMagic);
  WireWriter w(out);
  w.u32(doc_count);
  w.u64(total_len);
  w.count(ids.size());
  for (const NodeId& id : ids) w.node_id(id);
  w.count(lens.size());
  for (uint32_t len : lens) w.u32(len);
  w.count(terms.size());
  for (const BodyTerm& t : terms) {
    w.text(t.term);
    w.count(t.postings.size());
    for (const auto& p : t.postings) {
      w.u32(p.doc);
      w.u32(p.tf);
      w.count(p.positions.size());
      for (uint32_t pos : p.positions) w.u32(pos);
    }
  }
  return out;
}

// The body holding `docs` (document ordinal = position in the list).
inline text_v2::TextIndexBody body_of(const std::vector<text_v3_fixture::Doc>& docs) {
  text_v2::TextIndexBody b;
  b.doc_count = static_cast<uint32_t>(docs.size());
  for (uint32_t d = 0; d < docs.size(); ++d) {
    const auto len = static_cast<uint32_t>(docs[d].tokens.size());
    b.doc_ids.push_back(docs[d].node_id);
    b.doc_lens.push_back(len);
    b.total_len += len;
    for (uint32_t p = 0; p < len; ++p) {
      auto& list = b.postings[docs[d].tokens[p]];
      if (list.empty() || list.back().doc != d) list.push_back({d, 0, {}});
      ++list.back().tf;
      list.back().positions.push_back(p);
    }
  }
  return b;
}

inline std::string encode_text_body(const text_v2::TextIndexBody& b) {
  std::vector<BodyTerm> terms;
  for (const auto& [term, postings] : b.postings) terms.push_back({term, postings});
  return encode_text_body(b.doc_count, b.total_len, b.doc_ids, b.doc_lens, terms);
}

}  // namespace tavrin::testing
