/*
 * Turns a parsed statement tree back into query text by walking it once and appending to a single
 * string. Statements break down into clause lists, and a visit over each clause's variant picks
 * the print overload for its kind. Keywords and clause punctuation are written here, while
 * expressions, patterns and identifiers go to an ExprWriter that appends to the same string, so
 * the order of calls is the order of the text. Subqueries and FOREACH bodies re-enter the same
 * clause walk, so nesting needs no separate code.
 */
#include "query/parser/ast_printer.h"

#include <charconv>

#include "core/text_format.h"
#include "query/parser/canonical_text.h"

namespace tavrin {
namespace {

class StatementPrinter {
 public:
  // Both members write to the caller's string, which must outlive the printer.
  explicit StatementPrinter(std::string& out) : out_(out), w_(out, TextStyle::Reparseable) {}

  // The EXPLAIN words belong to the outermost statement only, so they are kept apart from body,
  // which subqueries call directly.
  void statement(const Statement& st) {
    if (st.explain) out_ += "EXPLAIN ";
    if (st.explain_raw) out_ += "RAW ";
    if (st.explain_verbose) out_ += "VERBOSE ";
    body(st);
  }

  void body(const Statement& st) {
    clauses(st.clauses);
    for (const auto& u : st.unions) {
      out_ += u.all ? " UNION ALL " : " UNION ";
      clauses(u.clauses);
    }
  }

  // The separator goes between clauses and not after them, so callers can close with `)` or ` }`
  // directly. An empty list prints nothing.
  void clauses(const std::vector<Clause>& list) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ' ';
      clause(list[i]);
    }
  }

  void clause(const Clause& c) {
    // Overload resolution on the held type selects the printer, so a new clause kind needs its own
    // print overload below.
    std::visit([&](const auto& x) { print(x); }, c.kind);
  }

 private:
  // For names held as bare strings, such as procedure names. A name that is not plain is wrapped
  // in a temporary Identifier so that format_identifier decides its written form.
  void name(std::string_view n) {
    if (is_plain_name(n)) {
      out_ += n;
    } else {
      format_identifier(Identifier{std::string(n), {}, true}, out_);
    }
  }

