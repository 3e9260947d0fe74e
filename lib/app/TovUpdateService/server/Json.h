#pragma once
// The reader of the policy the management server sends: JSON over UTF-16, read by a
// Boost Spirit classic grammar whose actions build a tree of shared, dynamically
// typed values. It only reads; the bodies the update service sends are formatted.
//
// A value holder is never null. Its content is empty (JSON null, or a failed parse),
// bool, int32_t, double, std::u16string, json::array or json::object.
#include <any>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace json {

using value = std::shared_ptr<std::any>;
using array = std::deque<value>;                 // text order
using object = std::map<std::u16string, value>;  // by key, wide-character order, keys unique
using member = std::pair<std::u16string, value>;  // only on the value stack while parsing
using value_stack = std::deque<value>;

// Deepest nesting of objects and arrays that is parsed (the root object is 1).
// Deeper text is refused before parsing: the grammar's recursion, the walk over the
// tree and its release all follow the nesting, and a 10,000-byte compressed answer
// can hold hundreds of thousands of levels.
constexpr int kMaxDepth = 64;

// The nesting the text would reach, counting "{" and "[" outside strings; stops
// counting (and returns it) once it exceeds `limit`.
int NestingDepth(const char16_t* first, const char16_t* last, int limit);

// Parses a whole text, skipping white space (Util::IsWideSpace) before tokens. Returns the root object, or an empty value for any syntax
// error, a root that is not an object, text after the root other than U+0020, a
// number that does not fit, or nesting beyond kMaxDepth. Throws nothing.
value parse(const char16_t* first, const char16_t* last);
inline value parse(const std::u16string& text) { return parse(text.data(), text.data() + text.size()); }

// The value's content as T, or null when it holds something else.
template <typename T>
const T* get(const value& v) {
  return v ? std::any_cast<T>(v.get()) : nullptr;
}
inline bool is_empty(const value& v) { return !v || !v->has_value(); }

}  // namespace json
