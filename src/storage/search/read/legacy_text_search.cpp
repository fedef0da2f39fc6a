/*
 * Answers a full-text query from an index's segments or its legacy base, or declines when the
 * answer would not be exact. search_text_v3_base gathers the nodes touched by unflushed writes,
 * asks the Search-LSM query first, and only for an index without such state looks up the legacy
 * base. That base is opened, compared with the catalog if it is a verified one, probed for the
 * touched nodes and then scored, by ranges or in memory. An empty optional is a decline and an
 * empty hit list is an exact answer without hits, so the two must stay distinct.
 */
#include "storage/search/read/legacy_text_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <set>
#include <unordered_map>

#include "core/write_record.h"
#include "storage/cancel.h"
#include "storage/search/lsm/catalog_identity.h"
#include "storage/search/read/read_common.h"
#include "storage/settings.h"
#include "storage/sst/text/v3/search.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
// The builtin reports overflow by returning true, and the product is then clamped so that an
// oversized reservation cannot look small.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

StorageError fault(std::string_view message) { return StorageError::invariant(message); }

// Unflushed writes of one table; false when one carries the label.
StorageResult<bool> collect_exclusions(const Memtable& table, std::optional<uint32_t> label,
                                       std::vector<NodeId>& excluded) {
  for (const auto& [key, entry] : table) {
    if (!key.is_node()) break;  // node keys sort first
    // Only an upsert has labels to decode; other node writes go straight to the exclusions.
    if (entry.value.is_upsert()) {
      const SharedBytes& record = entry.value.record();
      auto labels = NodeWriteRecord::deserialize_labels(record.view());
      if (!labels) return std::unexpected(StorageError(std::move(labels.error())));
      // Without a label id no record can match, so every node written is excluded. A match returns
      // at once and leaves the list partial, which is why callers drop it on false.
      if (label && std::find(labels->begin(), labels->end(), *label) != labels->end()) {
        return false;
      }
    }
    excluded.push_back(key.node_id());
  }
  return true;
}

// Whether the ranged base agrees with the catalog's record of an adopted
// legacy base.
bool cross_check(const SstDescriptor& sst, const SearchSegmentRef& base,
                 const text_v3::Footer& footer) {
  const auto* stats = std::get_if<TextIndexSstStats>(&sst.kind_specific);
  // Descriptor and footer must agree on counts, lengths and both NodeId bounds, as a mismatch
  // means the object is not the one the manifest describes.
  if (!stats || stats->doc_count != footer.doc_count || stats->term_count != footer.term_count ||
      stats->total_len != footer.total_len || sst.row_count != footer.doc_count ||
      sst.min_key != footer.min_node_id || sst.max_key != footer.max_node_id) {
    return false;
  }
  const auto* text = std::get_if<TextSegmentStats>(&base.stats);
  if (!text || text->term_df_violation_count != 0) return false;
  // Only absolute statistics can be compared with the footer; a document count or length held in
  // another form fails the check.
  const auto* docs = std::get_if<SearchStatAbsolute>(&text->doc_count);
  const auto* len = std::get_if<SearchStatAbsolute>(&text->total_len);
  if (!docs || !len || docs->value != footer.doc_count || len->value != footer.total_len) {
    return false;
  }
  // The fingerprint is recomputed from the descriptor and has to equal the one the catalog
  // recorded for this base.
  return base.complete_filter_properties.empty() &&
         base.content_xxh3 == legacy_base_fingerprint(sst, base.format, {});
}

// The list must be ascending. With no ids the result is false, so a snapshot without exclusions
// goes on to the search.
bool sorted_holds_any(const std::vector<NodeId>& sorted, std::span<const NodeId> ids) {
  return std::any_of(ids.begin(), ids.end(), [&](const NodeId& id) {
    return std::binary_search(sorted.begin(), sorted.end(), id);
  });
}