  void patterns(const std::vector<PathPattern>& list) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ", ";
      w_.path_pattern(list[i]);
    }
  }

  // Shared by RETURN and WITH. The order is fixed: DISTINCT, items, ORDER BY, SKIP, LIMIT.
  // Ascending sort keys get no keyword, and a WITH filter is printed by the caller after all of
  // this.
  void projection(const Projection& p) {
    if (p.distinct) out_ += "DISTINCT ";
    for (size_t i = 0; i < p.items.size(); ++i) {
      if (i > 0) out_ += ", ";
      w_.expr(p.items[i].expression);
      if (p.items[i].alias) {
        out_ += " AS ";
        w_.identifier(*p.items[i].alias);
      }
    }
    if (!p.order_by.empty()) {
      out_ += " ORDER BY ";
      for (size_t i = 0; i < p.order_by.size(); ++i) {
        if (i > 0) out_ += ", ";
        w_.expr(p.order_by[i].expression);
        if (p.order_by[i].descending) out_ += " DESC";
      }
    }
    if (p.skip) {
      out_ += " SKIP ";
      w_.expr(*p.skip);
    }
    if (p.limit) {
      out_ += " LIMIT ";
      w_.expr(*p.limit);
    }
  }

  // Each label brings its own colon, so labels A and B after variable n give `n:A:B`.
  void labels(const std::vector<Identifier>& list) {
    for (const auto& l : list) {
      out_ += ':';
      w_.identifier(l);
    }
  }

  void set_items(const std::vector<SetItem>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ", ";
      std::visit(
          [&](const auto& item) {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, SetProperty>) {
              w_.expr(item.target);
              out_ += '.';
              w_.identifier(item.key);
              out_ += " = ";
              w_.expr(item.value);
            } else if constexpr (std::is_same_v<T, SetReplaceProperties>) {
              w_.identifier(item.variable);
              out_ += " = ";
              w_.expr(item.value);
            } else if constexpr (std::is_same_v<T, SetMergeProperties>) {
              w_.identifier(item.variable);
              out_ += " += ";
              w_.expr(item.value);
            } else {
              // Label assignment is the fallback branch: a new alternative of the variant would
              // land here unless it gets a test of its own above.
              w_.identifier(item.variable);
              labels(item.labels);
            }
          },
          items[i].item);
    }
  }

  void names(const std::vector<Identifier>& list) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ", ";
      w_.identifier(list[i]);
    }
  }

  // "name " when the command is named, then "IF NOT EXISTS " when asked.
  void ddl_name(const std::optional<Identifier>& name, bool if_not_exists) {
    // Each part carries its own trailing space, so the caller's next word follows correctly
    // whether both, one or neither is printed, as in `CREATE INDEX i IF NOT EXISTS ON :`.
    if (name) {
      w_.identifier(*name);
      out_ += ' ';
    }
    if (if_not_exists) out_ += "IF NOT EXISTS ";
  }

  // No keyword is written here; the whole clause is left to match_body.
  void print(const MatchClause& m) { w_.match_body(m); }
  void print(const ReturnClause& r) {
    out_ += "RETURN ";
    projection(r.projection);
  }
  void print(const WithClause& w) {
    out_ += "WITH ";
    projection(w.projection);
    if (w.where_) {
      out_ += " WHERE ";
      w_.expr(*w.where_);
    }
  }
  void print(const WhereClause& w) {
    out_ += "WHERE ";
    w_.expr(w.condition);
  }
  void print(const UnwindClause& u) {
    out_ += "UNWIND ";
    w_.expr(u.list);
    out_ += " AS ";
    w_.identifier(u.variable);
  }
  void print(const CreateClause& c) {
    out_ += "CREATE ";
    patterns(c.patterns);
  }
  void print(const MergeClause& m) {
    out_ += "MERGE ";
    w_.path_pattern(m.pattern);
    for (const auto& a : m.actions) {
      // Actions keep their order from the tree, so mixed ON CREATE and ON MATCH parts are not
      // regrouped.
      out_ += a.on_create ? " ON CREATE SET " : " ON MATCH SET ";
      set_items(a.items);
    }
  }
  void print(const SetClause& s) {
    out_ += "SET ";
    set_items(s.items);
  }
  void print(const RemoveClause& r) {
    out_ += "REMOVE ";
    for (size_t i = 0; i < r.items.size(); ++i) {
      if (i > 0) out_ += ", ";
      if (const auto* p = std::get_if<RemoveProperty>(&r.items[i].item)) {
        w_.expr(p->target);
        out_ += '.';
        w_.identifier(p->key);
      } else {
        const auto& l = std::get<RemoveLabels>(r.items[i].item);
        w_.identifier(l.variable);
        labels(l.labels);
      }
    }
  }
  void print(const DeleteClause& d) {
    out_ += d.detach ? "DETACH DELETE " : "DELETE ";
    for (size_t i = 0; i < d.expressions.size(); ++i) {
      if (i > 0) out_ += ", ";
      w_.expr(d.expressions[i]);
    }
  }
  void print(const CreateVectorIndexClause& ix) {
    out_ += "CREATE VECTOR INDEX ";
    w_.identifier(ix.name);
    if (ix.if_not_exists) out_ += " IF NOT EXISTS";
    out_ += " ON :";
    w_.identifier(ix.label);
    out_ += '(';
    w_.identifier(ix.property);
    out_ += ") METRIC ";
    static constexpr std::string_view kMetrics[] = {"cosine", "dot", "euclidean"};
    // The enum value is the array index, so the names must stay in the enumerators' order and a
    // new metric needs an entry here.
    out_ += kMetrics[static_cast<size_t>(ix.metric)];
    out_ += " DIMENSION ";
    out_ += dec(ix.dimension);
    // Options are collected first so that the WITH block and its commas depend on what is set: r
    // 32 and alpha 1.2 give ` WITH {r: 32, alpha: 1.2}`, and no options give no block.
    std::vector<std::string> options;
    if (ix.r) options.push_back("r: " + dec(*ix.r));
    if (ix.l_build) options.push_back("l_build: " + dec(*ix.l_build));
    if (ix.alpha) {
      // Shortest text that reads back as the same 32-bit float.
      char buf[64];
      // Fixed format avoids an exponent. The buffer holds any finite 32-bit float: the largest
      // takes 39 digits and the smallest, near 1e-45, takes 47 characters.
      auto r = std::to_chars(buf, buf + sizeof buf, *ix.alpha, std::chars_format::fixed);
      std::string a = "alpha: ";
      a.append(buf, r.ptr);
      // A whole value such as 1 comes out of to_chars as `1`; the suffix makes it `1.0`, so it
      // still reads as a float.
      if (a.find('.') == std::string::npos) a += ".0";
      options.push_back(std::move(a));
    }
    // Only Int8 is spelled out; any other quantization leaves the option off.
    if (ix.quantization == VectorQuantization::Int8) options.push_back("quantization: int8");
    if (!options.empty()) {
      out_ += " WITH {";
      for (size_t i = 0; i < options.size(); ++i) {
        if (i > 0) out_ += ", ";
        out_ += options[i];
      }
      out_ += '}';
    }
  }
  void print(const CreateFulltextIndexClause& ix) {
    out_ += "CREATE FULLTEXT INDEX ";
    w_.identifier(ix.name);
    if (ix.if_not_exists) out_ += " IF NOT EXISTS";
    out_ += " ON :";
    w_.identifier(ix.label);
    out_ += '(';
    names(ix.properties);
    out_ += ')';
  }
  void print(const DropVectorIndexClause& d) {
    out_ += "DROP VECTOR INDEX ";
    w_.identifier(d.name);
    if (d.if_exists) out_ += " IF EXISTS";
  }
  void print(const DropIndexClause& d) {
    out_ += "DROP INDEX ";
    w_.identifier(d.name);
    if (d.if_exists) out_ += " IF EXISTS";
  }
  void print(const CreateConstraintClause& c) {
    out_ += "CREATE CONSTRAINT ";
    ddl_name(c.name, c.if_not_exists);
    out_ += "FOR (n:";
    w_.identifier(c.label);
    out_ += ") REQUIRE (";
    for (size_t i = 0; i < c.properties.size(); ++i) {
      if (i > 0) out_ += ", ";
      // The variable is printed as `n` here and in the header, and the two must agree. Properties
      // a and b give `REQUIRE (n.a, n.b) IS UNIQUE`.
      out_ += "n.";
      w_.identifier(c.properties[i]);
    }
    out_ += ") IS UNIQUE";
  }
  void print(const CreateIndexClause& ix) {
    out_ += "CREATE INDEX ";
    ddl_name(ix.name, ix.if_not_exists);
    out_ += "ON :";
    w_.identifier(ix.label);
    out_ += '(';
    names(ix.properties);
    out_ += ')';
  }
  void print(const ShowClause& s) { out_ += s.indexes ? "SHOW INDEXES" : "SHOW CONSTRAINTS"; }
  void print(const ForeachClause& f) {
    out_ += "FOREACH (";
    w_.identifier(f.variable);
    out_ += " IN ";
    w_.expr(f.list);
    out_ += " | ";
    clauses(f.body);
    out_ += ')';
  }
  void print(const CallSubqueryClause& c) {
    out_ += "CALL { ";
    // Calls body and not statement, so unions inside the subquery are printed but no EXPLAIN
    // prefix is.
    body(*c.body);
    out_ += " }";
  }
  void print(const CallProcedureClause& c) {
    out_ += "CALL ";
    if (c.namespace_) {
      std::string_view ns = *c.namespace_;
      size_t pos = 0;
      // Each dotted segment goes through name by itself, because a dot inside one name would not
      // separate segments. For `db.index` the first pass writes `db.`, the second finds no further
      // dot, writes `index.` and stops. The dot is written before the break so that the last
      // segment is also separated from the procedure name.
      while (true) {
        size_t dot = ns.find('.', pos);
        name(ns.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        out_ += '.';
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
      }
    }
    name(c.name);
    out_ += '(';
    for (size_t i = 0; i < c.args.size(); ++i) {
      if (i > 0) out_ += ", ";
      w_.expr(c.args[i]);
    }
    out_ += ')';
    if (!c.yields.empty()) {
      out_ += " YIELD ";
      for (size_t i = 0; i < c.yields.size(); ++i) {
        if (i > 0) out_ += ", ";
        w_.identifier(c.yields[i].name);
        if (c.yields[i].alias) {
          out_ += " AS ";
          w_.identifier(*c.yields[i].alias);
        }
      }
    }
  }

  std::string& out_;
  ExprWriter w_;
};

}  // namespace

// The temporary printer is gone before the return, and the text stays in the local string.
std::string format_statement(const Statement& statement) {
  std::string out;
  StatementPrinter(out).statement(statement);
  return out;
}

// Prints one clause alone, without the EXPLAIN prefix or union branches that belong to a
// statement.
std::string format_clause(const Clause& clause) {
  std::string out;
  StatementPrinter(out).clause(clause);
  return out;
}

}  // namespace tavrin
