// JSON plumbing shared by the message codec and the data model: the library's
// one exception type, the RapidJSON base allocator over the library allocator,
// and the document, value and buffer types every reader and writer uses.
//
// Never make a RapidJSON document, pool, writer or string buffer without
// handing it allocator objects: RapidJSON would otherwise create its own on
// the global heap. JsonScratch bundles everything one call needs.
#pragma once

#include "larkspur/larkspur.h"

#include <cstring>
#include <exception>
#include <new>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace larkspur {

// Thrown by value by every JSON reader; keeps at most 63 characters.
class LarkspurCustomException : public std::exception {
  public:
	/// Copies the text (null reads as empty), cut at 63 characters.
	explicit LarkspurCustomException(const char *text) noexcept;
	const char *what() const noexcept override;

  private:
	char m_message[64];
};

// RapidJSON base allocator over the library's allocation functions. RapidJSON
// writes into whatever block it is given, null included, so a refused block
// throws std::bad_alloc instead, as the library's containers do; the old block
// of a Realloc then stays with its owner.
class JsonBaseAllocator {
  public:
	static const bool kNeedFree = true;
	void *Malloc(size_t size) { return size ? granted(larkspur::allocate(size)) : nullptr; }
	void *Realloc(void *p, size_t old_size, size_t new_size) {
		if (new_size == 0) {
			larkspur::deallocate(p);
			return nullptr;
		}
		return granted(larkspur::reallocate(p, old_size, new_size));
	}
	static void Free(void *p) { larkspur::deallocate(p); }

  private:
	static void *granted(void *block) {
		if (!block)
			throw std::bad_alloc();
		return block;
	}
};

typedef rapidjson::MemoryPoolAllocator<JsonBaseAllocator> JsonAllocator;
typedef rapidjson::GenericDocument<rapidjson::UTF8<>, JsonAllocator, JsonBaseAllocator> JsonDocument;
typedef rapidjson::GenericValue<rapidjson::UTF8<>, JsonAllocator> JsonValue;
typedef rapidjson::GenericStringBuffer<rapidjson::UTF8<>, JsonBaseAllocator> JsonStringBuffer;
typedef rapidjson::Writer<JsonStringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, JsonBaseAllocator> JsonWriter;

/// Iterative parsing accepts exactly the default grammar but cannot exhaust the
/// machine stack on deeply nested input; JsonScratch::parse uses it for texts
/// nested past its depth limit and when it parses without a copy.
constexpr unsigned JSON_PARSE_FLAGS = rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag;

/// RapidJSON's own default sizes, which it keeps private.
constexpr size_t JSON_POOL_CHUNK_SIZE = 64 * 1024;
constexpr size_t JSON_STACK_SIZE = 1024;

// One document with its pool and parse stack, every byte from the library
// allocator; released as a whole when it goes out of scope. Not copyable.
//
// Parsing works on the scratch's own copy of the text, in place: the
// document's strings point into that copy instead of being copied once more
// into the pool. The recursive parser reads it while the nesting stays within
// a limit, the iterative one past it; the grammar is the same.
struct JsonScratch {
	JsonBaseAllocator pool_base;
	JsonBaseAllocator stack_base;
	JsonAllocator pool;
	JsonDocument document;
	char *text = nullptr; // the parsed copy, which the document's strings use

	/// root_type kObjectType for writing, kNullType before parsing.
	explicit JsonScratch(rapidjson::Type root_type = rapidjson::kNullType)
	    : pool(JSON_POOL_CHUNK_SIZE, &pool_base), document(root_type, &pool, JSON_STACK_SIZE, &stack_base) {}
	~JsonScratch() { larkspur::deallocate(text); }
	JsonScratch(const JsonScratch &) = delete;
	JsonScratch &operator=(const JsonScratch &) = delete;

	/// Parses a zero-terminated text (null reads as empty) once per scratch;
	/// on a parse error the root stays as it was (null for a fresh scratch).
	/// Returns whether it parsed.
	bool parse(const char *text);
};

/// A member name for json_first_members: the text and its length.
struct JsonName {
	const char *text;
	rapidjson::SizeType length;
};
template <size_t N> constexpr JsonName json_name(const char (&text)[N]) {
	return JsonName{text, static_cast<rapidjson::SizeType>(N - 1)};
}

/// Member names are a few bytes long: a plain loop beats a call to memcmp.
inline bool json_same_bytes(const char *a, const char *b, size_t n) {
	for (size_t i = 0; i < n; ++i) {
		if (a[i] != b[i])
			return false;
	}
	return true;
}

/// One pass over an object's members in place of one linear look-up per
/// name: found[i] becomes the first member named names[i] (the one FindMember
/// finds), or null. Nothing is found in a value that is not an object. Each
/// search starts after the name matched last, so members in the order of
/// names cost one comparison each.
template <size_t N>
void json_first_members(const JsonValue &object, const JsonName (&names)[N], const JsonValue *(&found)[N]) {
	for (size_t i = 0; i < N; ++i)
		found[i] = nullptr;
	if (!object.IsObject())
		return;
	size_t missing = N, next = 0;
	for (JsonValue::ConstMemberIterator it = object.MemberBegin(); missing && it != object.MemberEnd(); ++it) {
		const rapidjson::SizeType length = it->name.GetStringLength();
		const char *name = it->name.GetString();
		for (size_t k = 0, i = next; k < N; ++k, i = i + 1 == N ? 0 : i + 1) {
			if (!found[i] && names[i].length == length && json_same_bytes(names[i].text, name, length)) {
				found[i] = &it->value;
				--missing;
				next = i + 1 == N ? 0 : i + 1;
				break;
			}
		}
	}
}

// Typed member look-ups that never call an accessor on a value of another
// type: a member of the wrong type reads as absent (null result).
/// The member when the object is an object and holds it, else null.
const JsonValue *json_member(const JsonValue &object, const char *name);
const JsonValue *json_object_member(const JsonValue &object, const char *name);
const JsonValue *json_array_member(const JsonValue &object, const char *name);
const JsonValue *json_string_member(const JsonValue &object, const char *name);
/// An integer member of any width (int, uint, int64, uint64); not a double.
const JsonValue *json_integer_member(const JsonValue &object, const char *name);
/// Low 32 bits of an integer value (any width); 0 for a value that is none.
uint32_t json_low32(const JsonValue &value);

/// Length of a string value's text up to its first NUL, all the library keeps
/// of a text; found without a pass of strlen over the text.
inline size_t json_text_length(const JsonValue &value) {
	const char *text = value.GetString();
	const size_t length = value.GetStringLength();
	if (length <= 16) {
		size_t i = 0;
		while (i < length && text[i])
			++i;
		return i;
	}
	const void *nul = memchr(text, 0, length);
	return nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : length;
}
/// Replaces out by a string value's text up to its first NUL.
inline void json_take_text(larkspur::string &out, const JsonValue &value) {
	out.assign(value.GetString(), json_text_length(value));
}

/// A string value referring to the text up to its first NUL: the text must
/// stay alive and unchanged until the document has been written out.
inline JsonValue json_text_ref(const larkspur::string &text) { return JsonValue(rapidjson::StringRef(text.c_str())); }

} // namespace larkspur
