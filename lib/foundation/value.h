// Value: the one variant for open data (notification data, command arguments,
// settings states, JSON).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "foundation/errors.h"
#include "foundation/object.h"
#include "foundation/ordered_map.h"

namespace corvane {

// Raw octets, kept apart from UTF-8 text.
struct Bytes {
    // May hold NUL and bytes that are not valid UTF-8; the length comes from the string, not from
    // a terminator.
    std::string data;

    Bytes() = default;
    // Explicit, so that text does not turn into octets unnoticed where Bytes is expected.
    explicit Bytes(std::string octets) : data(std::move(octets)) {}
    Bytes(const char* octets, std::size_t size) : data(octets, size) {}

    std::size_t size() const { return data.size(); }
    bool empty() const { return data.empty(); }
    friend bool operator==(const Bytes&, const Bytes&) = default;
    friend auto operator<=>(const Bytes&, const Bytes&) = default;
};

struct None {
    friend bool operator==(None, None) { return true; }
};
inline constexpr None none{};

class Value;
using List = std::vector<Value>;
using Map = OrderedMap<std::string, Value>;

class Value {
public:
    // The order must match the alternatives of storage_ one for one, because kind() casts the
    // variant index straight to this type. A new kind has to go to the same position in both, and
    // into the switches over kind().
    enum class Kind { None, Bool, Int, Double, String, Bytes, List, Map, Object, Exception };