// The vocabulary terms a decoded body scores, ascending.
std::set<std::string_view> body_terms(const text_v2::TextIndexBody& body, const TextQuery& q) {
  // The set holds views into the query and the body's vocabulary, so both must outlive it. Being a
  // set, it scores a term once however often it is named: term "cat", phrase "cat nap" and prefix
  // "ca" over a vocabulary of "cab", "cat" and "nap" give those three terms.
  std::set<std::string_view> terms(q.terms.begin(), q.terms.end());
  for (const auto& phrase : q.phrases) terms.insert(phrase.begin(), phrase.end());
  for (const std::string& prefix : q.prefixes) {
    // Counts the vocabulary terms visited, including those already in the set, so the cap bounds
    // the walk and not the number of terms added.
    size_t taken = 0;
    for (auto it = body.postings.lower_bound(prefix);
         it != body.postings.end() && taken < kLegacyPrefixTerms && it->first.starts_with(prefix);
         ++it, ++taken) {
      terms.insert(it->first);
    }
  }
  return terms;
}

using PostingList = std::vector<text_v2::TextBodyPosting>;

// Needs the list in ascending document order; returns null when the document has no posting.
const text_v2::TextBodyPosting* find_posting(const PostingList& list, uint32_t doc) {
  auto it = std::lower_bound(list.begin(), list.end(), doc,
                             [](const auto& p, uint32_t d) { return p.doc < d; });
  return it != list.end() && it->doc == doc ? &*it : nullptr;
}

// Documents holding `phrase` in sequence; none when a token is not in the
// vocabulary.
std::set<uint32_t> phrase_documents(const text_v2::TextIndexBody& body,
                                    const std::vector<std::string>& phrase) {
  std::vector<const PostingList*> lists;
  for (const std::string& token : phrase) {
    auto it = body.postings.find(token);
    if (it == body.postings.end()) return {};
    lists.push_back(&it->second);
  }
  std::set<uint32_t> out;
  for (const auto& first : *lists[0]) {
    std::vector<const text_v2::TextBodyPosting*> at{&first};
    // Ends at the first token whose list lacks the document, because at.size() then falls behind
    // i; the size test below skips that document.
    for (size_t i = 1; i < lists.size() && at.size() == i; ++i) {
      if (const auto* p = find_posting(*lists[i], first.doc)) at.push_back(p);
    }
    if (at.size() != lists.size()) continue;
    // Token i must stand at start + i. For three tokens at positions {3, 9}, {4} and {5}, start 3
    // finds 4 and 5 and the document matches.
    for (uint32_t start : first.positions) {
      bool all = true;
      for (size_t i = 1; all && i < at.size(); ++i) {
        const auto& pos = at[i]->positions;
        // The first test keeps start + i from wrapping round to a low position, and the binary
        // search relies on ascending positions.
        all = start <= UINT32_MAX - i &&
              std::binary_search(pos.begin(), pos.end(), static_cast<uint32_t>(start + i));
      }
      if (all) {
        out.insert(first.doc);
        break;
      }
    }
  }
  return out;
}

}  // namespace

StorageResult<std::optional<std::vector<NodeId>>> legacy_text_exclusions(const Snapshot& snap,
                                                                         std::string_view label) {
  using Out = std::optional<std::vector<NodeId>>;
  const std::optional<uint32_t> id = snap.label_dict().id_of(label);
  std::vector<NodeId> excluded;
  TRY_ASSIGN(bool usable, collect_exclusions(snap.memtable(), id, excluded));
  // Staged writes are added to the same list, so a node may appear twice; both legacy membership
  // tests below accept that.
  if (usable && snap.staged()) {
    TRY_ASSIGN(usable, collect_exclusions(*snap.staged(), id, excluded));
  }
  if (!usable) return Out();
  return Out(std::move(excluded));
}

