// Dispatch by name prefix: each class declares its table of handlers once, beside them.
//
//   void Account::handle_notification(const Notification& n) {
//       static const HandlerTable<Account, const Notification&> handlers{
//           CORVANE_HANDLER(Account, NH_, CFGSettingsObjectDidChange),
//           CORVANE_HANDLER(Account, NH_, SIPRegistrationDidSucceed),
//       };
//       handlers.dispatch(*this, n.name, n);
//   }
//
// A name without a handler does nothing.
#pragma once

#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace corvane {

template <class C, class... Args>
class HandlerTable {
public:
    using Method = void (C::*)(Args...);
    using Entry = std::pair<std::string_view, Method>;

    HandlerTable(std::initializer_list<Entry> entries) : methods_(entries.begin(), entries.end()) {}

    // Calls the handler for that name; false when there is none.
    template <class... CallArgs>
    bool dispatch(C& target, std::string_view name, CallArgs&&... args) const {
        auto it = methods_.find(name);
        if (it == methods_.end()) return false;
        (target.*(it->second))(std::forward<CallArgs>(args)...);
        return true;
    }

    bool has(std::string_view name) const { return methods_.count(name) != 0; }

private:
    std::unordered_map<std::string_view, Method> methods_;
};

#define CORVANE_HANDLER(Class, Prefix, Name) \
    ::std::pair<::std::string_view, decltype(&Class::Prefix##Name)> { #Name, &Class::Prefix##Name }

}  // namespace corvane
