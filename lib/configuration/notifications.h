// The notifications of the settings model and the configuration manager.
#pragma once

namespace corvane::configuration {

// Sender the settings object; no data. An object became active.
inline constexpr const char* CFGSettingsObjectWasActivated = "CFGSettingsObjectWasActivated";
// Sender the settings object; no data. The first save of a new object.
inline constexpr const char* CFGSettingsObjectWasCreated = "CFGSettingsObjectWasCreated";
// Sender the settings object; data `modified`: dotted path to ModifiedValue or ModifiedList,
// with "__id__" when the id changed.
inline constexpr const char* CFGSettingsObjectDidChange = "CFGSettingsObjectDidChange";
// Sender the settings object; no data.
inline constexpr const char* CFGSettingsObjectWasDeleted = "CFGSettingsObjectWasDeleted";
// Sender the configuration manager; data `object`, `operation` ("save" or "delete"),
// `modified` (saves only; None for a first save) and `exception`.
inline constexpr const char* CFGManagerSaveFailed = "CFGManagerSaveFailed";
// Sender the configuration manager; data `attribute`, `container` and `error`.
inline constexpr const char* CFGManagerLoadFailed = "CFGManagerLoadFailed";

}  // namespace corvane::configuration