StorageResult<bool> text_v3_holds_any(const text_v3::TextV3Segment& segment,
                                      std::span<const NodeId> ids) {
  const text_v3::Footer& f = segment.footer;
  std::vector<NodeId> targets;
  for (const NodeId& id : ids) {
    // Uses the footer's inclusive bounds, so an id equal to either one is still probed.
    if (!(id < f.min_node_id) && !(f.max_node_id < id)) targets.push_back(id);
  }
  if (f.doc_count == 0 || targets.empty()) return false;
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  struct Search {
    uint32_t lo = 0, hi = 0;
  };
  // state[i] belongs to targets[i] and is the half-open range of table rows where that id may
  // still be. An empty range means the id is absent.
  std::vector<Search> state(targets.size(), Search{0, f.doc_count});
  while (true) {
    TRY(check_query_limits());
    std::vector<uint32_t> mids;
    for (const Search& s : state) {
      if (s.lo < s.hi) mids.push_back(s.lo + (s.hi - s.lo) / 2);
    }
    if (mids.empty()) return false;
    // Searches often share a midpoint, which is then read once. With 8 documents and two targets,
    // both start at row 4; if they part there, the next rows are 2 in [0, 4) and 6 in [5, 8).
    std::sort(mids.begin(), mids.end());
    mids.erase(std::unique(mids.begin(), mids.end()), mids.end());
    std::vector<ByteRange> ranges;
    ranges.reserve(mids.size());
    for (uint32_t mid : mids) {
      // The row is widened to 64 bits before the multiplication, so large tables do not wrap the
      // offset. Only the leading 16 bytes of an entry, its NodeId, are read.
      const uint64_t at = f.doc_table_offset + text_v3::kDocumentEntryBytes * uint64_t{mid};
      ranges.push_back({at, at + 16});
    }
    TRY_ASSIGN(const auto buffers, segment.source->read_ranges(ranges));
    // Buffers are matched to midpoints by index, so a wrong count would pair an id with another
    // row. The length test that follows guards the 16-byte copy below.
    if (buffers.size() != mids.size()) return std::unexpected(fault(kMembershipProbeCount));
    for (const SharedBytes& b : buffers) {
      TRY(text_v3::expect_probe_length(b.size(), 16, kMembershipProbeLabel));
    }
    for (size_t i = 0; i < state.size(); ++i) {
      Search& s = state[i];
      if (s.lo >= s.hi) continue;
      // Must be the same formula as in the gathering loop, since the buffer is found by looking
      // this midpoint up in mids.
      const uint32_t mid = s.lo + (s.hi - s.lo) / 2;
      const auto at = std::lower_bound(mids.begin(), mids.end(), mid);
      if (at == mids.end() || *at != mid) return std::unexpected(fault(kMembershipMidpointAbsent));
      const SharedBytes& b = buffers[static_cast<size_t>(at - mids.begin())];
      Uuid::Bytes raw;
      std::copy(b.data(), b.data() + 16, raw.begin());
      const NodeId read{Uuid(raw)};
      if (read == targets[i]) return true;
      // Halving is right only because the document table is ascending by NodeId. The probed row is
      // left out of either half, so every open range shrinks each round and the loop ends.
      if (targets[i] < read) {
        s.hi = mid;
      } else {
        s.lo = mid == UINT32_MAX ? mid : mid + 1;
      }
    }
  }
}

