/*
 * Reads a document in one forward pass, with p_ as the cursor that the Parser methods share. run()
 * skips what precedes the root, reads the root and then insists that nothing but white space,
 * comments and processing instructions follows. element() tracks open elements on its own stack
 * instead of recursing, leaving start tags to open_tag and character data to text_until_tag. The
 * XmlElement lookups search direct children and hand out pointers into the tree, which stay valid
 * only while the tree lives and those child vectors are not changed.
 */
#include "storage/object_store/cloud/xml.h"

#include "core/text_format.h"
#include "core/utf8.h"

namespace tavrin {

namespace {

// Bytes from 0x80 up pass, so UTF-8 names need no decoding. The cast matters because a plain char
// may be signed.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  Result<XmlElement, std::string> run() {
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
    TRY(skip_misc());
    if (p_ >= t_.size() || t_[p_] != '<') return fail("expected the root element");
    XmlElement root;
    TRY(element(root));
    TRY(skip_misc());
    if (p_ != t_.size()) return fail("content after the root element");
    return root;
  }

 private:
  // The offset is wherever p_ stands at the call, which can be just past the culprit, as with a
  // mismatched end tag.
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(fill("invalid XML at byte {}: {}", {dec(uint64_t{p_}), what}));
  }

  // p_ never moves beyond the end of the text, so substr cannot throw; near the end the shorter
  // slice just compares unequal.
  bool starts(std::string_view s) const { return t_.substr(p_, s.size()) == s; }

  Result<void, std::string> skip_until(std::string_view end) {
    size_t q = t_.find(end, p_);
    // p_ has not moved yet, so the error points at the start of the markup.
    if (q == std::string_view::npos) return fail("unterminated markup");
    p_ = q + end.size();
    return {};
  }

  // White space, comments and processing instructions between elements.
  Result<void, std::string> skip_misc() {
    for (;;) {
      while (p_ < t_.size() && space(t_[p_])) ++p_;
      if (starts("<?")) {
        TRY(skip_until("?>"));
      } else if (starts("<!--")) {
        TRY(skip_until("-->"));
      } else if (starts("<!")) {
        return fail("document type declarations are not accepted");
      } else {
        return {};
      }
    }
  }

  Result<std::string_view, std::string> name() {
    size_t s = p_;
    while (p_ < t_.size() && name_char(t_[p_])) ++p_;
    if (p_ == s) return fail("expected a name");
    return t_.substr(s, p_ - s);
  }

  // Stops at '<' or at the end without consuming it, leaving the decision to element(). It
  // appends, so text before and after a child ends up in one string.
  Result<void, std::string> text_until_tag(std::string& out) {
    while (p_ < t_.size() && t_[p_] != '<') {
      char c = t_[p_];
      if (c != '&') {
        out.push_back(c);
        ++p_;
        continue;
      }
      size_t semi = t_.find(';', p_);
      // The limit keeps a bare '&' from pairing with a semicolon much further on. It allows 11
      // characters in between, while "#x10FFFF" needs 8.
      if (semi == std::string_view::npos || semi - p_ > 12) return fail("unterminated entity");
      std::string_view ent = t_.substr(p_ + 1, semi - p_ - 1);
      if (ent == "lt") {
        out.push_back('<');
      } else if (ent == "gt") {
        out.push_back('>');
      } else if (ent == "amp") {
        out.push_back('&');
      } else if (ent == "quot") {
        out.push_back('"');
      } else if (ent == "apos") {
        out.push_back('\'');
      } else if (ent.size() >= 2 && ent[0] == '#') {
        uint32_t cp = 0;
        bool hex = ent[1] == 'x' || ent[1] == 'X';
        std::string_view digits = ent.substr(hex ? 2 : 1);
        if (digits.empty()) return fail("empty character reference");
        for (char d : digits) {
          int v = d >= '0' && d <= '9'          ? d - '0'
                  : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                  : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                : -1;
          if (v < 0) return fail("invalid character reference");
          cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
          // Checked after every digit, so cp is at most 0x10FFFF before the next multiplication
          // and cannot overflow 32 bits.
          if (cp > 0x10FFFF) return fail("character reference out of range");
        }
        // XML permits neither NUL nor lone surrogates, even as references.
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("invalid character reference");
        append_utf8(out, cp);
      } else {
        return fail("unknown entity");
      }
      p_ = semi + 1;
    }
    return {};
  }

  Result<void, std::string> element(XmlElement& root) {
    // The pointer stays valid because a child vector grows only while its owner is on top of the
    // stack, when none of that owner's children is still open. raw_name keeps the prefix, which
    // el->name has lost, so that end tags are compared in full.
    struct Frame {
      XmlElement* el;
      std::string_view raw_name;
    };
    std::vector<Frame> stack;
    TRY(open_tag(root, stack, nullptr));
    // A root that closes itself pushes no frame, so the loop is skipped.
    while (!stack.empty()) {
      XmlElement& cur = *stack.back().el;
      TRY(text_until_tag(cur.text));
      if (p_ >= t_.size()) return fail("unexpected end inside an element");
      if (starts("</")) {
        p_ += 2;
        TRY_ASSIGN(std::string_view n, name());
        while (p_ < t_.size() && space(t_[p_])) ++p_;
        if (p_ >= t_.size() || t_[p_] != '>') return fail("expected '>'");
        ++p_;
        if (n != stack.back().raw_name) return fail("mismatched end tag");
        stack.pop_back();
      } else if (starts("<!--")) {
        TRY(skip_until("-->"));
      } else if (starts("<![CDATA[")) {
        size_t q = t_.find("]]>", p_ + 9);
        if (q == std::string_view::npos) return fail("unterminated CDATA");
        // CDATA is copied as it stands, without entity decoding: "<![CDATA[a&amp;b]]>" adds
        // "a&amp;b". The 9 is the length of the opening marker.
        cur.text.append(t_.substr(p_ + 9, q - p_ - 9));
        p_ = q + 3;
      } else if (starts("<?")) {
        TRY(skip_until("?>"));
      } else if (starts("<!")) {
        // This test has to follow those for comments and CDATA, which also begin with "<!".
        return fail("unexpected declaration");
      } else {
        // The stack counts the root, so with 64 elements open a further child is refused, even one
        // that closes itself. The limit also bounds the recursion when the tree is destroyed.
        if (stack.size() >= kXmlMaxDepth) return fail("elements nested too deeply");
        cur.children.emplace_back();
        TRY(open_tag(cur.children.back(), stack, &cur));
      }
    }
    return {};
  }

  // Reads "<name attrs>" or "<name attrs/>"; pushes a frame unless the tag
  // closes itself.
  template <class Stack>
  Result<void, std::string> open_tag(XmlElement& el, Stack& stack, XmlElement*) {
    ++p_;  // '<'
    TRY_ASSIGN(std::string_view raw, name());
    size_t colon = raw.rfind(':');
    // "s3:Key" is stored as "Key".
    el.name = std::string(colon == std::string_view::npos ? raw : raw.substr(colon + 1));
    for (;;) {
      while (p_ < t_.size() && space(t_[p_])) ++p_;
      if (p_ >= t_.size()) return fail("unterminated start tag");
      if (t_[p_] == '>') {
        ++p_;
        stack.push_back({&el, raw});
        return {};
      }
      if (starts("/>")) {
        p_ += 2;
        return {};
      }
      // Attributes are checked for form and then dropped, with their values left undecoded.
      TRY(name());
      while (p_ < t_.size() && space(t_[p_])) ++p_;
      if (p_ >= t_.size() || t_[p_] != '=') return fail("expected '=' after an attribute name");
      ++p_;
      while (p_ < t_.size() && space(t_[p_])) ++p_;
      if (p_ >= t_.size() || (t_[p_] != '"' && t_[p_] != '\''))
        return fail("expected a quoted value");
      char q = t_[p_++];
      // Only the quote that opened the value ends it, so the other quote or a '>' may appear
      // inside.
      size_t e = t_.find(q, p_);
      if (e == std::string_view::npos) return fail("unterminated attribute value");
      p_ = e + 1;
    }
  }

  std::string_view t_;
  size_t p_ = 0;
};

}  // namespace

const XmlElement* XmlElement::child(std::string_view child_name) const {
  for (const auto& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

// An absent child and an empty one give the same result; use child() to tell them apart.
std::string XmlElement::child_text(std::string_view child_name) const {
  const XmlElement* c = child(child_name);
  return c ? c->text : std::string();
}

std::vector<const XmlElement*> XmlElement::children_named(std::string_view child_name) const {
  std::vector<const XmlElement*> out;
  for (const auto& c : children) {
    if (c.name == child_name) out.push_back(&c);
  }
  return out;
}

// The tree owns copies of its strings, so `text` need not outlive the call.
Result<XmlElement, std::string> parse_xml(std::string_view text) { return Parser(text).run(); }

// Covering both quote characters makes the result fit for attribute values as well as element
// text. Input that is already escaped is escaped again: "&lt;" becomes "&amp;lt;".
void append_xml_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace tavrin
