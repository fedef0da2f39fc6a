/*
 * Turns a directory of Markdown notes into graph writes. load_vault walks the directory, sorts and
 * parses the files, hands the notes to import_vault and commits what is left. import_vault first
 * works out in memory the whole wanted state, meaning notes, placeholders, links, embeds, tags and
 * subtags, and touches storage only after that. With pruning on, it compares this state with one
 * snapshot and tombstones what is no longer wanted, then upserts the rest. All writes go through
 * one session and one Batch, which commits at intervals, so a failure can leave earlier batches in
 * the graph.
 */
#include "markdown/vault_load.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/text_format.h"
#include "markdown/vault_walk.h"
#include "storage/read/edge_type_scan.h"
#include "storage/read/snapshot.h"

namespace tavrin::markdown {

namespace {

using Pair = std::pair<NodeId, NodeId>;

// The factor 31 makes the hash depend on direction, so a link from one note to another and the
// link back usually hash apart. Two pairs with equal hashes are still told apart by the set's
// equality test.
struct PairHash {
  size_t operator()(const Pair& p) const { return p.first.low() ^ (p.second.low() * 31); }
};
struct IdHash {
  size_t operator()(const NodeId& id) const { return id.low(); }
};

// Pairs without repeats, first occurrence kept.
struct PairList {
  // `order` and `seen` hold the same pairs and must grow together through add(): `order` gives a
  // repeatable write order, `seen` answers membership while pruning.
  std::vector<Pair> order;
  std::unordered_set<Pair, PairHash> seen;
  void add(const Pair& p) {
    if (seen.insert(p).second) order.push_back(p);
  }
};

// Counts staged writes and commits once the limit is reached. With commit_every at 1000, 2500
// writes give two commits here and leave 500 writes for the caller to commit.
struct Batch {
  WriterSession& writer;
  const VaultLoadOptions& options;
  VaultLoadCounters& counters;
  uint64_t staged = 0;

