#pragma once

#include <QString>

// The elapsed time of a recording as minutes and seconds, "%d:%02d": 61.9 is "1:01", 3600 is
// "60:00". Negative and not-a-number values show "0:00"; values beyond a 64-bit count of
// seconds (infinity included) show that largest count.
namespace DurationText {

QString format(double seconds);

} // namespace DurationText
