// The exact full-text fallback: one node's indexed text tokenized and counted
// as an index builder would, for searches no text index covers. Tokens are
// counted as they are produced; only the distinct ones are kept.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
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

}  // namespace tavrin
