#include "server/Json.h"

#include <boost/spirit/include/classic_core.hpp>
#include <boost/spirit/include/classic_chset.hpp>

#include <cstdlib>
#include <mutex>

#include "common/StringUtil.h"

// Spirit's digit and case tests hand their character to the C library's narrow
// <cctype> functions, which index a 384-entry table: a UTF-16 unit above 0xFF read
// past its end. Digits and the exponent letter are ASCII, so these tests are too.
namespace BOOST_SPIRIT_CLASSIC_NS {
namespace impl {
template <>
inline bool isdigit_<char16_t>(char16_t c) {
  return c >= u'0' && c <= u'9';
}
template <>
inline char16_t tolower_<char16_t>(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}
}  // namespace impl
}  // namespace BOOST_SPIRIT_CLASSIC_NS

namespace json {

namespace sp = BOOST_SPIRIT_CLASSIC_NS;

int NestingDepth(const char16_t* first, const char16_t* last, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (const char16_t* p = first; p < last; ++p) {
    const char16_t c = *p;
    if (inString) {
      if (c == u'\\') ++p;  // the escaped unit cannot end the string
      else if (c == u'"') inString = false;
      continue;
    }
    if (c == u'"') {
      inString = true;
    } else if (c == u'{' || c == u'[') {
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if ((c == u'}' || c == u']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

namespace {

value make(std::any content = {}) { return std::make_shared<std::any>(std::move(content)); }

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return c - u'A' + 10;  // the grammar let only hexadecimal digits through
}

}  // namespace

// The grammar and its semantic actions, each working on the parse's value stack.
struct grammar : sp::grammar<grammar> {
  struct object_delimiter {};
  struct array_delimiter {};

  struct begin_object {
    value_stack& stack;
    void operator()(char16_t) const { stack.push_back(make(object_delimiter{})); }
  };
  struct begin_array {
    value_stack& stack;
    void operator()(char16_t) const { stack.push_back(make(array_delimiter{})); }
  };
  struct end_object {
    value_stack& stack;
    void operator()(char16_t) const {
      object members;
      while (!stack.empty()) {
        value v = std::move(stack.back());
        stack.pop_back();
        if (get<object_delimiter>(v)) break;
        // Pairs come off last first: the first one inserted is the later in the text.
        if (member* m = v ? std::any_cast<member>(v.get()) : nullptr) members.emplace(std::move(*m));
      }
      stack.push_back(make(std::move(members)));
    }
  };
  struct end_array {
    value_stack& stack;
    void operator()(char16_t) const {
      array items;
      while (!stack.empty()) {
        value v = std::move(stack.back());
        stack.pop_back();
        if (get<array_delimiter>(v)) break;
        items.push_front(std::move(v));
      }
      stack.push_back(make(std::move(items)));
    }
  };
  struct create_pair {
    value_stack& stack;
    template <typename It>
    void operator()(It, It) const {
      if (stack.empty()) return;
      value v = std::move(stack.back());
      stack.pop_back();
      std::u16string key;
      if (!stack.empty()) {
        if (const std::u16string* s = get<std::u16string>(stack.back())) key = *s;
        stack.pop_back();
      }
      stack.push_back(make(member(std::move(key), std::move(v))));
    }
  };
  struct push_string {
    value_stack& stack;
    void operator()(const char16_t* first, const char16_t* last) const {
      std::u16string s;
      s.reserve(static_cast<size_t>(last - first));
      for (const char16_t* p = first + 1; p < last - 1; ++p) {  // inside the quotes
        if (*p != u'\\') {
          s.push_back(*p);
          continue;
        }
        const char16_t e = *++p;
        switch (e) {
          case u'b': s.push_back(u'\b'); break;
          case u'f': s.push_back(u'\f'); break;
          case u'n': s.push_back(u'\n'); break;
          case u'r': s.push_back(u'\r'); break;
          case u't': s.push_back(u'\t'); break;
          case u'u':  // one UTF-16 unit; a pair of escapes makes a surrogate pair
            s.push_back(static_cast<char16_t>(HexDigit(p[1]) << 12 | HexDigit(p[2]) << 8 | HexDigit(p[3]) << 4 |
                                              HexDigit(p[4])));
            p += 4;
            break;
          default: s.push_back(e); break;  // '"', '\\', '/'
        }
      }
      stack.push_back(make(std::move(s)));
    }
  };
  struct push_int {
    value_stack& stack;
    void operator()(int32_t n) const { stack.push_back(make(n)); }
  };
  struct push_double {
    value_stack& stack;
    void operator()(double d) const { stack.push_back(make(d)); }
  };
  struct push_boolean {
    value_stack& stack;
    void operator()(const char16_t* first, const char16_t*) const { stack.push_back(make(*first == u't')); }
  };
  struct push_null {
    value_stack& stack;
    void operator()(const char16_t*, const char16_t*) const { stack.push_back(make()); }
  };

  explicit grammar(value_stack& s) : stack(s) {}
  value_stack& stack;

  template <typename Scanner>
  struct definition {
    sp::rule<Scanner> object, array, member, value_, string, number, boolean, null;

    explicit definition(const grammar& self) {
      value_stack& st = self.stack;
      const sp::int_parser<int32_t> int32_p;
      const sp::chset<char16_t> quoteOrBackslash(u"\"\\");
      const sp::chset<char16_t> escaped(u"\"\\/bfnrt");
      const sp::chset<char16_t> hex(u"0-9a-fA-F");

      object = sp::ch_p(u'{')[begin_object{st}] >> !(member >> *(sp::ch_p(u',') >> member)) >>
               sp::ch_p(u'}')[end_object{st}];
      array = sp::ch_p(u'[')[begin_array{st}] >> !(value_ >> *(sp::ch_p(u',') >> value_)) >>
              sp::ch_p(u']')[end_array{st}];
      member = (string >> sp::ch_p(u':') >> value_)[create_pair{st}];
      value_ = string | number | object | array | boolean | null;
      string = sp::lexeme_d[sp::ch_p(u'"') >>
                            *((sp::anychar_p - quoteOrBackslash) |
                              (sp::ch_p(u'\\') >> (escaped | (sp::ch_p(u'u') >> hex >> hex >> hex >> hex)))) >>
                            sp::ch_p(u'"')][push_string{st}];
      number = sp::strict_real_p[push_double{st}] | int32_p[push_int{st}];
      boolean = (sp::str_p(u"true") | sp::str_p(u"false"))[push_boolean{st}];
      null = sp::str_p(u"null")[push_null{st}];
    }
    const sp::rule<Scanner>& start() const { return object; }
  };
};

value parse(const char16_t* first, const char16_t* last) {
  if (!first || first > last) return make();
  if (NestingDepth(first, last, kMaxDepth) > kMaxDepth) return make();

  // Spirit keeps each grammar's definitions in shared bookkeeping that is not safe
  // to use from two threads at once; a policy is parsed once per pass.
  static std::mutex& parseLock = *new std::mutex;
  std::lock_guard<std::mutex> hold(parseLock);
  try {
    value_stack stack;
    grammar g(stack);
    // White space between tokens: the wide space class, never the locale's. Never
    // destroyed: a pass left running may parse during exit().
    static const auto& space = *[] {
      auto* set = new sp::chset<char16_t>;
      for (uint32_t c = 0; c <= 0xFFFF; ++c)
        if (Util::IsWideSpace(static_cast<char16_t>(c))) set->set(sp::range<char16_t>(c, c));
      return set;
    }();
    const sp::parse_info<const char16_t*> info = sp::parse(first, last, g, space);
    // exit() destroys Spirit's bookkeeping, made by the first parse, after the handlers
    // registered later: this one takes the lock for good first, so a parse left
    // running ends before it goes and a later one waits for the process's end.
    static const bool lockedAtExit = std::atexit([] { parseLock.lock(); }) == 0;
    (void)lockedAtExit;
    const char16_t* stop = info.stop;
    while (stop < last && *stop == u' ') ++stop;  // only spaces may follow the root
    if (info.hit && stop == last && stack.size() == 1) return stack.back();
  } catch (...) {
  }
  return make();
}

}  // namespace json