    // The variant starts with its first alternative, std::monostate, whose index 0 is Kind::None.
    Value() = default;
    Value(None) {}
    // Takes a literal nullptr exactly; otherwise several of the pointer-like constructors would
    // compete for it.
    Value(std::nullptr_t) {}
    Value(bool b) : storage_(b) {}
    // Matches each integer type exactly, so an int argument is not torn between the bool and
    // floating-point constructors. bool has its own constructor, and char is kept out so that a
    // character is not stored as a number.
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                            !std::is_same_v<I, char>,
                                        int> = 0>
    Value(I i) : storage_(static_cast<std::int64_t>(i)) {}
    Value(double d) : storage_(d) {}
    Value(float d) : storage_(static_cast<double>(d)) {}
    // Without this overload a string literal would pick the bool constructor, since a pointer
    // converts to bool more readily than to std::string.
    Value(const char* s) : storage_(std::string(s)) {}
    Value(std::string s) : storage_(std::move(s)) {}
    Value(std::string_view s) : storage_(std::string(s)) {}
    Value(Bytes b) : storage_(std::move(b)) {}
    // The list moves into a shared constant object. Copying a Value afterwards copies only the
    // pointer, and as the contents cannot be changed through it, copies do not affect each other.
    // Maps work the same way.
    Value(List l) : storage_(std::make_shared<const List>(std::move(l))) {}
    Value(Map m) : storage_(std::make_shared<const Map>(std::move(m))) {}
    Value(ObjectRef o) : storage_(std::move(o)) {
        // A null reference becomes none, so a Value of kind Object holds a reference that is not
        // null when it is built here.
        if (!std::get<ObjectRef>(storage_)) storage_ = std::monostate{};
    }
    Value(const Object& o) : Value(ObjectRef(o)) {}
    // Like the string overload, this keeps an object pointer from turning into a bool.
    Value(const Object* o) : Value(ObjectRef(o)) {}
    template <class T, std::enable_if_t<std::is_base_of_v<Object, T>, int> = 0>
    Value(const std::shared_ptr<T>& o) : Value(ObjectRef(o)) {}
    Value(std::exception_ptr e) : storage_(std::move(e)) {
        // An empty exception pointer becomes none as well, so is_exception() means that there is
        // an exception to show.
        if (!std::get<std::exception_ptr>(storage_)) storage_ = std::monostate{};
    }
    template <class T>
    Value(const std::optional<T>& o) {
        // An empty optional leaves the default state, none.
        if (o) *this = Value(*o);
    }
    // Converts element by element, so a vector of string vectors becomes a list of lists. A vector
    // of Value is excluded because it is List itself and has its own constructor.
    template <class T, std::enable_if_t<!std::is_same_v<T, Value>, int> = 0>
    Value(const std::vector<T>& items) {
        List l;
        l.reserve(items.size());
        for (auto& i : items) l.emplace_back(i);
        storage_ = std::make_shared<const List>(std::move(l));
    }

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool is_none() const { return kind() == Kind::None; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_double() const { return kind() == Kind::Double; }
    bool is_number() const { return is_int() || is_double(); }
    bool is_string() const { return kind() == Kind::String; }
    bool is_bytes() const { return kind() == Kind::Bytes; }
    bool is_list() const { return kind() == Kind::List; }
    bool is_map() const { return kind() == Kind::Map; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_exception() const { return kind() == Kind::Exception; }
    // Whether this value is that very object (markers included).
    bool is(const Object& o) const { return is_object() && std::get<ObjectRef>(storage_).is(o); }

    bool as_bool() const;
    std::int64_t as_int() const;
    double as_double() const;  // an int converts
    const std::string& as_string() const;
    const Bytes& as_bytes() const;
    const List& as_list() const;
    const Map& as_map() const;
    const ObjectRef& as_object() const;
    std::exception_ptr as_exception() const;

    // Typed read: a TypeError names the wanted and the held kind on a mismatch.
    // Supports bool, the integer types, double, std::string, Bytes, List, Map, Value,
    // ObjectRef, T* and std::shared_ptr<T> for objects, std::exception_ptr, and
    // std::optional<T> (none gives nullopt).
    template <class T>
    T as() const;

    // Truth value as the system's conditions read it.
    bool truth() const;

    std::string repr() const;
    std::string str() const;

    // The name of the held kind as messages show it ("int", "str", "NoneType", ...).
    std::string type_name() const;

    // Equality: numbers across int and double, maps regardless of order, objects by
    // their own equality (identity unless they define one).
    friend bool operator==(const Value& a, const Value& b);

private:
    // Nested in Value, so that it may call the private type_mismatch.
    template <class T>
    struct Reader;

    // The noreturn mark lets accessors such as as_int end with this call and no return statement.
    [[noreturn]] void type_mismatch(std::string_view wanted) const;

    std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes,
                 std::shared_ptr<const List>, std::shared_ptr<const Map>, ObjectRef, std::exception_ptr>
        storage_;
};

// Picks the accessor for T while compiling, so only the matching branch has to be valid for T. The
// order matters: bool is tested before the integer types, because std::is_integral_v is true for
// bool too.
template <class T>
struct Value::Reader {
    static T read(const Value& v) {
        if constexpr (std::is_same_v<T, Value>) {
            return v;
        } else if constexpr (std::is_same_v<T, bool>) {
            return v.as_bool();
        } else if constexpr (std::is_integral_v<T>) {
            // The cast does not check the range: 300 read as std::uint8_t gives 44. A caller using
            // a narrow type must know that the number fits.
            return static_cast<T>(v.as_int());
        } else if constexpr (std::is_floating_point_v<T>) {
            // Accepts an int as well, through as_double: int 3 read as double gives 3.0.
            return static_cast<T>(v.as_double());
        } else if constexpr (std::is_same_v<T, std::string>) {
            return v.as_string();
        } else if constexpr (std::is_same_v<T, Bytes>) {
            return v.as_bytes();
        } else if constexpr (std::is_same_v<T, List>) {
            return v.as_list();
        } else if constexpr (std::is_same_v<T, Map>) {
            return v.as_map();
        } else if constexpr (std::is_same_v<T, ObjectRef>) {
            return v.as_object();
        } else if constexpr (std::is_same_v<T, std::exception_ptr>) {
            return v.as_exception();
        } else if constexpr (std::is_pointer_v<T>) {
            using O = std::remove_cv_t<std::remove_pointer_t<T>>;
            // None reads as a null pointer instead of a mismatch, so callers must test the result
            // before using it.
            if (v.is_none()) return nullptr;
            // A raw pointer keeps nothing alive: something else must hold the object for as long
            // as the pointer is used.
            auto* p = v.as_object().template as<O>();
            // The Value holds an object, but not one of the wanted type. The error then names the
            // wanted class rather than just "object".
            if (!p) v.type_mismatch(short_type_name(typeid(O)));
            return p;
        } else {
            return SmartReader<T>::read(v);
        }
    }

    template <class U>
    struct SmartReader {
        static U read(const Value& v) {
            // The condition depends on U, so it fails only when as is used with an unsupported
            // type, not whenever the header is included.
            static_assert(sizeof(U) == 0, "Value::as<T>: unsupported type");
            return U{};
        }
    };
    template <class O>
    struct SmartReader<std::shared_ptr<O>> {
        // Unlike the raw pointer read, the result shares ownership, so the object lives on even if
        // the Value goes away.
        static std::shared_ptr<O> read(const Value& v) {
            if (v.is_none()) return nullptr;
            auto p = v.as_object().template shared<std::remove_cv_t<O>>();
            if (!p) v.type_mismatch(short_type_name(typeid(O)));
            return p;
        }
    };
    template <class O>
    struct SmartReader<std::optional<O>> {
        static std::optional<O> read(const Value& v) {
            if (v.is_none()) return std::nullopt;
            // Only none becomes nullopt. A value of the wrong kind still throws: a string read as
            // std::optional<bool> is a TypeError, not an empty result.
            return Reader<O>::read(v);
        }
    };
};

template <class T>
T Value::as() const {
    return Reader<T>::read(*this);
}

}  // namespace corvane
