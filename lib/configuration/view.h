// Typed views over settings containers, so that code reads and writes settings as
// `settings.sip.tcp_port = 5061` and `settings.audio.echo_canceller.enabled.get()`.
//
// A view names settings of a container; the container's run-time schema decides what they
// are. Extensions that add settings give themselves views of their own over the same
// containers (a GroupView or Field built on `settings.chat`, for instance).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "configuration/state.h"
#include "configuration/values.h"

namespace corvane::configuration {

// How a C++ type maps onto the values settings hold.
template <class T, class = void>
struct SettingValue {
    static T from(const Value& v) { return v.as<T>(); }
    static Value to(const T& v) { return Value(v); }
};

// Structured values (addresses, ranges, resolutions) are immutable shared objects.
template <class T>
struct SettingValue<T, std::enable_if_t<std::is_base_of_v<Object, T>>> {
    static T from(const Value& v) { return *v.as<T*>(); }
    static Value to(const T& v) { return Value(std::make_shared<T>(v)); }
};

template <class T>
struct SettingValue<std::optional<T>> {
    static std::optional<T> from(const Value& v) {
        if (v.is_none()) return std::nullopt;
        return SettingValue<T>::from(v);
    }
    static Value to(const std::optional<T>& v) { return v ? SettingValue<T>::to(*v) : Value(); }
};

template <class T>
struct SettingValue<std::vector<T>> {
    static std::vector<T> from(const Value& v) {
        std::vector<T> out;
        for (const auto& item : v.as_list()) out.push_back(SettingValue<T>::from(item));
        return out;
    }
    static Value to(const std::vector<T>& v) {
        List out;
        for (const auto& item : v) out.push_back(SettingValue<T>::to(item));
        return Value(std::move(out));
    }
};

// One setting of a container, read as T.
template <class T>
class Field {
public:
    Field(const ContainerHandle& owner, const char* name) : owner_(owner), name_(name) {}
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

    T get() const { return SettingValue<T>::from(value()); }
    operator T() const { return get(); }  // NOLINT: a field reads as its value
    // The value as the setting holds it.
    Value value() const { return owner_.container().read(name_); }

    // Assigns through the setting (converting and checking): a T, anything the setting's
    // type converts (a host name for an address), a Value, or DefaultValue to drop the
    // explicit value.
    template <class U>
    Field& operator=(U&& u) {
        owner_.container().assign(name_, to_value(std::forward<U>(u)));
        return *this;
    }
    Field& operator=(const T& v) {
        owner_.container().assign(name_, SettingValue<T>::to(v));
        return *this;
    }
    void reset() { owner_.container().assign(name_, Value(DefaultValue)); }

    const char* name() const { return name_; }

private:
    template <class U>
    static Value to_value(U&& u) {
        using D = std::decay_t<U>;
        if constexpr (std::is_same_v<D, Value>) return u;
        else if constexpr (std::is_base_of_v<Marker, D>) return Value(u);
        // A number or a flag is made only from a number or a flag, never from a pointer.
        else if constexpr (std::is_constructible_v<T, U&&> && (!std::is_arithmetic_v<T> || std::is_arithmetic_v<D>))
            return SettingValue<T>::to(T(std::forward<U>(u)));
        else return Value(std::forward<U>(u));
    }

    const ContainerHandle& owner_;
    const char* name_;
};

// A group of a container, found in it on every use.
class GroupView : public ContainerHandle {
public:
    GroupView(const ContainerHandle& parent, const char* name) : parent_(parent), name_(name) {}
    virtual ~GroupView() = default;
    GroupView(const GroupView&) = delete;
    GroupView& operator=(const GroupView&) = delete;

    SettingsState& container() const override { return parent_.container().group(name_); }
    Value get(std::string_view path) const { return container().get(path); }
    void set(std::string_view path, const Value& value) const { container().set(path, value); }
    const char* name() const { return name_; }

private:
    const ContainerHandle& parent_;
    const char* name_;
};

}  // namespace corvane::configuration
