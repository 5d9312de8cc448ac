/* Key/value structures with typed values, and a log of the keys put into them. */
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "host_internal.h"
#include "krohost/host.h"

// Index order of the alternatives matches krohost::ValueType after `none`.
using Value = std::variant<std::string, uint32_t, int32_t, bool>;

// A key holds one value, while put_log is a separate history. std::less<> lets a std::string_view
// search the map without building a std::string.
struct KroStructure {
    std::string name;
    std::map<std::string, Value, std::less<>> values;
    // Grows in kro_structure_putvar1 and not in the structure_set_* functions. A key put twice is
    // listed twice, and removing its value leaves the entries here.
    std::vector<std::string> put_log;
};

namespace {

// The pointer refers into the map and dies with its entry. A null structure reads as one without
// the key.
const Value* find_value(const KroStructure* s, std::string_view key)
{
    if (s == nullptr)
        return nullptr;
    auto it = s->values.find(key);
    return it == s->values.end() ? nullptr : &it->second;
}

// Either integer type answers an int32 or uint32 lookup, with the bits kept.
template <typename Integer>
int get_integer(KroStructure* s, const char* key, Integer* value)
{
    // find_value covers a null s. On failure the caller's *value is left untouched.
    if (key == nullptr || value == nullptr)
        return -1;
    const Value* found = find_value(s, key);
    if (found == nullptr)
        return -1;
    // A stored uint32_t 4294967295 read as int32_t gives -1, and a stored int32_t -1 read as
    // uint32_t gives 4294967295.
    if (const auto* u = std::get_if<uint32_t>(found)) {
        *value = static_cast<Integer>(*u);
        return 0;
    }
    if (const auto* i = std::get_if<int32_t>(found)) {
        *value = static_cast<Integer>(*i);
        return 0;
    }
    // The key exists but holds a string or a bool, which is not converted.
    return -1;
}

// Unlike get_integer, this demands the stored alternative itself: a uint32_t 5 asked for as
// int32_t gives std::nullopt.
template <typename T>
std::optional<T> get_exact(const KroStructure* s, std::string_view key)
{
    const Value* found = find_value(s, key);
    if (found == nullptr)
        return std::nullopt;
    if (const T* value = std::get_if<T>(found))
        return *value;
    return std::nullopt;
}

// Replaces the type along with the value when the key exists. It dereferences s, so callers must
// pass a live structure.
void set_value(KroStructure* s, std::string_view key, Value value)
{
    s->values.insert_or_assign(std::string(key), std::move(value));
}

} // namespace

extern "C" {

// The text belongs to the structure: the pointer must not be used after the key is set again or
// removed, or the structure is freed.
const char* kro_structure_getvar_string(KroStructure* s, const char* key)
{
    // A null key has to stop here, before it is converted to std::string_view, which would read
    // through it.
    if (key == nullptr)
        return nullptr;
    const Value* found = find_value(s, key);
    const auto* text = found ? std::get_if<std::string>(found) : nullptr;
    return text ? text->c_str() : nullptr;
}

int kro_structure_getvar_uint32(KroStructure* s, const char* key, uint32_t* value)
{
    return get_integer(s, key, value);
}

int kro_structure_getvar_int32(KroStructure* s, const char* key, int32_t* value)
{
    return get_integer(s, key, value);
}

int kro_structure_getvar_bool(KroStructure* s, const char* key, uint8_t* value)
{
    if (key == nullptr || value == nullptr)
        return -1;
    // Integers do not count as flags: a stored uint32_t 1 makes this call fail.
    const std::optional<bool> flag = get_exact<bool>(s, key);
    if (!flag)
        return -1;
    *value = *flag ? 1 : 0;
    return 0;
}

int kro_structure_putvar1(int type, KroStructure* s, const char* key, int size, int32_t value)
{
    // The one accepted form is an int32 of 4 bytes; anything else is refused before the map or the
    // log changes.
    if (s == nullptr || key == nullptr || type != KRO_TYPE_INT32 || size != 4)
        return -1;
    set_value(s, key, value);
    // Logged after the value is stored, so a refused call leaves no entry.
    s->put_log.emplace_back(key);
    return 0;
}

} // extern "C"

namespace krohost {

KroStructure* structure_new(std::string_view name)
{
    // Relaxed order is enough for a plain tally that publishes no other data.
    detail::counters().structures.fetch_add(1, std::memory_order_relaxed);
    return new KroStructure{std::string(name), {}, {}};
}

void structure_free(KroStructure* s)
{
    // Returning before the counter keeps a null free from lowering the number of live structures.
    if (s == nullptr)
        return;
    delete s;
    detail::counters().structures.fetch_sub(1, std::memory_order_relaxed);
}

void structure_set_string(KroStructure* s, std::string_view key, std::string_view value)
{
    set_value(s, key, std::string(value));
}
void structure_set_uint32(KroStructure* s, std::string_view key, uint32_t value) { set_value(s, key, value); }
void structure_set_int32(KroStructure* s, std::string_view key, int32_t value) { set_value(s, key, value); }
void structure_set_bool(KroStructure* s, std::string_view key, bool value) { set_value(s, key, value); }

void structure_remove(KroStructure* s, std::string_view key)
{
    // Erasing through the iterator avoids building a std::string key; an absent key changes
    // nothing.
    auto it = s->values.find(key);
    if (it != s->values.end())
        s->values.erase(it);
}

bool structure_has(const KroStructure* s, std::string_view key) { return find_value(s, key) != nullptr; }

ValueType structure_type(const KroStructure* s, std::string_view key)
{
    const Value* found = find_value(s, key);
    if (found == nullptr)
        return ValueType::none;
    // std::string has index 0 and gives 1, bool has index 3 and gives 4, so 0 stays free for none.
    return static_cast<ValueType>(found->index() + 1);
}

// Returns copies in the map's ascending key order, not in the order of insertion.
std::vector<std::string> structure_keys(const KroStructure* s)
{
    std::vector<std::string> keys;
    for (const auto& entry : s->values)
        keys.push_back(entry.first);
    return keys;
}

std::optional<std::string> structure_string(const KroStructure* s, std::string_view key)
{
    return get_exact<std::string>(s, key);
}
std::optional<uint32_t> structure_uint32(const KroStructure* s, std::string_view key)
{
    return get_exact<uint32_t>(s, key);
}
std::optional<int32_t> structure_int32(const KroStructure* s, std::string_view key)
{
    return get_exact<int32_t>(s, key);
}
std::optional<bool> structure_bool(const KroStructure* s, std::string_view key) { return get_exact<bool>(s, key); }

std::vector<std::string> structure_put_log(const KroStructure* s) { return s->put_log; }
void structure_clear_put_log(KroStructure* s) { s->put_log.clear(); }

} // namespace krohost