  // Call this once after each write that was staged successfully. The count returns to zero only
  // after a commit succeeds, and the commit made at the end of load_vault is not part of
  // commit_batches.
  Result<void, VaultImportError> step() {
    ++staged;
    if (options.commit_every == 0 || staged < options.commit_every) return {};
    auto r = writer.commit_batch();
    if (!r) return std::unexpected(VaultImportError{r.error().to_string()});
    ++counters.commit_batches;
    staged = 0;
    return {};
  }
};

// Drops the value of a storage result and keeps only success or the error's text, so that results
// of different types can go through VAULT_TRY.
template <class T>
Result<void, VaultImportError> staged(const StorageResult<T>& r) {
  if (!r) return std::unexpected(VaultImportError{r.error().to_string()});
  return {};
}

// Returns from the enclosing function or lambda on failure. It passes on the error alone, so it
// works in import_vault as well as in the pruning lambdas, whose success types differ.
#define VAULT_TRY(expr)                                            \
  do {                                                             \
    if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
  } while (0)

// A pair resolution of links or embeds; returns the number of distinct
// pairs whose target resolved to a note or alias.
struct Resolution {
  // `pairs` also holds edges to placeholders, while `resolved` leaves them out. The first decides
  // what is written and kept, the second only what is counted as resolved.
  PairList pairs;
  std::unordered_set<Pair, PairHash> resolved;
};

}  // namespace

// The rows do not follow the order of the struct's fields: placeholders_created comes before the
// tag counters here. A new counter needs a row and a larger array size in both declaration and
// definition.
std::array<std::pair<const char*, uint64_t>, 18> VaultLoadCounters::report() const {
  return {{{"notes_loaded", notes_loaded},
           {"links_resolved", links_resolved},
           {"links_dangling", links_dangling},
           {"embeds_resolved", embeds_resolved},
           {"embeds_dangling", embeds_dangling},
           {"name_collisions", name_collisions},
           {"aliases_registered", aliases_registered},
           {"notes_pruned", notes_pruned},
           {"links_pruned", links_pruned},
           {"embeds_pruned", embeds_pruned},
           {"placeholders_created", placeholders_created},
           {"tags_loaded", tags_loaded},
           {"tag_links", tag_links},
           {"tags_pruned", tags_pruned},
           {"tag_links_pruned", tag_links_pruned},
           {"subtag_edges", subtag_edges},
           {"subtag_edges_pruned", subtag_edges_pruned},
           {"commit_batches", commit_batches}}};
}

Result<VaultLoadCounters, VaultImportError> import_vault(WriterSession& writer,
                                                         const std::vector<ParsedNote>& notes,
                                                         const VaultLoadOptions& options) {
  VaultLoadCounters c;
  // All keys are gathered before any link is looked at, so a note can link to one that comes
  // later. Three notes sharing a key count as two collisions.
  std::unordered_set<std::string> keys;
  for (const ParsedNote& n : notes)
    if (!keys.insert(n.key).second) ++c.name_collisions;

  std::unordered_map<std::string, NodeId> aliases;
  for (const ParsedNote& n : notes)
    for (const std::string& a : n.aliases) {
      // A note's own key beats an alias, and among equal aliases the first in note order wins. The
      // losers are skipped without being counted, so the order of `notes` affects where links
      // lead.
      if (keys.count(a) || aliases.count(a)) continue;
      aliases.emplace(a, n.id);
      ++c.aliases_registered;
    }

  std::map<NodeId, std::string> placeholders;
  // Resolves one list of every note, chosen by member pointer, and also fills `placeholders`.
  // Dangling targets are counted per occurrence but pairs are not: two entries in one note for the
  // same unknown key add 2 to `dangling`, yet give one pair and one placeholder.
  auto resolve = [&](const std::vector<std::string> ParsedNote::*list, uint64_t& dangling) {
    Resolution r;
    for (const ParsedNote& n : notes)
      for (const std::string& key : n.*list) {
        std::optional<NodeId> target;
        if (keys.count(key)) {
          target = note_id(key);
        } else if (auto a = aliases.find(key); a != aliases.end()) {
          target = a->second;
        }
        if (target) {
          r.pairs.add({n.id, *target});
          r.resolved.insert({n.id, *target});
          continue;
        }
        ++dangling;
        if (!options.placeholders) continue;
        // The id comes from the same function as that of a real link target, so an edge to a
        // placeholder already has the right end if a note with this key is loaded later.
        NodeId id = note_id(key);
        placeholders.try_emplace(id, key);
        r.pairs.add({n.id, id});
      }
    return r;
  };
  // Links and embeds keep separate pair lists because they become different edge types, but they
  // share `placeholders`, so a key unknown to both yields one node.
  Resolution links = resolve(&ParsedNote::links, c.links_dangling);
  Resolution embeds = resolve(&ParsedNote::embeds, c.embeds_dangling);

  std::map<NodeId, std::string> tags;
  std::vector<Pair> tag_links;
  std::set<Pair> subtags;
  for (const ParsedNote& n : notes)
    for (const std::string& text : n.tags) {
      NodeId id = tag_id(text);
      tags.try_emplace(id, text);
      // Only the full tag text is linked to the note. Its ancestors become tags and subtag edges
      // below, but get no edge from the note.
      tag_links.push_back({n.id, id});
      std::string current = text;
      NodeId current_id = id;
      // Climbs from a nested tag to its ancestors: "a/b/c" adds the tags "a/b" and "a" with the
      // edges a/b/c to a/b and a/b to a. A slash at position 0 ends the climb, because the parent
      // would be an empty tag.
      for (;;) {
        size_t slash = current.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        std::string parent = current.substr(0, slash);
        NodeId parent_id = tag_id(parent);
        tags.try_emplace(parent_id, parent);
        subtags.insert({current_id, parent_id});
        current = std::move(parent);
        current_id = parent_id;
      }
    }

  Batch batch{writer, options, c};
  // Pruning removes whatever the snapshot holds under these labels and edge types that this load
  // does not produce, whichever earlier write put it there.
  if (options.prune) {
    std::unordered_set<NodeId, IdHash> keep_notes;
    for (const ParsedNote& n : notes) keep_notes.insert(n.id);
    // Placeholders still wanted are kept, or they would be tombstoned and then written again. With
    // the option off the map is empty, so placeholders left by an earlier load are pruned unless a
    // note now has their id.
    for (const auto& [id, key] : placeholders) keep_notes.insert(id);
    // One snapshot serves all six scans, and all of them finish before the first tombstone. A
    // failed read therefore ends the import with nothing staged, and batch commits made while
    // pruning do not change the lists being worked through.
    std::shared_ptr<Snapshot> snap = writer.snapshot();
    auto scan_nodes =
        [&](std::string_view label) -> Result<std::vector<NodeView>, VaultImportError> {
      auto r = snap->scan_label(label, {}, std::vector<std::string>{"key"});
      if (!r)
        return std::unexpected(VaultImportError{fill(kScanNodes, {label, r.error().to_string()})});
      return std::move(*r);
    };
    auto scan_edges = [&](std::string_view type) -> Result<std::vector<EdgeRow>, VaultImportError> {
      auto r = scan_edge_type(*snap, type);
      if (!r)
        return std::unexpected(VaultImportError{fill(kScanEdges, {type, r.error().to_string()})});
      return std::move(*r);
    };
    auto old_notes = scan_nodes(options.label);
    if (!old_notes) return std::unexpected(old_notes.error());
    auto old_links = scan_edges(options.edge_type);
    if (!old_links) return std::unexpected(old_links.error());
    auto old_embeds = scan_edges(kEmbedsType);
    if (!old_embeds) return std::unexpected(old_embeds.error());
    auto old_tags = scan_nodes(kTagLabel);
    if (!old_tags) return std::unexpected(old_tags.error());
    auto old_tagged = scan_edges(kTaggedType);
    if (!old_tagged) return std::unexpected(old_tagged.error());
    auto old_subtags = scan_edges(kSubtagType);
    if (!old_subtags) return std::unexpected(old_subtags.error());

    // `keep` decides by id. Tombstones count towards the same batch limit as the upserts that
    // follow, so commits can fall in the middle of pruning.
    auto prune_nodes = [&](const std::vector<NodeView>& existing, auto&& keep,
                           uint64_t& count) -> Result<void, VaultImportError> {
      for (const NodeView& v : existing) {
        if (keep(v.id)) continue;
        VAULT_TRY(staged(writer.tombstone_node(v.id)));
        ++count;
        VAULT_TRY(batch.step());
      }
      return {};
    };
    auto prune_edges = [&](const std::vector<EdgeRow>& existing, std::string_view type, auto&& keep,
                           uint64_t& count) -> Result<void, VaultImportError> {
      for (const EdgeRow& e : existing) {
        if (keep(Pair{e.src, e.dst})) continue;
        VAULT_TRY(staged(writer.tombstone_edge(type, e.src, e.dst)));
        ++count;
        VAULT_TRY(batch.step());
      }
      return {};
    };
    // `tag_links` is a plain list that may repeat a pair, so a set is built for the lookups.
    std::set<Pair> tag_link_set(tag_links.begin(), tag_links.end());
    VAULT_TRY(prune_nodes(
        *old_notes, [&](const NodeId& id) { return keep_notes.count(id) > 0; }, c.notes_pruned));
    // The test uses `seen` and not `resolved`, which keeps the edges that lead to placeholders.
    VAULT_TRY(prune_edges(
        *old_links, options.edge_type, [&](const Pair& p) { return links.pairs.seen.count(p) > 0; },
        c.links_pruned));
    VAULT_TRY(prune_edges(
        *old_embeds, kEmbedsType, [&](const Pair& p) { return embeds.pairs.seen.count(p) > 0; },
        c.embeds_pruned));
    VAULT_TRY(prune_nodes(
        *old_tags, [&](const NodeId& id) { return tags.count(id) > 0; }, c.tags_pruned));
    VAULT_TRY(prune_edges(
        *old_tagged, kTaggedType, [&](const Pair& p) { return tag_link_set.count(p) > 0; },
        c.tag_links_pruned));
    VAULT_TRY(prune_edges(
        *old_subtags, kSubtagType, [&](const Pair& p) { return subtags.count(p) > 0; },
        c.subtag_edges_pruned));
  }

  const ValueMap no_properties;
  // From here on, nodes are staged before the edges that use them: notes and placeholders before
  // links and embeds, tags before tag and subtag edges. Notes with colliding keys are each written
  // and counted, in list order.
  for (const ParsedNote& n : notes) {
    VAULT_TRY(staged(writer.upsert_node(options.label, n.id, n.properties, 0)));
    ++c.notes_loaded;
    VAULT_TRY(batch.step());
  }
  // The unresolved key serves as both key and title, and the `placeholder` property tells such a
  // node from a loaded note under the same label.
  for (const auto& [id, key] : placeholders) {
    ValueMap props{{"key", Value::str(key)},
                   {"title", Value::str(key)},
                   {"placeholder", Value::boolean(true)}};
    VAULT_TRY(staged(writer.upsert_node(options.label, id, props, 0)));
    ++c.placeholders_created;
    VAULT_TRY(batch.step());
  }
  for (const Pair& p : links.pairs.order) {
    VAULT_TRY(staged(writer.upsert_edge(options.edge_type, p.first, p.second, no_properties, 0)));
    VAULT_TRY(batch.step());
  }
  // Distinct resolved pairs: the pair count less the dangling occurrences
  // would wrap when colliding notes' dangling links collapse into one pair.
  c.links_resolved = links.resolved.size();
  for (const Pair& p : embeds.pairs.order) {
    VAULT_TRY(staged(writer.upsert_edge(kEmbedsType, p.first, p.second, no_properties, 0)));
    VAULT_TRY(batch.step());
  }
  c.embeds_resolved = embeds.resolved.size();
  for (const auto& [id, text] : tags) {
    ValueMap props{{"name", Value::str(text)}};
    VAULT_TRY(staged(writer.upsert_node(kTagLabel, id, props, 0)));
    ++c.tags_loaded;
    VAULT_TRY(batch.step());
  }
  // Repeated pairs are staged and counted as often as they occur, unlike links and embeds, which
  // are reduced to distinct pairs.
  for (const Pair& p : tag_links) {
    VAULT_TRY(staged(writer.upsert_edge(kTaggedType, p.first, p.second, no_properties, 0)));
    VAULT_TRY(batch.step());
  }
  c.tag_links = tag_links.size();
  for (const Pair& p : subtags) {
    VAULT_TRY(staged(writer.upsert_edge(kSubtagType, p.first, p.second, no_properties, 0)));
    VAULT_TRY(batch.step());
  }
  c.subtag_edges = subtags.size();
  return c;
}

Result<VaultLoadCounters, VaultLoadError> load_vault(WriterSession& writer, const std::string& path,
                                                     const VaultLoadOptions& options) {
  std::vector<VaultFile> files;
  // The walk's cause (the system's text, the file and why) says what is
  // wrong with the input.
  if (auto r = walk_vault(path, files); !r)
    return std::unexpected(VaultLoadError{
        fill(kVaultLoadFailed, {fill(kWalkingVault, {path}) + ": " + r.error()}), std::nullopt});
  // The walk returns files in whatever order the system lists them. Sorting by path makes repeated
  // loads agree on which note wins an alias and on the order of writes.
  std::sort(files.begin(), files.end(),
            [](const VaultFile& a, const VaultFile& b) { return a.path < b.path; });
  std::vector<ParsedNote> notes;
  notes.reserve(files.size());
  for (const VaultFile& f : files) notes.push_back(parse_note(f));
  // The raw texts are dropped once parsed, so they do not take up memory during the import.
  files.clear();
  auto counters = import_vault(writer, notes, options);
  if (!counters)
    return std::unexpected(
        VaultLoadError{fill(kVaultLoadFailed, {counters.error().text}), std::nullopt});
  // Commits the last partial batch, or the whole import when commit_every is 0. Only this failure
  // is passed on as a storage error; one from a commit inside the import arrives above as text.
  if (auto r = writer.commit_batch(); !r) return std::unexpected(VaultLoadError{{}, r.error()});
  return *counters;
}

}  // namespace tavrin::markdown
