// The settings of the config unit, named once. Read one with `config.attr(settings::NAME)`
// through a unit's declared `config` global, at each use, so a value assigned after import is seen.
#pragma once

#include "core/unit.hpp"

namespace kx::settings {

inline constexpr SettingName QUORVAN_HTTP_SERVER{"QUORVAN_HTTP_SERVER"};
inline constexpr SettingName QUORVAN_GRPC_SERVER{"QUORVAN_GRPC_SERVER"};
inline constexpr SettingName VELDRA_URL{"VELDRA_URL"};
inline constexpr SettingName TURN_USERNAME{"TURN_USERNAME"};
inline constexpr SettingName TURN_CREDENTIAL{"TURN_CREDENTIAL"};
inline constexpr SettingName HF_HOME{"HF_HOME"};
inline constexpr SettingName HF_LEROBOT_HOME{"HF_LEROBOT_HOME"};

}  // namespace kx::settings
