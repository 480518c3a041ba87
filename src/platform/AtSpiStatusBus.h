#pragma once

#include <QLatin1String>

// Where the session's accessibility switch lives: the IsEnabled property of org.a11y.Status,
// served by the AT-SPI bus launcher on the session bus. Toolkits switch their accessibility on
// when it is true.
namespace AtSpiStatusBus {

inline constexpr QLatin1String service("org.a11y.Bus");
inline constexpr QLatin1String path("/org/a11y/bus");
inline constexpr QLatin1String statusInterface("org.a11y.Status");
inline constexpr QLatin1String enabledProperty("IsEnabled");
inline constexpr QLatin1String propertiesInterface("org.freedesktop.DBus.Properties");

} // namespace AtSpiStatusBus