StorageResult<std::vector<ScoredTextHit>> search_text_body(const DecodedTextBody& decoded,
                                                           const TextQuery& query,
                                                           std::optional<uint64_t> k,
                                                           uint64_t max_result_bytes,
                                                           SearchWorkspacePool& pool) {
  const text_v2::TextIndexBody& body = decoded.body;
  const uint64_t n = body.doc_count;
  const uint64_t allowed = max_result_bytes / kLegacyResultBytesPerHit;
  // Without k one hit more than allowed is kept, to tell a full result from one over the limit. A
  // limit of 640 bytes allows 2 hits, so 3 are kept, and a third ends in the error below.
  const uint64_t limit = k ? std::min(n, *k) : std::min(n, sat_add(allowed, 1));
  const uint64_t per_doc =
      query.phrases.empty() ? kLegacyBytesPerDocument : kLegacyBytesPerDocumentWithPhrases;
  // Reserved before anything is built. For 1,000 documents, k = 10 and no phrases this is 320 * 10
  // + 64 * 1,000 = 67,200 bytes.
  TRY_ASSIGN(SearchWorkspaceLease lease,
             pool.acquire(kLegacySearchLabel,
                          sat_add(sat_mul(kLegacyResultBytesPerHit, limit), sat_mul(per_doc, n))));
  // Reached with k = 0 or an empty body. Past this point the limit is at least 1, so the full heap
  // below always has a top to compare with.
  if (limit == 0) return std::vector<ScoredTextHit>();
  // The body's own lists must cover every ordinal a posting names.
  if (body.doc_ids.size() != n || body.doc_lens.size() != n) {
    return std::unexpected(fault("text index body lists disagree with its document count"));
  }
  // Unset means the query has no phrases and every document may score; once set, a document must
  // hold all phrases seen so far.
  std::optional<std::set<uint32_t>> filter;
  for (const auto& phrase : query.phrases) {
    std::set<uint32_t> docs = phrase_documents(body, phrase);
    if (filter) {
      std::set<uint32_t> both;
      std::set_intersection(filter->begin(), filter->end(), docs.begin(), docs.end(),
                            std::inserter(both, both.end()));
      docs = std::move(both);
    }
    filter = std::move(docs);
    if (filter->empty()) return std::vector<ScoredTextHit>();
  }
  const double avgdl = bm25_avgdl(n, body.total_len);
  std::unordered_map<uint32_t, double> scores;
  uint64_t scored = 0;
  for (std::string_view term : body_terms(body, query)) {
    auto it = body.postings.find(term);
    if (it == body.postings.end()) continue;
    // The document frequency is the whole posting list, taken before the phrase filter, so a
    // phrase narrows the hits without changing a term's idf.
    const double idf = bm25_idf(n, it->second.size());
    for (const auto& p : it->second) {
      // Tested before the filter and before doc_lens is indexed, so a bad ordinal is reported even
      // when a phrase would have skipped it.
      if (p.doc >= n) return std::unexpected(fault("text index body posting leaves its documents"));
      if (filter && !filter->contains(p.doc)) continue;
      if (++scored % 1024 == 0) TRY(check_query_limits());
      scores[p.doc] += bm25_weight(idf, p.tf, body.doc_lens[p.doc], avgdl);
    }
  }
  // A bounded heap whose top is the worst hit kept.
  auto worse = [](const ScoredTextHit& a, const ScoredTextHit& b) {
    return scored_hit_before(a, b);
  };
  std::priority_queue<ScoredTextHit, std::vector<ScoredTextHit>, decltype(worse)> kept(worse);
  for (const auto& [doc, score] : scores) {
    if (!(score > 0)) continue;  // zero scores are dropped on every text path
    ScoredTextHit hit{body.doc_ids[doc], score};
    if (kept.size() < limit) {
      kept.push(hit);
    } else if (scored_hit_before(hit, kept.top())) {
      kept.pop();
      kept.push(hit);
    }
  }
  std::vector<ScoredTextHit> hits;
  hits.reserve(kept.size());
  // The heap gives up its worst hit first, and the sort then puts the hits in result order.
  for (; !kept.empty(); kept.pop()) hits.push_back(kept.top());
  sort_scored_hits(hits);
  if (!k && hits.size() > allowed) {
    return std::unexpected(StorageError::search_result_limit_exceeded(
        "full-text", sat_mul(hits.size(), kLegacyResultBytesPerHit), max_result_bytes));
  }
  return hits;
}

