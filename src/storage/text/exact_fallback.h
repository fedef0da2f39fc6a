// The exact full-text fallback: one node's indexed text tokenized and counted
// as an index builder would, for searches no text index covers. Tokens are
// counted as they are produced; only the distinct ones are kept.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/value.h"
#include "core/xxh3.h"
#include "storage/query_error.h"
#include "storage/text/term_match.h"

namespace tavrin {

using TermFrequencies = std::map<std::string, uint32_t, std::less<>>;

struct ExactTextDocument {
  TermFrequencies term_frequencies;  // saturating at the 32-bit maximum
  uint64_t length = 0;               // tokens, saturating
  bool phrases_matched = true;       // every query phrase occurs (true without phrases)
};

inline constexpr const char* kExactFallbackLabel = "exact full-text fallback";

// The document of a node, or nullopt when none of `properties` is a string
// property of the node. Fails with SearchDocumentLimitExceeded (as a Storage
// QueryError) when the strings hold more than `limit_bytes` bytes, and with
// Cancelled or Timeout when the running query is interrupted.
QueryResult<std::optional<ExactTextDocument>> exact_full_text_document(
    const ValueMap& node_properties, const std::vector<std::string>& properties,
    uint64_t limit_bytes, const std::vector<CompiledPhrase>& phrases);

// Counts the tokens of one segment into `frequencies`, advancing `matcher` and
// running the interruption check every 4,096 tokens of `counter`. Returns the
// number of tokens of the segment.
QueryResult<uint64_t> count_segment_tokens(std::string_view segment, bool cjk, std::string& scratch,
                                           uint32_t& counter, TermMatchState& matcher,
                                           TermFrequencies& frequencies);
// The same without phrase matching.
QueryResult<uint64_t> count_segment_tokens_for_hits(std::string_view segment, bool cjk,
                                                    std::string& scratch, uint32_t& counter,
                                                    TermFrequencies& frequencies);

// Counts the tokens of one document that a query can score, without keeping
// the others: each exact term into a per-term slot, each distinct token
// starting with one of the prefixes into a small table. Built once per query
// and reused for every document. Gives the same counts, length and phrase
// match as exact_full_text_document, and fails in the same cases.
class QueryTermCounter {
 public:
  // `terms` and `prefixes` byte-wise sorted and distinct.
  QueryTermCounter(std::vector<std::string> terms, std::vector<std::string> prefixes);

  QueryTermCounter(const QueryTermCounter&) = delete;
  QueryTermCounter& operator=(const QueryTermCounter&) = delete;

  // Counts the document of a node; false (nothing counted) when none of
  // `properties` is a string property of the node. Errors as for
  // exact_full_text_document. `phrases` must outlive the call.
  QueryResult<bool> count(const ValueMap& node_properties,
                          const std::vector<std::string>& properties, uint64_t limit_bytes,
                          const std::vector<CompiledPhrase>& phrases);

  const std::vector<std::string>& terms() const { return terms_; }
  // Per term (same order as terms()), saturating at the 32-bit maximum.
  const std::vector<uint32_t>& term_frequencies() const { return tf_; }
  uint64_t length() const { return length_; }
  bool phrases_matched() const { return phrases_matched_; }
  // Calls fn(prefix index, token, tf) for every distinct token of the
  // document that starts with a prefix, once per prefix it starts with.
  template <class Fn>
  void for_each_prefix_token(Fn&& fn) const {
    for (const auto& [token, tf] : prefix_tokens_)
      for (size_t p = 0; p < prefixes_.size(); ++p)
        if (token.starts_with(prefixes_[p])) fn(p, std::string_view(token), tf);
  }

 private:
  struct TokenHash : KeyedStringHash {
    using is_transparent = void;
  };
  using Slots = std::unordered_map<std::string, uint32_t, TokenHash, std::equal_to<>>;

  void add(std::string_view token);

  std::vector<std::string> terms_;
  std::vector<std::string> prefixes_;
  Slots slots_;                 // term -> index into tf_
  Slots prefix_tokens_;         // this document's tokens under a prefix -> tf
  bool any_prefix_ = false;     // some prefix is empty: every token is under it
  uint8_t first_bytes_[256]{};  // nonzero: some prefix starts with the byte
  std::vector<uint32_t> tf_;
  uint64_t length_ = 0;
  bool phrases_matched_ = true;
};

}  // namespace tavrin