StorageResult<LegacyTextHits> search_legacy_text_base(
    const Snapshot& snap, const LegacyBaseLookup& lookup, const TextQuery& query,
    std::optional<uint64_t> k, std::span<const NodeId> excluded, uint64_t max_result_bytes,
    SearchWorkspacePool& pool) {
  if (lookup.kind == LegacyBaseLookup::Kind::Unusable) return LegacyTextHits();
  const auto& ssts = snap.manifest().ssts;
  if (lookup.position >= ssts.size()) return LegacyTextHits();
  const SstDescriptor& sst = ssts[lookup.position];
  TRY_ASSIGN(const auto opened, open_legacy_text_index(snap, sst, pool));
  if (!opened) return LegacyTextHits();
  // A verified base has to be a ranged segment, because cross_check compares the catalog with a
  // footer that a decoded body does not have.
  if (lookup.kind == LegacyBaseLookup::Kind::Verified &&
      (!opened->ranged || !lookup.base ||
       !cross_check(sst, *lookup.base, opened->ranged->footer))) {
    return LegacyTextHits();
  }
  // Damage found while probing or searching declines; other errors end the
  // query.
  auto decline_or = [](StorageError e) -> StorageResult<LegacyTextHits> {
    TRY(absorb_search_error(std::move(e)));
    return LegacyTextHits();
  };
  std::vector<ScoredTextHit> hits;
  if (opened->ranged) {
    // One stale document makes the whole base decline. Dropping its hit would not be enough, since
    // it also counts in the document total, the lengths and the frequencies behind every score.
    if (!excluded.empty()) {
      auto found = text_v3_holds_any(*opened->ranged, excluded);
      if (!found) return decline_or(std::move(found.error()));
      if (*found) return LegacyTextHits();
    }
    text_v3::TextV3SearchStats stats;
    auto searched =
        text_v3::search_text_v3_segment(*opened->ranged, query, k, max_result_bytes, stats, pool);
    if (!searched) return decline_or(std::move(searched.error()));
    hits = std::move(*searched);
  } else {
    if (sorted_holds_any(opened->decoded->sorted_doc_ids, excluded)) return LegacyTextHits();
    auto searched = search_text_body(*opened->decoded, query, k, max_result_bytes, pool);
    if (!searched) {
      // Only a damaged body declines here; the limits stay errors.
      return decline_or(std::move(searched.error()));
    }
    hits = std::move(*searched);
  }
  // A NodeId met twice keeps its higher score.
  std::unordered_map<NodeId, double> best;
  for (const ScoredTextHit& h : hits) {
    auto [it, fresh] = best.emplace(h.node, h.score);
    // Both sides carry the same node, so the comparison comes down to the scores.
    if (!fresh && scored_hit_before(h, ScoredTextHit{h.node, it->second})) it->second = h.score;
  }
  std::vector<ScoredTextHit> out;
  out.reserve(best.size());
  for (const auto& [node, score] : best) out.push_back({node, score});
  // The map has no useful order, so hits are sorted again before the cut to k; cutting first would
  // drop arbitrary ones.
  sort_scored_hits(out);
  if (k && out.size() > *k) out.resize(*k);
  return LegacyTextHits(std::move(out));
}

StorageResult<LegacyTextHits> search_text_v3_base(std::optional<uint64_t> k, const Snapshot& snap,
                                                  std::string_view index_name,
                                                  std::string_view label, const TextQuery& query,
                                                  SearchWorkspacePool& pool, const Env& env) {
  const auto& indexes = snap.manifest().text_indexes;
  if (std::none_of(indexes.begin(), indexes.end(), [&](const TextIndexDescriptor& d) {
        return d.name == index_name && d.label == label;
      })) {
    return LegacyTextHits();
  }
  // Gathered before either search, because both take this list and a node newly carrying the label
  // rules out both.
  TRY_ASSIGN(const auto excluded, legacy_text_exclusions(snap, label));
  if (!excluded) return LegacyTextHits();
  TRY_ASSIGN(SearchLsmTextOutcome lsm,
             search_text_v4_segments(k, snap, index_name, query, {}, *excluded, pool, env));
  // Only NotSearchLsm goes on to the legacy base. An index with state that is not authoritative
  // declines here and does not fall back to it.
  switch (lsm.kind) {
    case SearchLsmTextOutcome::Kind::Hits:
      return LegacyTextHits(std::move(lsm.hits));
    case SearchLsmTextOutcome::Kind::NotAuthoritative:
      return LegacyTextHits();
    case SearchLsmTextOutcome::Kind::NotSearchLsm:
      break;
  }
  TRY_ASSIGN(const LegacyBaseLookup lookup,
             load_search_lsm_barrier(snap, SearchIndexKind::Text, index_name));
  return search_legacy_text_base(snap, lookup, query, k, *excluded, search_max_result_bytes(env),
                                 pool);
}

}  // namespace tavrin
